#pragma once
// Engine-wide objects shared by every worker and search: the trace hook and its lock, the
// frame-decode lock, the serial lock and the 50 board locks (created once by the engine,
// never destroyed before the process ends), the clock, the queue of calls that workers
// run on the main thread, and the hardware watcher. The only nesting allowed: the trace
// lock inside the serial lock.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loomcan/platform/trace_hook.h"

namespace loomcan::engine {

// Wall-clock time for file names, injectable so tests need not sleep.
using WallClock = std::function<std::time_t()>;
// A millisecond tick counter for time-outs and keep-alives (wraps like a 32-bit tick count),
// injectable so time-based behaviour is tested by advancing it.
using TickClock = std::function<std::uint32_t()>;
std::uint32_t steadyTickMs();

// Calls posted by worker threads, run on the main thread in order. The host (window or
// headless) sets `wake` to schedule a drain() on its event loop.
class MainThreadQueue {
public:
    void post(std::function<void()> call);
    // Runs every call posted so far; main thread only.
    void drain();
    void setWake(std::function<void()> wake);

private:
    std::mutex m_lock;
    std::deque<std::function<void()>> m_calls;  // guarded by m_lock
    std::function<void()> m_wake;               // guarded by m_lock
    bool m_wakePending = false;                 // guarded by m_lock
};

// Board and Tarrock driver libraries tell nobody when a frame arrives, so somebody must
// look. A worker whose port has gone quiet hands the looking to this one thread of the
// engine and sleeps on its doorbell: every kLookInterval the watcher asks the hardware of
// each quiet port how many frames wait (the family's own count call) and wakes the worker
// when any do. One thread looking at 50 ports costs far less than 50 threads each waking to
// look at one. The watcher starts with the first quiet port, sleeps without any wake-up
// while no port is quiet, and ends with stop().
//
// A port's hardware is never called by two threads at once: its worker holds the port's
// lock whenever it is not in its quiet wait, and the watcher only tries the lock, passing
// over a port whose lock is taken.
class HardwareWatcher {
public:
    class Port {
    public:
        virtual ~Port() = default;
        // The family's count call: true when received frames wait in the hardware. The
        // watcher calls it only while it holds lock() and the port is quiet.
        virtual bool framesWaiting() = 0;
        // Wakes the port's worker from its quiet wait.
        virtual void wakeWorker() = 0;
        // A look that answers for every port of the same driver library at once: false when
        // none of them has frames waiting. Null where the library offers none. The watcher
        // asks each such look once a round and asks the counts of its ports only when it
        // says true.
        using GroupLook = bool (*)();
        virtual GroupLook groupLook() { return nullptr; }
        std::mutex& lock() { return m_lock; }

    private:
        friend class HardwareWatcher;
        std::mutex m_lock;
        bool m_quiet = false;   // guarded by m_lock
        bool m_listed = false;  // the owner's; the list itself is guarded by the watcher
    };

    // Every 2 ms: a frame reaching a quiet port waits about 1 ms, at most 2 (it waited up to
    // 10 ms when each worker looked for itself); looking every 1 ms doubled the idle cost.
    static constexpr std::chrono::microseconds kLookInterval{2000};

    HardwareWatcher() = default;
    HardwareWatcher(const HardwareWatcher&) = delete;
    HardwareWatcher& operator=(const HardwareWatcher&) = delete;
    ~HardwareWatcher() { stop(); }

    // The port's worker, holding port.lock(), as its quiet wait begins (it releases the lock
    // next); starts the watcher when it is not running.
    void quietBegins(Port& port);
    // The port's worker, holding port.lock() again, as its quiet wait ends.
    void quietEnds(Port& port);
    // Before a port that was ever quiet is destroyed: the watcher no longer knows it.
    void forget(Port& port);
    // Ends the thread and waits for it; call once the workers have ended (a later quiet port
    // would start it again).
    void stop();

    bool running();
    int quietPorts() const { return m_quietPorts.load(std::memory_order_relaxed); }
    // Rounds of looks made so far.
    std::uint64_t rounds() const { return m_rounds.load(std::memory_order_relaxed); }
    // Count calls the group looks spared so far.
    std::uint64_t sparedLooks() const { return m_spared.load(std::memory_order_relaxed); }

private:
    void run();
    void lookRound();

    std::mutex m_listLock;      // held for a whole round of looks
    std::vector<Port*> m_ports;  // guarded by m_listLock: every port that was ever quiet
    std::mutex m_sleepLock;
    std::condition_variable m_wake;
    bool m_stopping = false;  // guarded by m_sleepLock
    std::thread m_thread;     // guarded by m_sleepLock
    std::atomic<int> m_quietPorts{0};
    std::atomic<std::uint64_t> m_rounds{0};
    std::atomic<std::uint64_t> m_spared{0};
};

struct EngineContext {
    platform::TraceHook trace;
    std::mutex traceLock;   // around workers' trace calls
    std::mutex decodeLock;  // around every frame text decode
    std::mutex serialLock;  // around every call into the serial library
    std::array<std::mutex, 50> boardLocks;  // around board activation, by board number
    MainThreadQueue mainThread;
    WallClock wallClock = [] { return std::time(nullptr); };
    TickClock tickMs = steadyTickMs;
    // Destroyed before everything above: it ends its thread first.
    HardwareWatcher hardwareWatcher;

    // Traces `text` with `messageId` under the trace lock.
    void traceLocked(std::uint16_t messageId, const std::string& text);
};

}  // namespace loomcan::engine
