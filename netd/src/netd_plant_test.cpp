// loomcan-netd as users run it: loomcan-sim runs a two-port board on one bus, spindle runs
// headless on it, loomcan-netd serves it on loopback, and python-can's own socketcand
// client (netd_clients.py) connects. This test is the local application on port 0 (it
// takes frames with LoomCAN_Receive) and the far end of the bus on port 1. Every program
// is stopped and reaped by its pid however the test ends.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "loomcan/bobbin.h"
#include "loomcan/loomcan.h"
#include "loomcan/sim/plant.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using loomcan::testing::readFile;
using loomcan::testing::waitUntil;

// Each program's standard error goes beside its log, in <log>.err.
class Program : public loomcan::testing::Program {
public:
    Program(const std::string& path, const std::vector<std::string>& args, const std::string& log,
            const std::map<std::string, std::string>& env = {})
        : loomcan::testing::Program(path, args, log, env, log + ".err") {}
};

struct Record {
    std::uint32_t id;
    std::uint8_t mode, rtr, length;
    std::vector<std::uint8_t> data;
    bool operator==(const Record&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Record& r) {
    out << std::hex << r.id << (r.mode ? "x" : "") << (r.rtr ? " R" : " ") << int{r.length} << ":";
    for (auto b : r.data) out << " " << int{b};
    return out << std::dec;
}

// What the test sends on the bus (netd_clients.py expects the same).
const Record kInbound[] = {
    {0x123, 0, 0, 2, {0xAB, 0x01}},
    {0x7FF, 0, 0, 0, {}},
    {0x1ABCDEF0, 1, 0, 8, {1, 2, 3, 4, 5, 6, 7, 8}},
    {0x5, 1, 0, 1, {0xFF}},
    {0x456, 0, 1, 3, {}},
    {0x1AAAAAAA, 1, 1, 0, {}},
};
// What the clients send (in the order the clients send it; the last after the checks of
// broken clients).
const Record kOutbound[] = {
    {0x321, 0, 0, 3, {1, 2, 3}}, {0x1BCDEF01, 1, 0, 0, {}}, {0x77, 1, 0, 1, {0xAA}},
    {0x42, 1, 1, 4, {}},          {0x654, 0, 1, 0, {}},     {0x99, 0, 0, 1, {9}},
};

std::vector<Record> receiveAll(std::uint32_t port) {
    std::vector<Record> out;
    Record r{};
    std::uint8_t data[8];
    std::uint64_t stamp = 0;
    while (LoomCAN_Receive(port, &r.id, &r.mode, &r.rtr, &r.length, data, &stamp) == BOBN_OK) {
        r.data.assign(data, data + (r.rtr ? 0 : r.length));
        out.push_back(r);
    }
    return out;
}

class NetdPlant : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string dir = loomcan::testing::scratchDirectory();
        const std::string plantFile = dir + "/two-ports.plant", envFile = dir + "/sim.env";
        m_dir = dir;
        std::ofstream(plantFile) << "bus line\n"
                                    "board b2 vendor=0x10B5 device=0x9030 subvendor=0x4F52 subsystem=0xC210 "
                                    "ports=2 bus=line\n";
        const std::string bin = loomcan::testing::programDirectory();
        m_plant = std::make_unique<Program>(bin + "/loomcan-sim",
                                            std::vector<std::string>{"--plant", plantFile, "--env-file", envFile, "--no-stdin"},
                                            dir + "/sim.log");
        ASSERT_TRUE(waitUntil([&] { return !readFile(envFile).empty() || !m_plant->running(); }, 10s));
        ASSERT_FALSE(readFile(envFile).empty()) << logs();
        const auto env = loomcan::sim::parseEnvExports(readFile(envFile));
        m_engine = std::make_unique<Program>(bin + "/spindle", std::vector<std::string>{"--headless"}, dir + "/spindle.log", env);
        ASSERT_TRUE(waitUntil(
            [&] {
                std::uint32_t status = 0;
                return !m_engine->running() || (LoomCAN_EngineStatus(&status) == BOBN_OK && status == LOOMCAN_ENGINE_READY);
            },
            60s))
            << logs();
        ASSERT_TRUE(m_engine->running()) << logs();
        for (std::uint32_t p : {0u, 1u}) ASSERT_EQ(LoomCAN_OpenCAN(p, 6), BOBN_OK);
        // Until a frame crosses the bus, the board's workers may still be configuring.
        const std::uint8_t dummy[1] = {0};
        bool warm = false;
        for (int attempt = 0; attempt < 40 && !warm; ++attempt) {
            ASSERT_EQ(LoomCAN_Send(1, 0x7E0, 0, 0, 0, dummy), BOBN_OK);
            waitUntil([&] { return !receiveAll(0).empty() && (warm = true); }, 250ms);
        }
        ASSERT_TRUE(warm) << logs();
        // A warm-up frame sent again while the workers still configured may arrive after the
        // first: every one is taken (the ports quiet for 200 ms) before the test begins.
        auto quietSince = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - quietSince < 200ms) {
            if (!receiveAll(0).empty() || !receiveAll(1).empty()) quietSince = std::chrono::steady_clock::now();
            std::this_thread::sleep_for(5ms);
        }

        m_netd = std::make_unique<Program>(bin + "/loomcan-netd", std::vector<std::string>{"--listen", "127.0.0.1:0"},
                                           dir + "/netd.log");
        const std::regex listening("listening on 127\\.0\\.0\\.1:([0-9]+)");
        ASSERT_TRUE(waitUntil(
            [&] {
                std::smatch m;
                const std::string log = readFile(dir + "/netd.log.err");
                if (!std::regex_search(log, m, listening)) return !m_netd->running();
                m_port = m[1];
                return true;
            },
            10s));
        ASSERT_FALSE(m_port.empty()) << logs();
    }
    void TearDown() override {
        if (m_netd) {
            EXPECT_EQ(m_netd->stop(), 0) << logs();
        }
        if (m_engine) m_engine->stop();
        if (m_plant) m_plant->stop();
    }
    std::string logs() {
        return "-- loomcan-netd:\n" + readFile(m_dir + "/netd.log.err") + "-- clients:\n" + readFile(m_dir + "/clients.log") +
               readFile(m_dir + "/clients.log.err") + "-- loomcan-sim:\n" + readFile(m_dir + "/sim.log.err") +
               "-- spindle:\n" + readFile(m_dir + "/spindle.log.err");
    }

    std::string m_dir, m_port;
    std::unique_ptr<Program> m_plant, m_engine, m_netd;
};

TEST_F(NetdPlant, RemoteClientsAndALocalApplicationSeeEveryFrameAndBrokenClientsLeaveAlone) {
    Program clients("/usr/bin/python3", {LOOMCAN_NETD_CLIENT_SCRIPT, m_port}, m_dir + "/clients.log");
    ASSERT_TRUE(waitUntil([&] { return readFile(m_dir + "/clients.log").find("ready") != std::string::npos || !clients.running(); },
                          20s))
        << logs();
    ASSERT_TRUE(clients.running()) << logs();

    for (const auto& r : kInbound) {
        std::array<std::uint8_t, 8> data{};
        std::copy(r.data.begin(), r.data.end(), data.begin());
        ASSERT_EQ(LoomCAN_Send(1, r.id, r.mode, r.rtr, r.length, data.data()), BOBN_OK);
    }
    // The local application on port 0 takes every frame; the remote clients still see them.
    std::vector<Record> local;
    waitUntil(
        [&] {
            for (auto& r : receiveAll(0)) local.push_back(r);
            return local.size() >= std::size(kInbound);
        },
        5s);
    EXPECT_EQ(local, std::vector<Record>(std::begin(kInbound), std::end(kInbound)));

    EXPECT_EQ(clients.wait(60s), 0) << logs();
    // What the clients sent reached the bus, formats and all, each frame once.
    std::vector<Record> far;
    waitUntil(
        [&] {
            for (auto& r : receiveAll(1)) far.push_back(r);
            return far.size() >= std::size(kOutbound);
        },
        5s);
    EXPECT_EQ(far, std::vector<Record>(std::begin(kOutbound), std::end(kOutbound))) << logs();
    EXPECT_TRUE(m_netd->running()) << logs();
}

}  // namespace
