#pragma once
// This process's attachment to the hub: the mapped region, the mutex table and the hub's
// trace hook. Attached when the library loads; the last process to leave discards both
// shared objects, and a loader that finds itself alone starts them afresh, so a set of
// processes that all crashed never leaves a stale region behind.
//
// Shared objects (per hub instance name <hub>):
//   /dev/shm/<hub>.region   HubRegion, 0x4DF000 bytes
//   /dev/shm/<hub>.locks    MutexTable: 253 robust, process-shared mutexes
//   <runtime dir>/region.users  every attached process holds a shared flock
//   <runtime dir>/region.init   exclusive flock around attach and leave
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "hub_region.h"
#include "loomcan/platform/robust_mutex.h"
#include "loomcan/platform/trace_hook.h"

namespace loomcan::hub {

struct MutexTable {
    std::uint32_t magic;  // kMutexTableMagic once every mutex is initialised
    std::uint32_t count;
    pthread_mutex_t mutexes[kMutexCount];
    // Per port, under its CAN Out mutex: while the last CAN Out record is being copied,
    // kLastCanOutPending | ring slot << 8 | byte count; 0 otherwise.
    std::uint32_t lastCanOutPending[kPorts];
};
inline constexpr std::uint32_t kMutexTableMagic = 0x424F424E;  // "NBOB"
inline constexpr std::uint32_t kLastCanOutPending = 0x8000'0000u;

struct EventTable;

struct Hub {
    HubRegion* region = nullptr;
    MutexTable* locks = nullptr;
    EventTable* events = nullptr;  // the event object (hub_events.h), attached with the region
};

// Set once this process has attached; read on every export.
extern std::atomic<const Hub*> g_hub;
const Hub* attachHubNow();

// The attached hub, or nullptr when this process could not attach (the reason went to
// standard error once).
inline const Hub* attachedHub() {
    const Hub* hub = g_hub.load(std::memory_order_acquire);
    if (hub != nullptr) [[likely]]
        return hub;
    return attachHubNow();
}

// The hub library's own trace hook.
const platform::TraceHook& hubTrace();

// Makes a ring whose holder died mid-operation consistent again (rings.cpp).
void repairRing(const Hub& hub, PortMutex kind, std::size_t port);

// Holds one hub mutex for a scope. When the previous holder died while holding it, the
// data it guards is repaired (ring indices made consistent again) before the scope runs.
class HubLock {
public:
    HubLock(const Hub& hub, std::size_t mutexIndex)
        : m_mutex(&hub.locks->mutexes[mutexIndex]), m_outcome(platform::lockRobust(m_mutex)) {
        if (m_outcome == platform::LockOutcome::OwnerDied) [[unlikely]]
            repairAfterOwnerDied(hub, mutexIndex);
    }
    // Bounded wait: see timedOut().
    HubLock(const Hub& hub, std::size_t mutexIndex, int limitMs);
    ~HubLock() {
        if (held()) platform::unlockRobust(m_mutex);
    }
    HubLock(const HubLock&) = delete;
    HubLock& operator=(const HubLock&) = delete;

    bool held() const { return platform::holds(m_outcome); }
    bool timedOut() const { return m_outcome == platform::LockOutcome::TimedOut; }
    // The wait's result in the form the trace texts report (0 acquired, 128 abandoned,
    // 258 timed out, -1 failed).
    int waitResult() const;

private:
    void repairAfterOwnerDied(const Hub& hub, std::size_t mutexIndex);
    pthread_mutex_t* m_mutex;
    platform::LockOutcome m_outcome;
};

}  // namespace loomcan::hub
