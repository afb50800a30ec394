/*
 * Brings up a simulator and an engine as child processes for tests and takes them down again. The
 * simulator comes first because it writes the environment the engine is launched with. Failures in
 * start() come back as text, and warmUp() then shows that frames really travel between two ports.
 */
#include "plant.h"

#include <chrono>
#include <cstdlib>
#include <vector>

#include "loomcan/loomcan.h"
#include "loomcan/sim/plant.h"

namespace loomcan::qt::testing {

using namespace std::chrono_literals;
using loomcan::testing::Program;
using loomcan::testing::programDirectory;
using loomcan::testing::readFile;
using loomcan::testing::scratchDirectory;
using loomcan::testing::waitUntil;

// A failed start keeps the processes created so far in the members, so stop() still ends them.
std::string Plant::start() {
    const std::string dir = scratchDirectory();
    m_simLog = dir + "/sim.log";
    m_engineLog = dir + "/spindle.log";
    const std::string envFile = dir + "/sim.env";
    m_plant = std::make_unique<Program>(programDirectory() + "/loomcan-sim",
                                        std::vector<std::string>{"--env-file", envFile, "--no-stdin"}, m_simLog);
    if (!m_plant->started()) return "loomcan-sim did not start";
    // The wait also ends when the simulator dies, so the file is read again to tell success from
    // an early exit or a timeout.
    if (!waitUntil([&] { return !readFile(envFile).empty() || !m_plant->running(); }, 20s) ||
        readFile(envFile).empty())
        return "the plant did not come up\n" + logs();
    const auto env = loomcan::sim::parseEnvExports(readFile(envFile));
    const char* hub = std::getenv("LOOMCAN_HUB");
    // The key is checked before at(), which throws when it is missing, and the pointer before it
    // is compared as a string.
    if (env.count("LOOMCAN_HUB") == 0 || hub == nullptr || env.at("LOOMCAN_HUB") != hub)
        return "the plant runs on another hub than the test\n" + readFile(envFile);
    m_engine = std::make_unique<Program>(programDirectory() + "/spindle", std::vector<std::string>{"--headless"},
                                         m_engineLog, env);
    if (!m_engine->started()) return "spindle did not start";
    const bool ready = waitUntil(
        [&] {
            std::uint32_t status = 0;
            return !m_engine->running() || (LoomCAN_EngineStatus(&status) == BOBN_OK && status == LOOMCAN_ENGINE_READY);
        },
        60s);
    // An engine that exited also ends the wait, hence the second look at running().
    if (!ready || !m_engine->running()) return "the engine did not publish its mapping\n" + logs();
    return {};
}

bool Plant::warmUp(unsigned a, unsigned b) {
    for (const unsigned p : {a, b}) {
        std::uint8_t code = 0;
        std::uint32_t acceptance = 0, mask = 0;
        // A port whose setting can be read counts as open and keeps its current bit rate.
        if (BOBN_ReadLoomCANSetting(p, &code, &acceptance, &mask) != BOBN_OK && LoomCAN_OpenCAN(p, 6) != BOBN_OK)
            return false;
    }
    LoomCAN_TapCursor tap;
    // The tap is opened before the first probe so that no arrival is missed.
    if (LoomCAN_TapOpen(b, &tap) != BOBN_OK) return false;
    constexpr std::uint32_t kProbeId = 0x7E5;
    const std::uint8_t none[1] = {0};
    // With nothing arriving, 40 waits of 500 ms add up to 20 s.
    for (int attempt = 0; attempt < 40; ++attempt) {
        LoomCAN_Send(a, kProbeId, 0, 0, 0, none);
        LoomCAN_TapFrame f;
        // Other traffic is skipped, and the probe counts only when its direction is received.
        while (LoomCAN_TapRead(&tap, 500, &f) == BOBN_OK)
            if (f.identifier == kProbeId && f.direction == BOBN_TAP_RECEIVED) return true;
    }
    return false;
}

// Gives -1 when no engine was ever created.
int Plant::stopEngine() { return m_engine ? m_engine->stop() : -1; }

bool Plant::stop() {
    // The engine first, so that its workers leave the simulated devices in order.
    const int engine = m_engine ? m_engine->stop() : 0;
    // Runs even if the engine failed, so the simulator is not left behind; a process never created
    // counts as 0.
    const int plant = m_plant ? m_plant->stop() : 0;
    return engine == 0 && plant == 0;
}

std::string Plant::logs() const {
    return "-- loomcan-sim:\n" + readFile(m_simLog) + "-- spindle:\n" + readFile(m_engineLog);
}

}  // namespace loomcan::qt::testing
