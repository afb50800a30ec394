#pragma once
// The default simulated plant (12 CAN ports on one bus; ports 3 and 4 are the two ports of a
// Corvina-B2 board) with spindle running headless on it, both children of the test and
// stopped by their pids. Runs on the hub the sandbox gives the test (LOOMCAN_HUB).
#include <memory>
#include <string>

#include "test_support.h"

namespace loomcan::qt::testing {

class Plant {
public:
    // Starts the plant and the engine and waits (at most a minute) until the engine
    // publishes its mapping. An empty text, or what went wrong with the logs.
    std::string start();
    // Opens ports `a` and `b` at 500 kbit/s (unless open) and sends probes from `a` until one
    // reaches `b`: both workers have configured their hardware. False after 20 s.
    bool warmUp(unsigned a, unsigned b);
    // Stops the engine; its exit status.
    int stopEngine();
    // Stops the engine and the plant; false when either exited with a failure.
    bool stop();
    std::string logs() const;

private:
    std::string m_simLog, m_engineLog;
    std::unique_ptr<loomcan::testing::Program> m_plant, m_engine;
};

}  // namespace loomcan::qt::testing
