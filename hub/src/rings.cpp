// The message rings: per port and direction 1000 slots of 50 bytes, a count, a head (the
// oldest record) and a tail (the next slot written); tail = (head + count) mod 1000. A full
// ring overwrites its oldest record. Slots and indices change only under the ring's mutex.
//
// A holder may be killed at any instruction; the next holder then repairs the ring (see
// repairRing) and must find every counted record whole and in order. So every operation
// stores its indices one at a time, in an order the repair can read back:
//   - a record is copied into a slot that is not counted, then count grows, then tail;
//   - a record leaves by count shrinking first, then head moving on;
//   - a full ring first drops its oldest record that way, so the slot it reuses is never
//     counted while half written.
// The repair completes whichever index step was left half done.
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "export_checks.h"
#include "hub_events.h"
#include "loomcan/bobbin_events.h"
#include "ring_steps.h"

namespace loomcan::hub {

namespace {

enum class Direction { In, Out };

struct Ring {
    Slot* slots;
    std::uint16_t& count;
    std::uint16_t& head;
    std::uint16_t& tail;
};

Ring ringOf(HubRegion& r, Direction d, std::size_t port) {
    if (d == Direction::In) return {r.canInSlots[port], r.canInCount[port], r.canInHead[port], r.canInTail[port]};
    return {r.canOutSlots[port], r.canOutCount[port], r.canOutHead[port], r.canOutTail[port]};
}

std::size_t ringMutex(Direction d, std::size_t port) {
    return mutexIndex(d == Direction::In ? PortMutex::CanIn : PortMutex::CanOut, port);
}

std::uint32_t emptyCode(Direction d) { return d == Direction::In ? BOBN_CANIN_EMPTY : BOBN_CANOUT_EMPTY; }

// One index store that the compiler may not move ahead of the copies before it.
void publish(std::uint16_t& index, std::size_t value) {
    std::atomic_ref<std::uint16_t>(index).store(static_cast<std::uint16_t>(value), std::memory_order_release);
    RING_STEP();
}

// Indices stay below kSlotsPerRing (the repair sees to that after a dead holder).
std::uint16_t next(std::size_t index) { return static_cast<std::uint16_t>(index + 1 == kSlotsPerRing ? 0 : index + 1); }

// The byte counts callers use (the record, the client API's 30, the engine's 32) copy
// inline; any other goes through memcpy.
inline void copyBytes(void* destination, const void* source, std::size_t bytes) {
    switch (bytes) {
        case 32: std::memcpy(destination, source, 32); break;
        case 30: std::memcpy(destination, source, 30); break;
        case 23: std::memcpy(destination, source, 23); break;
        default: std::memcpy(destination, source, bytes); break;
    }
}

// Copies a record; test builds stop half way, as a holder killed inside the copy would.
void copyRecord(void* destination, const void* source, std::size_t bytes) {
#ifdef LOOMCAN_RING_STEPS
    const std::size_t half = bytes / 2;
    std::memcpy(destination, source, half);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    RING_STEP();
    std::memcpy(static_cast<std::uint8_t*>(destination) + half, static_cast<const std::uint8_t*>(source) + half,
                bytes - half);
#else
    copyBytes(destination, source, bytes);
#endif
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

// Common checks, cheapest first: fills port and bytes, returns 0 or the refusal.
inline std::uint32_t checkRingArgs(std::uint32_t portArg, std::uint32_t byteArg, const void* buffer,
                                   std::size_t& port, std::size_t& bytes) {
    if (!validPort(portArg, port)) [[unlikely]]
        return BOBN_ERR_PORT;
    bytes = byteArg & 0xFFFFu;
    if (bytes > kSlotBytes) [[unlikely]]
        return BOBN_ERR_BYTE_COUNT;
    if (buffer == nullptr && bytes != 0) [[unlikely]]
        return BOBN_ERR_NULL_POINTER;
    return BOBN_OK;
}

// The port's last CAN Out record is copied from the ring slot just committed. While the copy
// runs the lock table notes the slot and byte count, so a repair can copy it again in whole.
void updateLastCanOut(const Hub& hub, std::size_t port, std::size_t slot, std::size_t bytes) {
    std::atomic_ref<std::uint32_t> pending(hub.locks->lastCanOutPending[port]);
    pending.store(kLastCanOutPending | static_cast<std::uint32_t>(slot << 8) | static_cast<std::uint32_t>(bytes),
                  std::memory_order_release);
    RING_STEP();
    copyRecord(hub.region->lastCanOut[port], hub.region->canOutSlots[port][slot], bytes);
    pending.store(0, std::memory_order_release);
}

template <Direction d>
Bell& ringBellOf(const Hub& hub, std::size_t port) {
    return hub.events->bells[port][static_cast<std::size_t>(d == Direction::In ? BellKind::CanIn : BellKind::CanOut)];
}

// Rings the ring's bell; the caller holds the ring's lock (hub_events.h).
void ringRingBell(Bell& bell) {
    advanceRingBell(bell);
    RING_STEP();
    wakeRingBellSleepers(bell);
}

// The sender's process id, asked of the kernel once per process (getpid is a system call
// on every call): a forked child forgets its parent's.
std::atomic<std::uint32_t> g_ownPid{0};

void forgetOwnPid() { g_ownPid.store(0, std::memory_order_relaxed); }

__attribute__((constructor)) void watchForksForOwnPid() { pthread_atfork(nullptr, nullptr, forgetOwnPid); }

std::uint32_t ownPid() {
    std::uint32_t pid = g_ownPid.load(std::memory_order_relaxed);
    if (pid == 0) [[unlikely]] {
        pid = static_cast<std::uint32_t>(::getpid());
        g_ownPid.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

// The write under the ring's lock. A CAN Out record's sender goes beside its slot before
// the record is counted. A record CAN In dropped to make room is counted for the port (only
// CAN In writers, holding this lock, count it). Every committed write rings the ring's bell,
// last, under the lock.
// A write `intoRoomOnly` leaves a full ring as it is and says BOBN_RING_FULL.
template <Direction d>
std::uint32_t ringWriteLocked(const Hub& hub, std::size_t port, std::size_t bytes, const void* source,
                              std::uint32_t tag, bool intoRoomOnly) {
    HubLock lock(hub, ringMutex(d, port));
    if (!lock.held()) [[unlikely]]
        return BOBN_ERR_LOCK;
    Ring ring = ringOf(*hub.region, d, port);
    if constexpr (d == Direction::Out)
        hubTrace().sendIfEnabledf(4, 1, "Write CAN Out! CHID(%d) DataCount(%d) , CANOutTailIndex(%d)",
                                  static_cast<int>(port), ring.count, ring.tail);
    // Full: head = tail, and the tail slot holds the oldest record. It leaves first.
    const bool full = ring.count >= kSlotsPerRing;
    if (full && intoRoomOnly) return BOBN_RING_FULL;
    if (full) [[unlikely]] {
        publish(ring.count, kSlotsPerRing - 1);
        publish(ring.head, next(ring.head));
        if constexpr (d == Direction::In) {
            std::atomic_ref<std::uint64_t> dropped(hub.events->counters[port].canInOverwritten);
            dropped.store(dropped.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        }
    }
    const std::size_t slot = ring.tail;
    if (bytes != 0) copyRecord(ring.slots[slot], source, bytes);
    if constexpr (d == Direction::Out) hub.events->canOutSenders[port][slot] = SenderSlot{ownPid(), tag};
    publish(ring.count, ring.count + 1u);
    publish(ring.tail, next(slot));
    // The last CAN Out record keeps the most recent record stored while the ring had room.
    if constexpr (d == Direction::Out)
        if (!full && bytes != 0) updateLastCanOut(hub, port, slot, bytes);
    ringRingBell(ringBellOf<d>(hub, port));
    return full ? BOBN_RING_OVERWRITTEN : BOBN_OK;
}

template <Direction d>
std::uint32_t ringWrite(std::uint32_t portArg, std::uint32_t byteArg, const void* source, std::uint32_t tag = 0,
                        bool intoRoomOnly = false) {
    std::size_t port = 0, bytes = 0;
    if (auto refused = checkRingArgs(portArg, byteArg, source, port, bytes)) [[unlikely]]
        return refused;
    const Hub* hub = attachedHub();
    if (hub == nullptr) [[unlikely]]
        return BOBN_ERR_NO_HUB;
    const std::uint32_t result = ringWriteLocked<d>(*hub, port, bytes, source, tag, intoRoomOnly);
    // The bell of all CAN In rings, once the lock is free: it rings only for waiters.
    if constexpr (d == Direction::In)
        if (result != BOBN_ERR_LOCK && result != BOBN_RING_FULL) ringBellIfWaited(hub->events->anyCanIn);
    return result;
}

// The read under the ring's lock. A record leaving CAN Out makes room: a sender waiting for
// it wakes.
template <Direction d>
std::uint32_t ringReadLocked(const Hub& hub, std::size_t port, std::size_t bytes, void* destination, bool remove,
                             BOBN_Sender* sender) {
    HubLock lock(hub, ringMutex(d, port));
    if (!lock.held()) [[unlikely]]
        return BOBN_ERR_LOCK;
    Ring ring = ringOf(*hub.region, d, port);
    if constexpr (d == Direction::In)
        if (!remove)
            hubTrace().sendIfEnabledf(2, 1, "Monit CAN In DataCount(%d) , CANInHeadIndex(%d)", ring.count, ring.head);
    if (ring.count == 0) {
        if (bytes != 0) std::memset(destination, 0, bytes);
        return emptyCode(d);
    }
    if (bytes != 0) copyBytes(destination, ring.slots[ring.head], bytes);
    if constexpr (d == Direction::Out)
        if (sender != nullptr) {
            const SenderSlot from = hub.events->canOutSenders[port][ring.head];
            *sender = BOBN_Sender{from.pid, from.tag};
        }
    if (remove) {
        std::atomic_signal_fence(std::memory_order_seq_cst);
        RING_STEP();
        publish(ring.count, ring.count - 1u);
        publish(ring.head, next(ring.head));
        if constexpr (d == Direction::Out) ringRingBell(ringBellOf<d>(hub, port));
    }
    return BOBN_OK;
}

template <Direction d>
std::uint32_t ringRead(std::uint32_t portArg, std::uint32_t byteArg, void* destination, bool remove,
                       BOBN_Sender* sender = nullptr) {
    std::size_t port = 0, bytes = 0;
    if (auto refused = checkRingArgs(portArg, byteArg, destination, port, bytes)) [[unlikely]]
        return refused;
    const Hub* hub = attachedHub();
    if (hub == nullptr) [[unlikely]]
        return BOBN_ERR_NO_HUB;
    return ringReadLocked<d>(*hub, port, bytes, destination, remove, sender);
}

std::uint32_t ringCount(Direction d, std::uint32_t portArg, std::uint16_t* count) {
    std::size_t port = 0;
    if (!validPort(portArg, port)) return BOBN_ERR_PORT;
    if (count == nullptr) return BOBN_ERR_NULL_POINTER;
    const Hub* hub = attachedHub();
    if (hub == nullptr) return BOBN_ERR_NO_HUB;
    HubLock lock(*hub, ringMutex(d, port));
    if (!lock.held()) return BOBN_ERR_LOCK;
    *count = ringOf(*hub->region, d, port).count;
    return BOBN_OK;
}

std::uint32_t ringClear(Direction d, std::uint32_t portArg) {
    std::size_t port = 0;
    if (!validPort(portArg, port)) return BOBN_ERR_PORT;
    const Hub* hub = attachedHub();
    if (hub == nullptr) return BOBN_ERR_NO_HUB;
    HubLock lock(*hub, ringMutex(d, port));
    if (!lock.held()) return BOBN_ERR_LOCK;
    Ring ring = ringOf(*hub->region, d, port);
    publish(ring.count, 0);
    publish(ring.head, 0);
    publish(ring.tail, 0);
    return BOBN_OK;
}

}  // namespace

// The dead holder stored at most one index of its operation out of step. A tail one slot
// short of head + count is an append whose count was stored (the record is whole: it was
// copied before); any other mismatch is a removal or a clear whose count was stored, so
// head is put where tail and count say. The last CAN Out copy is redone when it was cut.
// Then the ring's bell rings, as the dead holder may not have rung it.
void repairRing(const Hub& hub, PortMutex kind, std::size_t port) {
    if (kind != PortMutex::CanIn && kind != PortMutex::CanOut) return;
    const Direction d = kind == PortMutex::CanIn ? Direction::In : Direction::Out;
    Ring ring = ringOf(*hub.region, d, port);
    if (ring.count > kSlotsPerRing) ring.count = kSlotsPerRing;
    ring.head = static_cast<std::uint16_t>(ring.head % kSlotsPerRing);
    ring.tail = static_cast<std::uint16_t>(ring.tail % kSlotsPerRing);
    const std::size_t expectedTail = (ring.head + ring.count) % kSlotsPerRing;
    if (ring.tail == (expectedTail + kSlotsPerRing - 1) % kSlotsPerRing)
        ring.tail = static_cast<std::uint16_t>(expectedTail);
    else if (ring.tail != expectedTail)
        ring.head = static_cast<std::uint16_t>((ring.tail + kSlotsPerRing - ring.count) % kSlotsPerRing);
    if (d == Direction::Out) {
        std::uint32_t& pending = hub.locks->lastCanOutPending[port];
        if ((pending & kLastCanOutPending) != 0) {
            const std::size_t slot = ((pending >> 8) & 0xFFFFu) % kSlotsPerRing;
            const std::size_t bytes = std::min<std::size_t>(pending & 0xFFu, kSlotBytes);
            std::memcpy(hub.region->lastCanOut[port], hub.region->canOutSlots[port][slot], bytes);
        }
        pending = 0;
    }
    // The dead holder may have stored a record without ringing, or rung without waking:
    // ring for it.
    Bell& bell = d == Direction::In ? ringBellOf<Direction::In>(hub, port) : ringBellOf<Direction::Out>(hub, port);
    advanceRingBell(bell);
    wakeRingBellSleepers(bell);
    if (d == Direction::In) ringBellIfWaited(hub.events->anyCanIn);
}

}  // namespace loomcan::hub

using loomcan::hub::Direction;

BOBN_EXPORT uint32_t BOBN_WriteCAN_In(uint32_t port, uint32_t byteCount, const void* source) {
    return loomcan::hub::ringWrite<Direction::In>(port, byteCount, source);
}
BOBN_EXPORT uint32_t BOBN_ReadCAN_In(uint32_t port, uint32_t byteCount, void* destination) {
    return loomcan::hub::ringRead<Direction::In>(port, byteCount, destination, true);
}
BOBN_EXPORT uint32_t BOBN_MonitCAN_In(uint32_t port, uint32_t byteCount, void* destination) {
    return loomcan::hub::ringRead<Direction::In>(port, byteCount, destination, false);
}
BOBN_EXPORT uint32_t BOBN_GetCAN_In_TotalCount(uint32_t port, uint16_t* count) {
    return loomcan::hub::ringCount(Direction::In, port, count);
}
BOBN_EXPORT uint32_t BOBN_ClearCAN_In(uint32_t port) { return loomcan::hub::ringClear(Direction::In, port); }
BOBN_EXPORT uint32_t BOBN_WriteCAN_Out(uint32_t port, uint32_t byteCount, const void* source) {
    return loomcan::hub::ringWrite<Direction::Out>(port, byteCount, source);
}
BOBN_EXPORT uint32_t BOBN_ReadCAN_Out(uint32_t port, uint32_t byteCount, void* destination) {
    return loomcan::hub::ringRead<Direction::Out>(port, byteCount, destination, true);
}
BOBN_EXPORT uint32_t BOBN_WriteCAN_OutAs(uint32_t port, uint32_t byteCount, const void* source, uint32_t tag) {
    return loomcan::hub::ringWrite<Direction::Out>(port, byteCount, source, tag);
}
BOBN_EXPORT uint32_t BOBN_WriteCAN_OutIfRoom(uint32_t port, uint32_t byteCount, const void* source, uint32_t tag) {
    return loomcan::hub::ringWrite<Direction::Out>(port, byteCount, source, tag, true);
}
BOBN_EXPORT uint32_t BOBN_ReadCAN_OutSender(uint32_t port, uint32_t byteCount, void* destination, BOBN_Sender* sender) {
    BOBN_Sender ignored{};
    return loomcan::hub::ringRead<Direction::Out>(port, byteCount, destination, true,
                                                  sender != nullptr ? sender : &ignored);
}
BOBN_EXPORT uint32_t BOBN_MonitCAN_Out(uint32_t port, uint32_t byteCount, void* destination) {
    return loomcan::hub::ringRead<Direction::Out>(port, byteCount, destination, false);
}
BOBN_EXPORT uint32_t BOBN_GetCAN_Out_TotalCount(uint32_t port, uint16_t* count) {
    return loomcan::hub::ringCount(Direction::Out, port, count);
}
BOBN_EXPORT uint32_t BOBN_ClearCAN_Out(uint32_t port) { return loomcan::hub::ringClear(Direction::Out, port); }

BOBN_EXPORT uint32_t BOBN_LastCAN_Out(uint32_t portArg, uint32_t byteCount, void* destination) {
    using namespace loomcan::hub;
    std::size_t port = 0, bytes = 0;
    if (auto refused = checkRingArgs(portArg, byteCount, destination, port, bytes)) return refused;
    const Hub* hub = attachedHub();
    if (hub == nullptr) return BOBN_ERR_NO_HUB;
    HubLock lock(*hub, mutexIndex(PortMutex::CanOut, port));
    if (!lock.held()) return BOBN_ERR_LOCK;
    if (bytes != 0) std::memcpy(destination, hub->region->lastCanOut[port], bytes);
    return BOBN_OK;
}
