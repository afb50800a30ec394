#pragma once
// The shared-memory layout of one virtual bus: "/<hub>-bus-<name>", 0600. Every process
// that joins the bus maps it. It is never stored, so only processes of this build meet in
// it; the magic and layout version keep a process of another build out.
//
// Lock rules: `lock` (robust, process-shared) guards the port table (claiming and freeing
// slots), `busFreeNs`, the last-sender fields and every queue's `tail`. A queue's `head`
// belongs to the port's owner alone. Counters and flags read without the lock are
// accessed through std::atomic_ref.
#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "loomcan/sim/virtual_bus.h"

namespace loomcan::sim::detail {

inline constexpr std::uint32_t kBusMagic = 0x5355424CU;  // "LBUS"
inline constexpr std::uint32_t kBusLayoutVersion = 1;
inline constexpr std::size_t kQueueSlots = 1024;  // frames a port holds before it overruns
inline constexpr std::size_t kLabelBytes = 48;
inline constexpr std::uint32_t kNoSender = 0xFFFFFFFFU;

// One frame in a port's queue. `endNs` is CLOCK_MONOTONIC at its end of frame; the port
// takes it only once that time has come.
struct WireFrame {
    std::uint64_t endNs;
    std::uint32_t id;
    std::uint8_t flags;  // bit 0 extended, bit 1 remote
    std::uint8_t length;
    std::uint8_t data[8];
    std::uint8_t reserved[2];
};
static_assert(sizeof(WireFrame) == 24);

inline constexpr std::uint8_t kFlagExtended = 1;
inline constexpr std::uint8_t kFlagRemote = 2;

enum : std::uint32_t { kSlotFree = 0, kSlotActive = 1 };

struct alignas(64) PortSlot {
    std::uint32_t state;       // kSlotFree / kSlotActive; changed under the lock
    std::uint32_t generation;  // counts claims of the slot, so a reused slot is told apart
    std::int32_t ownerPid;
    std::uint32_t reserved0;
    std::uint64_t ownerStartTicks;  // the owner's start time, so a reused pid is told apart
    std::uint32_t bitRate;
    std::uint32_t busOff;
    std::uint32_t busErrors;
    std::uint32_t overruns;
    std::uint32_t wakeSeq;  // futex word: bumped after every frame put in the queue
    std::uint32_t waiters;  // threads of the owner sleeping on wakeSeq
    char label[kLabelBytes];
    alignas(64) std::uint64_t tail;  // next slot a sender fills (under the lock)
    alignas(64) std::uint64_t head;  // next slot the owner takes
    alignas(64) WireFrame queue[kQueueSlots];
};

struct BusRegion {
    std::uint32_t magic;
    std::uint32_t version;
    std::uint32_t pacingOff;  // 1: frames take no time on the wire
    std::uint32_t reserved0;
    std::uint64_t framesSent;
    std::uint64_t busFreeNs;        // end of the last frame on the wire
    std::uint32_t lastSenderSlot;   // slot whose frame ends at busFreeNs, or kNoSender
    std::uint32_t lastSenderGeneration;
    alignas(64) pthread_mutex_t lock;
    alignas(64) PortSlot ports[kMaxBusPorts];
};
static_assert(offsetof(BusRegion, ports) % 64 == 0);
static_assert(sizeof(PortSlot) % 64 == 0);

}  // namespace loomcan::sim::detail
