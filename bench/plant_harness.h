#pragma once
// The harness of plant_bench: runs the simulated plant (loomcan-sim) and the engine
// (spindle --headless) as child processes on the caller's hub, drives LoomCAN ports through
// libloomcan and the plant's virtual buses through peers of its own, and measures rates,
// lost frames and processor use.
//
// Every frame a stream carries holds its sequence number in data bytes 0-3 (low byte
// first), so a receiver tells lost frames from late ones. A ring that was full when the
// receiver looked may have overwritten its oldest records: gaps seen then are the loss the
// hub's full-ring rule allows; every other gap is loss the rule does not explain.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "loomcan/sim/virtual_bus.h"

namespace loomcan::bench {

// ---- Child processes and processor use ----------------------------------------------

// A program started by this process, stopped by its pid only.
class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() { stop(); }

    // Standard input from /dev/null, output and errors appended to `logPath`. `env` is added
    // to (or replaces entries of) this process's environment.
    bool start(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env, const std::string& logPath);
    // SIGTERM, at most `limit` to exit, then SIGKILL. The exit status, or -1.
    int stop(std::chrono::milliseconds limit = std::chrono::seconds(10));
    bool alive();
    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
};

// Processor seconds (user + system, all threads) of a process from /proc/<pid>/stat; of
// this process for pid 0.
double processCpuSeconds(pid_t pid);

// Pids of the programs started here that still run, for a watchdog that must end them.
std::vector<pid_t> runningChildren();

// Processor use of named processes and of the whole machine over a window.
class CpuMeter {
public:
    void add(const std::string& name, pid_t pid);  // pid 0: this process
    void begin();
    void end();
    double wallSeconds() const { return m_wall; }
    double percentOfCore(const std::string& name) const;
    // Busy share of all cores of the machine, percent, and what our processes used of it.
    double machinePercent() const { return m_machinePercent; }
    double oursPercentOfMachine() const;
    bool machineBound() const { return m_machinePercent >= 90.0; }
    // "spindle 83% of a core, loomcan-sim 12%, bench 40%; machine 71% busy (2 cores), others 3%"
    std::string describe() const;

private:
    struct Entry {
        std::string name;
        pid_t pid = 0;
        double before = 0;
        double used = 0;
    };
    std::vector<Entry> m_entries;
    std::chrono::steady_clock::time_point m_start;
    std::uint64_t m_busyBefore = 0, m_totalBefore = 0;
    double m_wall = 0;
    double m_machinePercent = 0;
};

unsigned coreCount();

// ---- Plant and engine --------------------------------------------------------------

// loomcan-sim with a plant file (empty text: its default plant). Its environment lines
// (LOOMCAN_COM_DIR, LOOMCAN_DRIVER_DIR, LOOMCAN_SIM_PLANT, ...) are what the engine needs.
class PlantProcess {
public:
    bool start(const std::string& binDir, const std::string& workDir, const std::string& plantText,
               const std::string& driverDir);
    void stop() { m_process.stop(); }
    pid_t pid() const { return m_process.pid(); }
    const std::map<std::string, std::string>& env() const { return m_env; }
    // The address a Gannet converter of the plant took ("127.0.0.10"); empty when unknown.
    std::string gannetAddress(const std::string& name) const;

private:
    ChildProcess m_process;
    std::map<std::string, std::string> m_env;
    std::map<std::string, std::string> m_gannets;
};

// spindle (--headless unless other arguments are given), with the plant's environment and
// a data directory of its own.
class EngineProcess {
public:
    bool start(const std::string& binDir, const std::map<std::string, std::string>& env, const std::string& dataDir,
               const std::string& logPath, const std::vector<std::string>& args = {"--headless"});
    // Seconds from start() until the hub shows status 10002; negative after `limit`.
    double waitReady(std::chrono::milliseconds limit);
    // Closes the engine (it writes status 10000) and waits for it.
    void stop();
    pid_t pid() const { return m_process.pid(); }

private:
    ChildProcess m_process;
    std::chrono::steady_clock::time_point m_startedAt;
};

struct MappedPort {
    int port = 0;
    std::int32_t type = 0;
    std::int32_t id = 0;
    int local = 0;  // from 1
};
std::vector<MappedPort> readMapping();

// What the searched-device file lists, family by family.
struct DeviceList {
    std::vector<std::string> gannets;  // addresses
    std::vector<unsigned> plovers;     // COM numbers
    std::vector<unsigned> dunlins;
    struct Board {
        std::string name;
        unsigned number = 0;
        unsigned ports = 0;
    };
    std::vector<Board> boards;
    struct Module {
        std::string name;
        unsigned com = 0;
        unsigned ports = 0;
    };
    std::vector<Module> tarrocks;
};
bool writeSearchedDevices(const std::string& dataDir, const DeviceList& devices);

// ---- Frames and limits --------------------------------------------------------------

inline constexpr std::uint32_t kStreamId = 0x123;
// Sequence numbers from here up mark probes, not stream frames.
inline constexpr std::uint32_t kProbeSequence = 0xFFFFFF00;

sim::CanFrame sequenceFrame(std::uint32_t sequence);
std::uint32_t sequenceOf(const std::uint8_t* data);
// Frames per second a bus at `bitRate` carries back to back, from the mean on-wire bits
// (stuff bits and intermission included) of the stream's frames.
double busLimit(std::uint32_t bitRate);
double meanFrameBits();
// Bytes of a stream frame's text on a serial line: "t1238" + 16 digits + CR.
inline constexpr unsigned kFrameTextBytes = 22;
// Frames per second a serial line carries at 10 bits a byte.
inline double lineLimit(unsigned baud, unsigned bytesPerFrame) { return baud / 10.0 / bytesPerFrame; }

// ---- Streams ------------------------------------------------------------------------

// One direction of one port: what the source put in, what arrived, and the gaps.
struct StreamStats {
    std::uint64_t offered = 0;     // frames the source handed on
    std::uint64_t overwrites = 0;  // of them, stored over the oldest waiting record (1002)
    std::uint64_t received = 0;
    std::uint64_t lostAllowed = 0;  // gaps seen while the ring had been full
    std::uint64_t lostOther = 0;    // every other gap, and frames never seen at the end
    std::uint64_t outOfOrder = 0;   // sequence numbers at or below one already seen
    std::uint64_t firstNs = 0;      // arrival of the first and last frame (CLOCK_MONOTONIC)
    std::uint64_t lastNs = 0;
    std::uint64_t steadyFirstNs = 0;  // the first arrival after the warm-up
    std::uint64_t steadyCount = 0;    // arrivals from then on
    std::uint32_t next = 0;           // the sequence number expected next
    // Receive side: each frame's arrival at the application less its hardware stamp (the
    // bus's end of frame, on the same monotonic clock), ms; filled by AppReceiver.
    std::vector<float> latencyMs;

    // Frames arriving in the first 100 ms are left out of the rate: a port waking from its
    // idle sleeps delivers a backlog at first, faster than it can go on.
    static constexpr std::uint64_t kWarmUpNs = 100'000'000;
    // Arrival rate after the warm-up, up to the last frame.
    double rate() const;
    void see(std::uint32_t sequence, std::uint64_t arrivalNs, bool ringWasFull);
    // The source is done and everything that is coming has come: frames offered but never
    // seen after the last one are lost, counted as the ring rule allows when `ringWasFull`.
    void finish(bool ringWasFull);
};

// Bus peers: one thread serves many buses, so 50 ports cost one thread, not 50.
// Sends sequence frames on each of its ports, at a given rate or back to back as the wire
// takes them, for a given time.
class BusFlooder {
public:
    // framesPerSecond 0: back to back (the frames wait in a full transmit queue).
    void add(sim::BusPort* port, double framesPerSecond, StreamStats* stats);
    void start(std::chrono::milliseconds duration);
    void join();

private:
    struct Entry {
        sim::BusPort* port = nullptr;
        double intervalNs = 0;
        StreamStats* stats = nullptr;
        std::uint64_t sequence = 0;
        std::uint64_t estimatedEndNs = 0;
    };
    void run(std::chrono::milliseconds duration);
    std::vector<Entry> m_entries;
    std::thread m_thread;
};

// Takes every frame arriving on its ports and counts them.
class BusCollector {
public:
    void add(sim::BusPort* port, StreamStats* stats);
    void start();
    // Stops once no frame has come for `quiet`.
    void stopWhenQuiet(std::chrono::milliseconds quiet);

private:
    struct Entry {
        sim::BusPort* port = nullptr;
        StreamStats* stats = nullptr;
    };
    void run();
    std::vector<Entry> m_entries;
    std::atomic<bool> m_stop{false};
    std::atomic<std::uint64_t> m_quietNs{0};
    std::atomic<std::uint64_t> m_lastArrivalNs{0};
    std::thread m_thread;
};

// The application side: keeps ports' CAN Out rings filled with sequence frames.
class AppSender {
public:
    // `depth`: records kept waiting in CAN Out (at most the 1000 of the ring).
    void add(int port, unsigned depth, StreamStats* stats);
    void start(std::chrono::milliseconds duration);
    void join();
    // After join: records still waiting are cleared and no longer count as offered.
    void withdrawWaiting();

private:
    struct Entry {
        int port = 0;
        unsigned depth = 0;
        StreamStats* stats = nullptr;
    };
    void run(std::chrono::milliseconds duration);
    std::vector<Entry> m_entries;
    std::thread m_thread;
};

// The application side: drains ports' CAN In rings through LoomCAN_Receive.
class AppReceiver {
public:
    void add(int port, StreamStats* stats);
    void start();
    void stopWhenQuiet(std::chrono::milliseconds quiet);

private:
    struct Entry {
        int port = 0;
        StreamStats* stats = nullptr;
        bool full = false;
    };
    void run();
    std::vector<Entry> m_entries;
    std::atomic<bool> m_stop{false};
    std::atomic<std::uint64_t> m_quietNs{0};
    std::atomic<std::uint64_t> m_lastArrivalNs{0};
    std::thread m_thread;
};

// Opens LoomCAN ports at `bitRate` (1 Mbit/s, 500, 250 or 125 kbit/s) and checks both directions against each one's bus peer:
// a probe from the application must reach the peer and one from the peer the application.
// Seconds it took, negative when a direction failed within `limit`.
double openAndProbe(const std::vector<std::pair<int, sim::BusPort*>>& ports, std::chrono::milliseconds limit,
                    std::uint32_t bitRate = 1'000'000);
// Empties the port's rings and the peer's receive queue.
void drainPort(int port, sim::BusPort& peer);

}  // namespace loomcan::bench
