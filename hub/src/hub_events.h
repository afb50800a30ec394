#pragma once
// The hub's event object /<hub>.events, beside the region (whose layout is fixed): per port
// the doorbells that ring writes advance, the tap journal that any number of listeners
// follow, and the loss and load counters. Created and discarded with the region, under the
// same ownership rules; every offset here is shared by separately built processes.
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "hub_instance.h"
#include "hub_region.h"

namespace loomcan::hub {

// A doorbell. `word` counts the rings in bits 31-1 (each ring adds 2); sleepers wait on it
// with the futex call. Two kinds, told apart by which bell it is:
//
// Ring bells (each port's CAN In and CAN Out bell) are advanced only by holders of the
// ring's lock, so a ring is a plain load and store, never a locked read-modify-write. A
// waiter marks `sleepers` under the same lock, after it found the word unchanged; a ringer
// looks at the mark under the lock after advancing the word, wakes the futex (still under
// the lock) only when it is set, then clears it. A waiter reads the word (its `seen`)
// before it looks at the ring under the lock, so a ring it read past was for a record its
// look found. For a later ring the lock orders the two sections: either the ringer's comes
// first, and the waiter finds the word advanced and does not sleep, or the waiter's comes
// first, and the ringer finds the mark and wakes it. The waiter sleeps only while the word
// still holds the value it read under the lock (the kernel compares it), so an advance
// between its unlock and its sleep ends the sleep at once. A holder killed anywhere in
// between is rung for by the next holder of the lock (repairRing advances the word and
// wakes marked sleepers), and every waiter looks again once a slice. Bit 0 of a ring
// bell's word stays 0.
//
// Every other bell (taps, readiness, the bells of all ports) is rung with a read-modify-
// write by anybody: bit 0 says that somebody sleeps (or meant to) on the word. A ring adds
// 2 and clears bit 0; it makes the wake-up system call only when bit 0 was set.
//
// Either way a waiter that was killed leaves its mark until the next ring, which then costs
// one wake-up call that finds nobody.
struct alignas(64) Bell {
    std::uint32_t word;
    std::uint32_t sleepers;  // ring bells: 1 while somebody sleeps (or is about to); the ring's lock
    std::uint32_t reserved[14];
};
static_assert(sizeof(Bell) == 64);
inline constexpr std::uint32_t kBellWaiting = 1;

enum class BellKind : std::size_t { CanIn = 0, CanOut = 1, Tap = 2 };
inline constexpr std::size_t kBellKinds = 3;

// One tap entry: `sequence` is the entry's number (from 1) once it is whole, 0 while a
// writer fills it (a writer killed there leaves 0 and the next writer fills the slot
// again). Readers copy the entry and check that the number did not change meanwhile.
struct TapSlot {
    std::uint64_t sequence;
    std::uint64_t hardwareTime;  // microseconds, the hardware's or the receive time; 0 unknown
    std::uint8_t direction;      // 0 received (CAN In), 1 sent (from CAN Out)
    std::uint8_t record[23];     // the message record
    std::uint32_t senderPid;     // sent frames: the process that stored the record in CAN Out (0 unknown)
    std::uint32_t senderTag;     // and the tag it gave (0 for plain sends)
};
static_assert(sizeof(TapSlot) == 48);
static_assert(offsetof(TapSlot, record) == 17);
static_assert(offsetof(TapSlot, senderPid) == 40);

inline constexpr std::size_t kTapSlots = 1024;

struct TapJournal {
    pthread_mutex_t lock;  // robust; one writer at a time
    std::uint64_t head;    // entries ever written (the newest entry's sequence), under lock
    std::uint8_t reserved[24];
    TapSlot slots[kTapSlots];  // entry s lives in slot (s - 1) mod kTapSlots
};

// Loss and load counters, kept by the port's worker (CAN In overwrites by the hub during
// the worker's write). Counts grow from the object's creation.
struct PortCounters {
    std::uint64_t canInOverwritten;  // records the full CAN In ring dropped
    std::uint64_t hardwareLost;      // frames (or loss reports) the hardware reported lost
    std::uint64_t busErrors;         // bus errors the hardware reported
    std::uint32_t busLoadPercent;    // bus load over the last second
    std::uint32_t busLoadStampMs;    // CLOCK_MONOTONIC ms (low 32 bits) of that figure
    std::uint64_t linesDropped;      // converter lines that were not frame texts
    std::uint64_t reserved[3];
};
static_assert(sizeof(PortCounters) == 64);

// Who stored a CAN Out record: the process and the tag it gave (a python-can bus, say).
struct SenderSlot {
    std::uint32_t pid;
    std::uint32_t tag;
};

// How far the port's worker has set its hardware up. Every setting write (and clear) counts
// settingSerial up under the setting lock; the worker notes the serial it read before it
// read the setting it configured with, once its hardware runs with it (configuredSerial),
// and whether it is working (phase). The ready bell rings at every change.
struct PortReadiness {
    std::uint32_t settingSerial;
    std::uint32_t configuredSerial;
    std::uint32_t phase;  // BOBN_PHASE_*
    std::uint32_t reserved[13];
};
static_assert(sizeof(PortReadiness) == 64);

struct EventTable {
    std::uint32_t magic;  // kEventTableMagic once the tap locks are initialised
    std::uint32_t layout;
    std::uint32_t readinessReported;  // 1 while an engine whose workers report their phase runs
    std::uint8_t reserved[52];
    Bell bells[kPorts][kBellKinds];
    Bell anyCanIn;  // rung by every CAN In write of any port
    Bell anyTap;    // rung by every tap entry of any port
    PortCounters counters[kPorts];
    TapJournal taps[kPorts];
    Bell readyBells[kPorts];
    PortReadiness readiness[kPorts];
    SenderSlot canOutSenders[kPorts][kSlotsPerRing];  // beside CAN Out slot s of port p
};
inline constexpr std::uint32_t kEventTableMagic = 0x5645424E;  // "NBEV"
inline constexpr std::uint32_t kEventTableLayout = 2;
static_assert(offsetof(EventTable, bells) == 64);
static_assert(offsetof(EventTable, anyCanIn) == 64 + kPorts * kBellKinds * 64);
static_assert(offsetof(EventTable, anyTap) == 9728);
static_assert(offsetof(EventTable, counters) == 9792);
static_assert(offsetof(EventTable, taps) == 12992);
static_assert(offsetof(TapJournal, slots) == 72 && sizeof(TapJournal) == 72 + kTapSlots * 48);
static_assert(offsetof(EventTable, readyBells) == 2474240);  // the journals' end, rounded up to 64
static_assert(offsetof(EventTable, readiness) == 2477440);
static_assert(offsetof(EventTable, canOutSenders) == 2480640 && sizeof(EventTable) == 2880640);

// The attached event table, or nullptr.
EventTable* attachedEvents();
// Initialises a table its loader created (fresh); others are left as they are.
void initialiseEventTable(EventTable* events, bool fresh);

// Advances a bell rung by anybody and wakes its sleepers (a system call only when one
// sleeps). Never for ring bells.
void ringBell(Bell& bell);
std::uint32_t bellSequence(Bell& bell);

// Ring bells, under the ring's lock: advance the word, then wake the sleepers if marked.
inline void advanceRingBell(Bell& bell) {
    std::atomic_ref<std::uint32_t> word(bell.word);
    word.store(word.load(std::memory_order_relaxed) + 2, std::memory_order_release);
}
void wakeMarkedSleepers(Bell& bell);
inline void wakeRingBellSleepers(Bell& bell) {
    if (std::atomic_ref<std::uint32_t>(bell.sleepers).load(std::memory_order_relaxed) != 0) [[unlikely]]
        wakeMarkedSleepers(bell);
}
// Sleeps while ring bell `bell` (guarded by hub mutex `mutexIndex`) is at `seen`, at most
// timeoutUs (< 0 for no limit). BOBN_OK when it rang (or had rung already),
// BOBN_WAIT_TIMED_OUT, or BOBN_ERR_LOCK.
std::uint32_t waitRingBell(const Hub& hub, std::size_t mutexIndex, Bell& bell, std::uint32_t seen,
                           std::int64_t timeoutUs);

// The bells shared by all ports (anyCanIn, anyTap) ring only for waiters, so writes to
// different ports do not contend on one word when nobody waits on it. A waiter marks itself
// with armBell (a read-modify-write) before it looks at the rings or taps; a writer stores
// its record, then looks at the mark with ringBellIfWaited. Either the waiter's look finds
// the record or the writer finds the mark: no wake-up is lost. For anyCanIn the ring's lock
// orders the two (the waiter looks at a ring under its lock, after marking; the writer
// looks at the mark after releasing the lock it stored under); for anyTap, whose listeners
// read without a lock, a full barrier on each side does. A mark a killed waiter left costs
// the next writer one ring.
std::uint32_t armBell(Bell& bell);
inline void ringBellIfWaited(Bell& bell) {
    if ((std::atomic_ref<std::uint32_t>(bell.word).load(std::memory_order_seq_cst) & kBellWaiting) != 0) [[unlikely]]
        ringBell(bell);
}
// Sleeps while the bell's sequence is `seen` (bit 0 ignored), at most timeoutUs (< 0 for no
// limit). True when it rang (or had rung already). Never for ring bells.
bool waitBell(Bell& bell, std::uint32_t seen, std::int64_t timeoutUs);

}  // namespace loomcan::hub
