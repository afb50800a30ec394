#pragma once
// Runs a plant: plugs in its converters, keeps its buses (with their pacing) alive, writes
// the working copy of the plant file for the stand-in driver libraries, carries out timed
// faults, and takes control commands.
//
// Control commands (one line each; the reply is "ok", "ok <text>" or "error: <text>"):
//   fault <device> <kind> [options]   switch a fault on; the words of a plant fault line,
//                                     at= and for= included
//   clear <device> <kind> [port=<n>]  switch it off
//   unplug <device>                   = fault <device> unplugged
//   replug <device>                   = clear <device> unplugged
//   drop <device> [data|config|all]   = fault <device> drop conn=...
//   status                            the devices and the faults in force, one per line
//   help
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "loomcan/platform/result.h"
#include "loomcan/platform/sys_call.h"
#include "loomcan/sim/plant.h"

namespace loomcan::sim {

class SimDevice;
class BusPort;

struct RunnerOptions {
    std::string comDir;        // where COM<n> links go; must exist
    std::string workingPlant;  // path of the working copy (replaced atomically)
    // The UDP port the plant's Gannet converters hear announcement requests on. 0: a port
    // of the plant's own, chosen at start (one nobody else had bound, held for the plant's
    // life), so that plants side by side stay apart; 57188 is what real converters use.
    std::uint16_t discoveryPort = 0;
};

class PlantRunner {
public:
    static platform::Result<std::unique_ptr<PlantRunner>> start(Plant plant, RunnerOptions options);
    ~PlantRunner();  // unplugs everything, removes the working copy
    PlantRunner(const PlantRunner&) = delete;
    PlantRunner& operator=(const PlantRunner&) = delete;

    std::string command(std::string_view line);
    // People-readable lines: one per device, then the faults in force.
    std::vector<std::string> status();
    // The converter of that name (nullptr for boards, modules and unknown names).
    SimDevice* device(std::string_view name);
    // The UDP port its Gannet converters answer announcement requests on.
    std::uint16_t discoveryPort() const { return m_discoveryPort; }

private:
    struct Event {
        std::chrono::steady_clock::time_point when;
        PlantFault fault;
        bool on;
    };
    struct PendingBusOff {
        std::string bus;
        std::string label;
        bool busOff;
        std::chrono::steady_clock::time_point until;
    };

    PlantRunner(Plant plant, RunnerOptions options);
    platform::Status startDevices();
    std::string apply(const PlantFault& fault, bool on);  // empty when fine, else the error
    void schedule(const PlantFault& fault);
    void writeWorkingPlant();
    void runTimer();

    Plant m_plant;
    RunnerOptions m_options;
    platform::UniqueFd m_discoveryHold;  // keeps a chosen discovery port the plant's own
    std::uint16_t m_discoveryPort = 0;
    std::vector<std::unique_ptr<BusPort>> m_busHolders;  // keep every bus of the plant alive
    std::vector<std::unique_ptr<SimDevice>> m_devices;

    std::mutex m_mutex;                    // guards everything below and every apply()
    std::vector<PlantFault> m_inForce;     // untimed form of each fault in force
    std::vector<Event> m_events;           // timed faults still to come
    std::vector<PendingBusOff> m_pending;  // bus-off for ports not joined yet (boards, modules)
    std::chrono::steady_clock::time_point m_startedAt;
    bool m_stop = false;
    std::condition_variable_any m_wake;
    std::thread m_timer;
};

}  // namespace loomcan::sim
