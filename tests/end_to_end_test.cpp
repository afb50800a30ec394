// The whole system as users run it: loomcan-sim runs the default plant (a Gannet, a
// Plover and a Dunlin converter, two boards and two high-speed USB modules, 12 CAN ports
// on one virtual bus), the spindle program runs headless on it and finds every device,
// and the applications are separate processes: loomcan-send and loomcan-dump, and this
// test through the client API. Every wait has a deadline; the plant and the engine are
// stopped and reaped by their pids whatever way the test ends.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "loomcan/bobbin.h"
#include "loomcan/loomcan.h"
#include "loomcan/sim/plant.h"
#include "loomcan/sim/virtual_bus.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using loomcan::testing::programDirectory;
using loomcan::testing::readFile;
using loomcan::testing::scratchDirectory;
using loomcan::testing::waitUntil;

using loomcan::testing::Program;

// A program of this build.
std::string built(const std::string& name) { return programDirectory() + "/" + name; }

// What the engine publishes for the default plant, port by port, and where each port
// sits on the bus. The Gannet converter's address is the first free 127.0.0.x.
struct MappedPort {
    std::int32_t type;
    std::optional<std::int32_t> id;
    std::uint8_t localPort;
    const char* label;
    const char* family;
};
const MappedPort kDefaultPlant[] = {
    {1000, std::nullopt, 1, "gannet1", "Gannet"},
    {1001, 11, 1, "plover1", "Plover"},
    {1002, 12, 1, "dunlin1", "Dunlin"},
    {2002, 0, 1, "corvina2/1", "board"},
    {2002, 0, 2, "corvina2/2", "board"},
    {2001, 1, 1, "corvina4/1", "board"},
    {2001, 1, 2, "corvina4/2", "board"},
    {2001, 1, 3, "corvina4/3", "board"},
    {2001, 1, 4, "corvina4/4", "board"},
    {1003, 21, 1, "tarrock1/1", "Tarrock"},
    {1004, 22, 1, "tarrock2/1", "Tarrock"},
    {1004, 22, 2, "tarrock2/2", "Tarrock"},
};
constexpr std::uint8_t kPorts = std::size(kDefaultPlant);
constexpr const char* kBus = "plant";
constexpr std::uint8_t kCode500k = 6;
constexpr std::uint32_t k500k = 500'000;

// The frame port p sends, as loomcan-send takes it and loomcan-dump shows it: identifiers
// 0x100 + p (11-bit) or 0x01000100 + p (29-bit), data and remote frames, lengths 0-8.
std::string frameText(std::uint8_t p) {
    char text[64];
    const unsigned length = (p * 5) % 9;
    const bool extended = p % 4 >= 2, remote = p % 2 == 1;
    std::snprintf(text, sizeof text, extended ? "%08X#" : "%03X#", (extended ? 0x01000100u : 0x100u) + p);
    std::string out = text;
    if (remote) return out + "R" + (length > 0 ? std::to_string(length) : "");
    for (unsigned i = 0; i < length; ++i) {
        std::snprintf(text, sizeof text, "%02X", (p << 4 | i) & 0xFF);
        out += text;
    }
    return out;
}
// The dump's filters for those frames, so that nothing else (the warm-up frames) counts.
const char* const kTrafficFilters = "100:7F0,01000100:1FFFFFF0";
constexpr std::uint32_t kWarmUpId = 0x7E0;

std::map<std::string, std::uint32_t> busRates() {
    std::map<std::string, std::uint32_t> rates;
    if (auto info = loomcan::sim::inspectBus(kBus))
        for (const auto& p : info->ports) rates[p.label] = p.bitRate;
    return rates;
}
bool onTheBus(const std::string& label) {
    const auto rates = busRates();
    const auto it = rates.find(label);
    return it != rates.end() && it->second != 0;
}
std::uint16_t canInCount(std::uint8_t port) {
    std::uint16_t n = 0;
    LoomCAN_RxMsgCount(port, &n);
    return n;
}
std::int32_t hardwareStatus(std::uint8_t port) {
    std::int32_t status = 0;
    BOBN_ReadHWStatus(port, &status);
    return status;
}

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string dir = scratchDirectory();
        m_simLog = dir + "/sim.log";
        m_engineLog = dir + "/spindle.log";
        const std::string envFile = dir + "/sim.env";
        m_plant = std::make_unique<Program>(built("loomcan-sim"), std::vector<std::string>{"--env-file", envFile, "--no-stdin"},
                                            m_simLog);
        ASSERT_TRUE(m_plant->started());
        ASSERT_TRUE(waitUntil([&] { return !readFile(envFile).empty() || !m_plant->running(); }, 10s));
        ASSERT_FALSE(readFile(envFile).empty()) << readFile(m_simLog);
        const auto env = loomcan::sim::parseEnvExports(readFile(envFile));
        ASSERT_EQ(env.count("LOOMCAN_DRIVER_DIR"), 1u) << readFile(envFile);
        ASSERT_EQ(env.at("LOOMCAN_HUB"), std::getenv("LOOMCAN_HUB"));

        // The stand-in trace libraries sit in the driver directory: the engine's log gets the
        // hub's and the searches' trace lines (not every worker cycle's).
        auto engineEnv = env;
        engineEnv["LOOMCAN_TRACE_IDS"] = "2-9,1800,2100,2900";
        m_engine = std::make_unique<Program>(built("spindle"), std::vector<std::string>{"--headless"}, m_engineLog, engineEnv);
        ASSERT_TRUE(m_engine->started());
        // The engine searches (there is no searched-device file yet) and publishes the mapping.
        ASSERT_TRUE(waitUntil(
            [&] {
                std::uint32_t status = 0;
                return !m_engine->running() ||
                       (LoomCAN_EngineStatus(&status) == BOBN_OK && status == LOOMCAN_ENGINE_READY);
            },
            60s))
            << logs();
        ASSERT_TRUE(m_engine->running()) << logs();
    }
    void TearDown() override {
        // The engine first, so that its workers leave the simulated devices in order.
        if (m_engine) {
            EXPECT_EQ(m_engine->stop(), 0) << logs();
        }
        if (m_plant) {
            EXPECT_EQ(m_plant->stop(), 0) << logs();
        }
    }
    std::string logs() { return "-- loomcan-sim:\n" + readFile(m_simLog) + "-- spindle:\n" + readFile(m_engineLog); }

    std::string m_simLog, m_engineLog;
    std::unique_ptr<Program> m_plant;
    std::unique_ptr<Program> m_engine;
};

TEST_F(EndToEnd, EveryFamilyCarriesFramesToEveryOtherPortAndTakesResetAndClose) {
    // The mapping: dense from 0 in family order, every device of the plant.
    std::uint8_t count = 0;
    std::array<std::int32_t, 50> types{}, ids{};
    std::array<std::uint8_t, 50> locals{};
    ASSERT_EQ(LoomCAN_TotalCANPort(&count, types.data(), ids.data(), locals.data()), BOBN_OK);
    ASSERT_EQ(count, kPorts) << logs();
    for (std::uint8_t p = 0; p < kPorts; ++p) {
        SCOPED_TRACE(kDefaultPlant[p].label);
        EXPECT_EQ(types[p], kDefaultPlant[p].type);
        if (kDefaultPlant[p].id) {
            EXPECT_EQ(ids[p], *kDefaultPlant[p].id);
        }
        EXPECT_EQ(locals[p], kDefaultPlant[p].localPort);
    }
    EXPECT_EQ(static_cast<std::uint32_t>(ids[0]) >> 8, 0x7F0000u) << "a Gannet converter on 127.0.0.x";

    // Every port opened at 500 kbit/s: every worker configures its hardware.
    for (std::uint8_t p = 0; p < kPorts; ++p) ASSERT_EQ(LoomCAN_OpenCAN(p, kCode500k), BOBN_OK);
    ASSERT_TRUE(waitUntil(
        [] {
            const auto rates = busRates();
            for (const auto& m : kDefaultPlant)
                if (!rates.contains(m.label) || rates.at(m.label) != k500k) return false;
            return true;
        },
        20s))
        << logs();
    // The Gannet converter passes frames to the engine only once the worker has opened its
    // data connection: warm up until one arrives there.
    const std::uint8_t dummy[1] = {0};
    bool warm = false;
    for (int attempt = 0; attempt < 40 && !warm; ++attempt) {
        ASSERT_EQ(LoomCAN_Send(3, kWarmUpId, 0, 0, 0, dummy), BOBN_OK);
        waitUntil(
            [&] {
                std::uint32_t id = 0;
                std::uint8_t mode, rtr, length, data[8];
                std::uint64_t stamp = 0;
                while (LoomCAN_Receive(0, &id, &mode, &rtr, &length, data, &stamp) == BOBN_OK)
                    if (id == kWarmUpId) warm = true;
                return warm;
            },
            500ms);
    }
    ASSERT_TRUE(warm) << logs();

    // One frame from every port, each sent by its own loomcan-send; one loomcan-dump takes
    // what arrives on every port. With --backlog it keeps what arrived before it was ready
    // (a frame can be quicker than the dump's start); the warm-up frames do not pass its
    // filters.
    const std::string dumpFile = scratchDirectory() + "/dump.txt";
    const int expected = kPorts * (kPorts - 1);
    Program dump(built("loomcan-dump"),
                 {"--consume", "--backlog", "-L", "-n", std::to_string(expected), "-T", "15000", std::string("any,") + kTrafficFilters}, dumpFile);
    for (std::uint8_t p = 0; p < kPorts; ++p) {
        std::string out;
        ASSERT_EQ(loomcan::testing::runProgram(programDirectory() + "/loomcan-send", {std::to_string(p), frameText(p)},
                                               {}, &out, 10s),
                  0)
            << frameText(p) << " " << out;
    }
    EXPECT_EQ(dump.wait(30s), 0);
    std::map<std::string, int> received;  // "loomcan<q> <frame>" -> how often
    {
        std::istringstream in(readFile(dumpFile));
        for (std::string line; std::getline(in, line);) {
            const auto space = line.find(' ');
            if (space != std::string::npos) ++received[line.substr(space + 1)];
        }
    }
    for (std::uint8_t p = 0; p < kPorts; ++p) {
        SCOPED_TRACE(std::string(kDefaultPlant[p].family) + " port " + std::to_string(p) + " sent " + frameText(p));
        for (std::uint8_t q = 0; q < kPorts; ++q) {
            const std::string key = "loomcan" + std::to_string(q) + " " + frameText(p);
            EXPECT_EQ(received[key], q == p ? 0 : 1) << key;
        }
    }

    // A reset and a close through the client API, one port of every family. Two frames
    // wait in every CAN In ring: the reset request reaches the worker when it empties its
    // port's ring, and leaves the other ports' rings alone.
    struct Case {
        const char* family;
        std::uint8_t port;
        std::optional<std::int32_t> closedStatus;  // hardware status once closed
    };
    const Case cases[] = {
        {"Gannet", 0, 1997100}, {"Plover", 1, 1997100}, {"Dunlin", 2, 1997100},
        {"board", 5, 1997500 + BOBN_NO_SETTING}, {"Tarrock", 9, std::nullopt},
    };
    for (std::uint8_t p = 0; p < kPorts; ++p) ASSERT_EQ(LoomCAN_ClearRxBuffer(p), BOBN_OK);
    ASSERT_EQ(LoomCAN_Send(1, 0x7A1, 0, 0, 0, dummy), BOBN_OK);
    ASSERT_EQ(LoomCAN_Send(2, 0x7A2, 0, 0, 0, dummy), BOBN_OK);
    ASSERT_TRUE(waitUntil(
        [] {
            for (std::uint8_t p = 0; p < kPorts; ++p)
                if (canInCount(p) != (p == 1 || p == 2 ? 1 : 2)) return false;
            return true;
        },
        10s));
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("reset ") + c.family);
        ASSERT_EQ(LoomCAN_ResetCAN(c.port), BOBN_OK);
        EXPECT_TRUE(waitUntil([&] { return canInCount(c.port) == 0; }, 5s));
    }
    for (std::uint8_t p = 0; p < kPorts; ++p) {
        bool reset = false;
        for (const auto& c : cases) reset = reset || c.port == p;
        if (!reset) {
            EXPECT_EQ(canInCount(p), 2) << "port " << int(p) << " was not reset and keeps what it received";
        }
    }
    // Reset, not closed: each comes back on the bus at its bit rate.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("after the reset ") + c.family);
        const std::string label = kDefaultPlant[c.port].label;
        EXPECT_TRUE(waitUntil([&] { const auto r = busRates(); return r.contains(label) && r.at(label) == k500k; }, 10s));
    }

    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("close ") + c.family);
        ASSERT_EQ(LoomCAN_CloseCAN(c.port), BOBN_OK);
        // The worker closes its hardware: the device's CAN port leaves the bus.
        EXPECT_TRUE(waitUntil([&] { return !onTheBus(kDefaultPlant[c.port].label); }, 5s));
        if (c.closedStatus) {
            EXPECT_TRUE(waitUntil([&] { return hardwareStatus(c.port) == *c.closedStatus; }, 5s));
        }
    }
    // Closed ports stay closed: their workers wait for an application to open them again.
    std::this_thread::sleep_for(1s);
    for (const auto& c : cases) EXPECT_FALSE(onTheBus(kDefaultPlant[c.port].label)) << c.family;
}

// Two plants with their engines side by side, each on a hub of its own, the engines
// searching at the same time: each plant's Gannet converter answers on the plant's own
// discovery port, so each engine maps the twelve ports of its own plant and nothing else.
TEST(TwoPlants, EachEngineMapsOnlyItsOwnDevices) {
    const std::string dir = scratchDirectory();
    struct Side {
        std::string hub, simLog, engineLog, envFile, gannet;
        std::map<std::string, std::string> env;
        std::unique_ptr<Program> plant, engine;
    };
    Side sides[2];
    for (int i = 0; i < 2; ++i) {
        Side& s = sides[i];
        s.hub = std::string(std::getenv("LOOMCAN_HUB")) + (i == 0 ? "" : "-b");  // the first is this test's hub
        s.simLog = dir + "/sim" + std::to_string(i) + ".log";
        s.engineLog = dir + "/spindle" + std::to_string(i) + ".log";
        s.envFile = dir + "/sim" + std::to_string(i) + ".env";
        s.plant = std::make_unique<Program>(built("loomcan-sim"), std::vector<std::string>{"--env-file", s.envFile, "--no-stdin"},
                                            s.simLog, std::map<std::string, std::string>{{"LOOMCAN_HUB", s.hub}});
    }
    for (auto& s : sides) {
        ASSERT_TRUE(waitUntil([&] { return !readFile(s.envFile).empty(); }, 10s)) << readFile(s.simLog);
        s.env = loomcan::sim::parseEnvExports(readFile(s.envFile));
        auto plant = loomcan::sim::readPlantFile(s.env["LOOMCAN_SIM_PLANT"]);
        ASSERT_TRUE(plant) << plant.error().text();
        ASSERT_NE(plant->find("gannet1"), nullptr);
        s.gannet = plant->find("gannet1")->address;
    }
    ASSERT_NE(sides[0].gannet, sides[1].gannet);
    ASSERT_NE(sides[0].env["LOOMCAN_GANNET_BROADCAST"], sides[1].env["LOOMCAN_GANNET_BROADCAST"]);
    for (auto& s : sides) {
        s.engine = std::make_unique<Program>(built("spindle"), std::vector<std::string>{"--headless"}, s.engineLog, s.env);
        ASSERT_TRUE(s.engine->started());
    }
    // Each engine's mapping, as loomcan-ports shows it on that engine's hub.
    for (auto& s : sides) {
        SCOPED_TRACE(s.hub);
        std::string ports;
        ASSERT_TRUE(waitUntil(
            [&] {
                ports.clear();
                return loomcan::testing::runProgram(programDirectory() + "/loomcan-ports", {}, s.env, &ports) == 0 &&
                       ports.find("Gannet") != std::string::npos;
            },
            60s))
            << ports << readFile(s.engineLog);
        std::istringstream lines(ports);
        int mapped = 0, gannets = 0;
        for (std::string line; std::getline(lines, line);) {
            if (line.find_first_not_of(' ') != std::string::npos && std::isdigit(static_cast<unsigned char>(line[line.find_first_not_of(' ')])))
                ++mapped;
            if (line.find("Gannet") != std::string::npos) ++gannets;
        }
        EXPECT_EQ(mapped, kPorts) << ports;
        EXPECT_EQ(gannets, 1) << ports;
        EXPECT_NE(ports.find(s.gannet), std::string::npos) << ports;
        const std::string& other = (&s == &sides[0] ? sides[1] : sides[0]).gannet;
        EXPECT_EQ(ports.find(other + " "), std::string::npos) << ports;
    }
    for (auto& s : sides) EXPECT_EQ(s.engine->stop(), 0) << readFile(s.engineLog);
    for (auto& s : sides) EXPECT_EQ(s.plant->stop(), 0) << readFile(s.simLog);
}

// A board port's loss and bus-error counters, as the simulated hardware reports them: a flood
// faster than the wire (pacing off) overruns the port's receive queue, and a peer at another
// bit rate makes the port see bus errors. Both show in LoomCAN_PortCounters.
TEST(PlantCounters, ABoardPortCountsOverrunsAndBusErrors) {
    const std::string dir = scratchDirectory();
    const std::string plantFile = dir + "/counters.plant";
    {
        std::ofstream out(plantFile);
        out << "bus c1\nbus c2\n"
               "board cv2 vendor=0x10B5 device=0x9050 subvendor=0x4F52 subsystem=0xC400 ports=2 bus=c1,c2\n";
    }
    const std::string envFile = dir + "/counters.env", simLog = dir + "/counters-sim.log",
                      engineLog = dir + "/counters-spindle.log";
    Program plant(built("loomcan-sim"), {"--plant", plantFile, "--env-file", envFile, "--no-stdin"}, simLog);
    ASSERT_TRUE(plant.started());
    ASSERT_TRUE(waitUntil([&] { return !readFile(envFile).empty() || !plant.running(); }, 10s));
    ASSERT_FALSE(readFile(envFile).empty()) << readFile(simLog);
    const auto env = loomcan::sim::parseEnvExports(readFile(envFile));
    Program engine(built("spindle"), {"--headless"}, engineLog, env);
    ASSERT_TRUE(engine.started());
    const auto logs = [&] { return "-- loomcan-sim:\n" + readFile(simLog) + "-- spindle:\n" + readFile(engineLog); };
    ASSERT_TRUE(waitUntil(
        [&] {
            std::uint32_t status = 0;
            return !engine.running() || (LoomCAN_EngineStatus(&status) == BOBN_OK && status == LOOMCAN_ENGINE_READY);
        },
        60s))
        << logs();
    std::uint8_t count = 0;
    std::int32_t types[BOBN_PORT_COUNT] = {}, ids[BOBN_PORT_COUNT] = {};
    std::uint8_t locals[BOBN_PORT_COUNT] = {};
    ASSERT_EQ(LoomCAN_TotalCANPort(&count, types, ids, locals), BOBN_OK);
    ASSERT_EQ(count, 2u) << logs();
    constexpr std::uint32_t kPort = 0;  // the board's first CAN port, on bus c1
    ASSERT_EQ(LoomCAN_OpenCAN(kPort, kCode500k), BOBN_OK);
    ASSERT_TRUE(waitUntil(
        [] {
            auto info = loomcan::sim::inspectBus("c1");
            if (!info) return false;
            for (const auto& p : info->ports)
                if (p.bitRate == k500k) return true;
            return false;
        },
        20s))
        << logs();
    BOBN_PortCounters before{};
    ASSERT_EQ(LoomCAN_PortCounters(kPort, &before), BOBN_OK);

    auto peer = loomcan::sim::joinBus("c1", "counters-peer");
    ASSERT_TRUE(peer) << peer.error().text();
    loomcan::sim::CanFrame frame;
    frame.id = 0x321;
    frame.length = 8;
    BOBN_PortCounters c{};
    (*peer)->setBitRate(k500k);
    // An overrun: far more frames than the port's receive queue holds, faster than the wire.
    loomcan::sim::setBusPacing("c1", false);
    for (std::uint32_t i = 0; i < 20'000; ++i) {
        frame.data[0] = static_cast<std::uint8_t>(i);
        (*peer)->send(frame);
    }
    loomcan::sim::setBusPacing("c1", true);
    EXPECT_TRUE(
        waitUntil([&] { return LoomCAN_PortCounters(kPort, &c) == BOBN_OK && c.hardwareLost > before.hardwareLost; }, 10s))
        << logs();

    // Then bus errors: frames at another bit rate, one per look (the worker may still be
    // opening its port again after the overrun, and a port off the bus sees nothing).
    (*peer)->setBitRate(250'000);
    EXPECT_TRUE(waitUntil(
        [&] {
            (*peer)->send(frame);
            return LoomCAN_PortCounters(kPort, &c) == BOBN_OK && c.busErrors > before.busErrors;
        },
        10s))
        << logs();

    peer->reset();
    LoomCAN_CloseCAN(kPort);
    EXPECT_EQ(engine.stop(), 0) << logs();
    EXPECT_EQ(plant.stop(), 0) << logs();
}

}  // namespace
