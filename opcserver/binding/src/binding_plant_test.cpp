// A written "CAN Out" text crossing the simulated plant: loomcan-sim runs a two-port board on
// one bus, spindle runs headless on it, and this test is the OPC server's binding on ports
// 0 and 1. Both programs are stopped and reaped by their pids however the test ends.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "loomcan/bobbin.h"
#include "loomcan/loomcan.h"
#include "loomcan/opc/binding/loomcan_binding.h"
#include "loomcan/opc/tagdb/ranges.h"
#include "loomcan/sim/plant.h"
#include "test_support.h"

namespace loomcan::opc::binding {
namespace {

using namespace std::chrono_literals;
using loomcan::testing::programDirectory;
using loomcan::testing::readFile;
using loomcan::testing::waitUntil;

class Program {
public:
    Program(const std::string& name, const std::vector<std::string>& args, const std::string& log,
            const std::map<std::string, std::string>& env = {}) {
        loomcan::testing::ProgramStart how;
        how.env = env;
        how.outputPath = how.errorPath = log;
        how.inputFromNull = true;
        how.endWithTest = true;
        m_pid = loomcan::testing::startProgram(programDirectory() + "/" + name, args, how);
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;
    ~Program() { stop(); }
    bool running() {
        if (m_pid <= 0) return false;
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == 0) return true;
        m_pid = -1;
        return false;
    }
    int stop() {
        if (m_pid <= 0) return -1;
        ::kill(m_pid, SIGTERM);
        const int status = loomcan::testing::waitChild(m_pid, 10s);
        m_pid = -1;
        return status;
    }

private:
    pid_t m_pid = -1;
};

std::unique_ptr<tagdb::OLoomCANDevice> makeDevice(std::uint8_t port) {
    auto device = std::make_unique<tagdb::OLoomCANDevice>();
    device->name = "LoomCAN_Port_0" + std::to_string(port);
    device->portNo = port;
    device->baudIndex = 6;                     // 500 kbit/s
    device->accMask = {0xFF, 0xFF, 0xFF, 0xFF};  // every identifier
    device->params.nID = tagdb::kLoomCANDeviceId;
    device->params.deviceKind = tagdb::kLoomCANDeviceKind;
    return device;
}

std::unique_ptr<tagdb::OLoomCANTag> makeTag(std::int16_t range, std::uint8_t port) {
    auto tag = std::make_unique<tagdb::OLoomCANTag>();
    tag->m_CANCH = range;
    tag->LoomCANPortNo = port;
    tag->canonicalType = com::VT_BSTR;
    return tag;
}

TEST(BindingOnThePlant, ATextWrittenOnPortZeroShowsOnPortOne) {
    const std::string dir = loomcan::testing::scratchDirectory();
    const std::string plantFile = dir + "/two-ports.plant", envFile = dir + "/sim.env";
    const std::string simLog = dir + "/sim.log", engineLog = dir + "/spindle.log";
    std::ofstream(plantFile) << "bus line\n"
                                "board b2 vendor=0x10B5 device=0x9030 subvendor=0x4F52 subsystem=0xC210 ports=2 "
                                "bus=line\n";
    Program plant("loomcan-sim", {"--plant", plantFile, "--env-file", envFile, "--no-stdin"}, simLog);
    ASSERT_TRUE(waitUntil([&] { return !readFile(envFile).empty() || !plant.running(); }, 10s));
    ASSERT_FALSE(readFile(envFile).empty()) << readFile(simLog);
    const auto env = loomcan::sim::parseEnvExports(readFile(envFile));
    ASSERT_EQ(env.at("LOOMCAN_HUB"), std::getenv("LOOMCAN_HUB"));
    Program engine("spindle", {"--headless"}, engineLog, env);
    const auto logs = [&] { return "-- loomcan-sim:\n" + readFile(simLog) + "-- spindle:\n" + readFile(engineLog); };
    ASSERT_TRUE(waitUntil(
        [&] {
            std::uint32_t status = 0;
            return !engine.running() || (LoomCAN_EngineStatus(&status) == BOBN_OK && status == LOOMCAN_ENGINE_READY);
        },
        60s))
        << logs();
    std::uint8_t count = 0;
    std::array<std::int32_t, 50> types{}, ids{};
    std::array<std::uint8_t, 50> locals{};
    ASSERT_EQ(LoomCAN_TotalCANPort(&count, types.data(), ids.data(), locals.data()), BOBN_OK);
    ASSERT_EQ(count, 2) << logs();

    auto sender = makeDevice(0), receiver = makeDevice(1);
    OpenLoomCANPort(*sender);
    OpenLoomCANPort(*receiver);
    auto out = makeTag(tagdb::kRangeCanOut, 0), in = makeTag(tagdb::kRangeCanIn, 1);
    const std::string expected = "t1232AB01000000000000\n";

    // The workers configure the board's ports shortly after the opening: send until the
    // message arrives (each attempt is the same message).
    bool arrived = false;
    for (int attempt = 0; attempt < 40 && !arrived; ++attempt) {
        out->value = com::Variant::text("t1232AB01");
        ASSERT_EQ(WriteLoomCANTag(*sender, *out), com::S_OK);
        arrived = waitUntil(
            [&] {
                EXPECT_EQ(UpdateLoomCANTags(*receiver, {in.get()}, 100), 0);
                return in->value.bstr().toUtf8() == expected;
            },
            500ms);
    }
    ASSERT_TRUE(arrived) << "CAN In value: " << in->value.bstr().toUtf8() << "\n" << logs();
    EXPECT_EQ(in->quality, com::OPC_QUALITY_GOOD);
    // The "CAN Out" tag's own pass shows what was sent on port 0.
    EXPECT_EQ(UpdateLoomCANTags(*sender, {out.get()}, 100), 0);
    EXPECT_EQ(out->value.bstr().toUtf8(), expected);

    EXPECT_EQ(engine.stop(), 0) << logs();
    EXPECT_EQ(plant.stop(), 0) << logs();
}

}  // namespace
}  // namespace loomcan::opc::binding
