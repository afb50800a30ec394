#pragma once
// Engine-wide objects shared by every worker and search: the trace hook and its lock, the
// frame-decode lock, the serial lock and the 50 board locks (created once by the engine,
// never destroyed before the process ends), the clock, and the queue of calls that workers
// run on the main thread. The only nesting allowed: the trace lock inside the serial lock.
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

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

struct EngineContext {
    platform::TraceHook trace;
    std::mutex traceLock;   // around workers' trace calls
    std::mutex decodeLock;  // around every frame text decode
    std::mutex serialLock;  // around every call into the serial library
    std::array<std::mutex, 50> boardLocks;  // around board activation, by board number
    MainThreadQueue mainThread;
    WallClock wallClock = [] { return std::time(nullptr); };
    TickClock tickMs = steadyTickMs;

    // Traces `text` with `messageId` under the trace lock.
    void traceLocked(std::uint16_t messageId, const std::string& text);
};

}  // namespace loomcan::engine
