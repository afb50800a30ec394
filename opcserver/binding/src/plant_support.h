#pragma once
// The simulated plant for the OPC tests: loomcan-sim runs a two-port board on one bus and
// spindle runs headless on it. Both programs are stopped and reaped by their pids however
// the test ends.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "loomcan/bobbin.h"
#include "loomcan/loomcan.h"
#include "loomcan/sim/plant.h"
#include "test_support.h"

namespace loomcan::opc::plant {

// A program of this build, its standard output and error in `log`.
class Program : public loomcan::testing::Program {
public:
    Program(const std::string& name, const std::vector<std::string>& args, const std::string& log,
            const std::map<std::string, std::string>& env = {})
        : loomcan::testing::Program(loomcan::testing::programDirectory() + "/" + name, args, log, env) {}
};

// A two-port board on bus "line" with spindle ready on it (ports 0 and 1 of this test's hub).
class TwoPortPlant {
public:
    // Starts both programs and waits until the engine is ready with two ports.
    ::testing::AssertionResult start() {
        using namespace std::chrono_literals;
        using loomcan::testing::readFile;
        using loomcan::testing::waitUntil;
        const std::string dir = loomcan::testing::scratchDirectory();
        const std::string plantFile = dir + "/two-ports.plant", envFile = dir + "/sim.env";
        m_simLog = dir + "/sim.log";
        m_engineLog = dir + "/spindle.log";
        std::ofstream(plantFile) << "bus line\n"
                                    "board b2 vendor=0x10B5 device=0x9030 subvendor=0x4F52 subsystem=0xC210 "
                                    "ports=2 bus=line\n";
        m_plant = std::make_unique<Program>(
            "loomcan-sim", std::vector<std::string>{"--plant", plantFile, "--env-file", envFile, "--no-stdin"},
            m_simLog);
        if (!waitUntil([&] { return !readFile(envFile).empty() || !m_plant->running(); }, 10s) ||
            readFile(envFile).empty()) {
            return ::testing::AssertionFailure() << "no plant environment\n" << logs();
        }
        const auto env = loomcan::sim::parseEnvExports(readFile(envFile));
        const char* hub = std::getenv("LOOMCAN_HUB");
        if (hub == nullptr || env.count("LOOMCAN_HUB") == 0 || env.at("LOOMCAN_HUB") != hub) {
            return ::testing::AssertionFailure() << "the plant runs on another hub\n" << logs();
        }
        m_engine = std::make_unique<Program>("spindle", std::vector<std::string>{"--headless"}, m_engineLog, env);
        const bool ready = waitUntil(
            [&] {
                std::uint32_t status = 0;
                return !m_engine->running() ||
                       (LoomCAN_EngineStatus(&status) == BOBN_OK && status == LOOMCAN_ENGINE_READY);
            },
            60s);
        if (!ready || !m_engine->running()) return ::testing::AssertionFailure() << "engine not ready\n" << logs();
        std::uint8_t count = 0;
        std::array<std::int32_t, 50> types{}, ids{};
        std::array<std::uint8_t, 50> locals{};
        if (LoomCAN_TotalCANPort(&count, types.data(), ids.data(), locals.data()) != BOBN_OK || count != 2) {
            return ::testing::AssertionFailure() << "ports: " << int{count} << "\n" << logs();
        }
        return ::testing::AssertionSuccess();
    }
    // Both exit statuses (0 each when the programs ended cleanly on SIGTERM).
    int stopEngine() { return m_engine ? m_engine->stop() : -1; }
    int stopPlant() { return m_plant ? m_plant->stop() : -1; }
    std::string logs() const {
        using loomcan::testing::readFile;
        return "-- loomcan-sim:\n" + readFile(m_simLog) + "-- spindle:\n" + readFile(m_engineLog);
    }

private:
    std::string m_simLog, m_engineLog;
    std::unique_ptr<Program> m_plant, m_engine;  // the engine stops first
};

}  // namespace loomcan::opc::plant
