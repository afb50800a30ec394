// Doorbells, tap journals and port counters in the hub's event object (hub_events.h).
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include "export_checks.h"
#include "hub_events.h"
#include "loomcan/bobbin_events.h"
#include "loomcan/platform/robust_mutex.h"
#include "ring_steps.h"

namespace loomcan::hub {

namespace {

// Passes wake-ups, tap entries, counters and readiness between processes through words in shared
// memory, using atomic_ref for the data and futex calls for the sleeps. A listener takes a bell's
// sequence, then looks at the data, then waits with that sequence, so a ring at any point after
// the first step ends the wait. CAN In and CAN Out bells are advanced and waited on under a hub
// mutex; the other bells use atomic read-modify-writes and a waiter's mark in bit 0. A tap writer
// fills a slot under the journal's lock, publishes the head and then rings, while readers follow
// without a lock, each with its own cursor.
std::atomic_ref<std::uint32_t> bellWord(Bell& bell) { return std::atomic_ref<std::uint32_t>(bell.word); }

// One sleep on a shared (not process-private) futex word, at most `ns` nanoseconds.
void futexWait(std::uint32_t* word, std::uint32_t expected, std::int64_t ns) {
    // The kernel refuses a nanosecond part of a full second or more, hence the split:
    // 1'500'000'000 becomes 1 s and 500'000'000 ns. The call's result is dropped because both
    // callers loop and judge by the word and their deadline, whatever ended the sleep.
    timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    ::syscall(SYS_futex, word, FUTEX_WAIT, expected, &ts, nullptr, 0);
}

std::int64_t monotonicNs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Wraps to 0 about every 49.7 days, so two stamps may be compared only by unsigned subtraction.
std::uint32_t monotonicMs() { return static_cast<std::uint32_t>(monotonicNs() / 1'000'000); }

// A sleep without a limit is cut into slices, so a wake-up lost to a writer killed between
// its store and its ring costs at most one slice. Test builds sleep an hour, so that a
// wake-up lost any other way shows as a hang.
#ifdef LOOMCAN_RING_STEPS
constexpr std::int64_t kLongestSleepNs = 3'600'000'000'000;
#else
constexpr std::int64_t kLongestSleepNs = 1'000'000'000;
#endif

bool sharedBell(std::uint32_t kind) { return kind == BOBN_BELL_ANY_CANIN || kind == BOBN_BELL_ANY_TAP; }

// The hub mutex guarding a ring bell (a port's CAN In or CAN Out bell), or kNoRingBell.
constexpr std::size_t kNoRingBell = SIZE_MAX;
// The port is masked but not range-checked here, so callers must first have had the same arguments
// accepted by bellOf. Port argument 0x103 selects port 3.
std::size_t ringBellMutex(std::uint32_t portArg, std::uint32_t kind) {
    if (kind != BOBN_BELL_CANIN && kind != BOBN_BELL_CANOUT) return kNoRingBell;
    return mutexIndex(kind == BOBN_BELL_CANIN ? PortMutex::CanIn : PortMutex::CanOut, portArg & 0xFFu);
}

// The order of the tests matters. The bells of all ports are answered before the port is looked
// at, so their port argument may be anything. Ready bells live in an array of their own and are
// picked out before the bound that guards the index into bells. On nullptr, refusal holds the code
// to return.
Bell* bellOf(EventTable& events, std::uint32_t portArg, std::uint32_t kind, std::uint32_t& refusal) {
    refusal = BOBN_OK;
    if (kind == BOBN_BELL_ANY_CANIN) return &events.anyCanIn;
    if (kind == BOBN_BELL_ANY_TAP) return &events.anyTap;
    std::size_t port = 0;
    if (!validPort(portArg, port)) {
        refusal = BOBN_ERR_PORT;
        return nullptr;
    }
    if (kind == BOBN_BELL_READY) return &events.readyBells[port];
    if (kind >= kBellKinds) {
        refusal = BOBN_ERR_BELL;
        return nullptr;
    }
    return &events.bells[port][kind];
}

std::atomic_ref<std::uint64_t> at64(std::uint64_t& v) { return std::atomic_ref<std::uint64_t>(v); }
std::atomic_ref<std::uint32_t> at32(std::uint32_t& v) { return std::atomic_ref<std::uint32_t>(v); }

}  // namespace

// One read-modify-write when nobody waits. With a waiter's mark the mark is cleared before
// the wake, so a waiter that arrives in between sleeps on a word that no longer matches
// (and returns at once) or is woken.
void ringBell(Bell& bell) {
    auto word = bellWord(bell);
    // Adding 2 leaves bit 0 alone, so the old value still tells whether somebody marked it. Word 7
    // is three rings plus the mark: it becomes 9 here and 8 once the mark is cleared.
    const std::uint32_t old = word.fetch_add(2, std::memory_order_seq_cst);
    if ((old & kBellWaiting) == 0) [[likely]]
        return;
    // Clearing after the wake instead could wipe the mark of a waiter that had just gone to sleep,
    // and later rings would pass it by.
    word.fetch_and(~kBellWaiting, std::memory_order_seq_cst);
    ::syscall(SYS_futex, &bell.word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

// The mark is masked out so that a waiter arriving or a mark being cleared does not look like a
// ring.
std::uint32_t bellSequence(Bell& bell) { return bellWord(bell).load(std::memory_order_seq_cst) & ~kBellWaiting; }

std::uint32_t armBell(Bell& bell) {
    // Marking does not change the sequence, so the returned value can go straight to waitBell as
    // seen. The next ring clears the mark, so a listener has to arm again before each new look at
    // the data.
    const std::uint32_t word = bellWord(bell).fetch_or(kBellWaiting, std::memory_order_seq_cst);
    // Pairs with the writer's barrier: what the waiter looks at next is not read before the
    // mark is visible (taps are read without a lock).
    std::atomic_thread_fence(std::memory_order_seq_cst);
    return word & ~kBellWaiting;
}

void wakeMarkedSleepers(Bell& bell) {
    ::syscall(SYS_futex, &bell.word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
    // The caller still holds the ring's lock, so no waiter can set its mark between the wake and
    // this store, and relaxed order is enough. A woken waiter that sleeps again marks itself anew.
    std::atomic_ref<std::uint32_t>(bell.sleepers).store(0, std::memory_order_relaxed);
}

// Each round looks at the word without the lock, looks again under it before marking, and sleeps
// only after releasing it so that ringers can get in. A wake-up by itself proves nothing; it just
// starts another round.
std::uint32_t waitRingBell(const Hub& hub, std::size_t mutexIndex, Bell& bell, std::uint32_t seen,
                           std::int64_t timeoutUs) {
    auto word = bellWord(bell);
    seen &= ~kBellWaiting;
    // INT64_MAX stands for no deadline. A time-out of 250 becomes 250'000 ns from now, and 0 makes
    // the call a poll: one look at the word, then a time-out.
    const std::int64_t deadline = timeoutUs < 0 ? INT64_MAX : monotonicNs() + timeoutUs * 1'000;
    for (;;) {
        // Tested before the deadline, so a ring that has already come wins over a time-out that
        // has run out.
        if ((word.load(std::memory_order_acquire) & ~kBellWaiting) != seen) return BOBN_OK;
        const std::int64_t left = deadline == INT64_MAX ? kLongestSleepNs : deadline - monotonicNs();
        if (left <= 0) return BOBN_WAIT_TIMED_OUT;
        // Limits both the wait for the lock and the sleep. The lock takes milliseconds, rounded
        // up: 250'000 ns gives 1 ms, where rounding down would give 0.
        const std::int64_t slice = left < kLongestSleepNs ? left : kLongestSleepNs;
        std::uint32_t now = 0;
        {
            // The wait for the lock counts against the time-out too.
            HubLock lock(hub, mutexIndex, static_cast<int>((slice + 999'999) / 1'000'000));
            // Not a failure: the next round checks the word and the deadline again, and a wait
            // without limit simply tries once more.
            if (lock.timedOut()) continue;
            if (!lock.held()) return BOBN_ERR_LOCK;
            // The lock already orders this read against the ringers. If taking it repaired the
            // ring after a dead owner, that advance shows here and counts as a ring.
            now = word.load(std::memory_order_relaxed);
            if ((now & ~kBellWaiting) != seen) return BOBN_OK;
            // A waiter that later times out does not take its mark back, since others may be
            // sleeping on the same bell. The next ring clears it at the price of one wake-up call.
            std::atomic_ref<std::uint32_t>(bell.sleepers).store(1, std::memory_order_relaxed);
            RING_STEP();
        }
        // The exact word read under the lock: any ring since changes it.
        futexWait(&bell.word, now, slice);
    }
}

// Works without a lock: the mark in bit 0 and the kernel's comparison of the word do what the
// ring's lock does in waitRingBell.
bool waitBell(Bell& bell, std::uint32_t seen, std::int64_t timeoutUs) {
    auto word = bellWord(bell);
    seen &= ~kBellWaiting;
    const std::int64_t deadline = timeoutUs < 0 ? INT64_MAX : monotonicNs() + timeoutUs * 1'000;
    for (;;) {
        std::uint32_t now = word.load(std::memory_order_seq_cst);
        if ((now & ~kBellWaiting) != seen) return true;
        const std::int64_t left = deadline == INT64_MAX ? kLongestSleepNs : deadline - monotonicNs();
        if (left <= 0) return false;
        // If another waiter has marked the word, that mark serves everybody. If the exchange
        // fails, a ring or another mark came in between, so the word is judged afresh. With seen 6
        // the word becomes 7 and the sleep expects 7; a ring makes it 9 and then 8, so a sleep
        // begun late returns at once.
        if ((now & kBellWaiting) == 0 &&
            !word.compare_exchange_strong(now, now | kBellWaiting, std::memory_order_seq_cst))
            continue;
        futexWait(&bell.word, seen | kBellWaiting, left < kLongestSleepNs ? left : kLongestSleepNs);
    }
}

void initialiseEventTable(EventTable* events, bool fresh) {
    // Another process may be holding a tap lock of an existing table, and initialising that lock
    // again would pull it from under its owner.
    if (!fresh) return;
    for (auto& tap : events->taps) platform::initRobustMutex(&tap.lock);
    events->layout = kEventTableLayout;
    // Stored last, so a table whose creator died halfway lacks the magic and attachLocked refuses
    // it.
    at32(events->magic).store(kEventTableMagic, std::memory_order_release);
}

}  // namespace loomcan::hub

using namespace loomcan::hub;

// Call it before looking at the data, or a ring between the look and this call goes unnoticed. For
// a bell of all ports it also leaves a mark, so the next write rings that bell even if the caller
// never waits.
BOBN_EXPORT uint32_t BOBN_BellSequence(uint32_t port, uint32_t bell, uint32_t* sequence) {
    if (sequence == nullptr) return BOBN_ERR_NULL_POINTER;
    EventTable* events = attachedEvents();
    if (events == nullptr) return BOBN_ERR_NO_HUB;
    uint32_t refusal = 0;
    Bell* b = bellOf(*events, port, bell, refusal);
    if (b == nullptr) return refusal;
    // The shared bells ring only for those who marked themselves (armBell).
    *sequence = sharedBell(bell) ? armBell(*b) : bellSequence(*b);
    return BOBN_OK;
}

// A negative time-out waits without limit and 0 only polls.
BOBN_EXPORT uint32_t BOBN_WaitBell(uint32_t port, uint32_t bell, uint32_t seen, int32_t timeoutUs) {
    const Hub* hub = attachedHub();
    if (hub == nullptr) return BOBN_ERR_NO_HUB;
    uint32_t refusal = 0;
    Bell* b = bellOf(*hub->events, port, bell, refusal);
    if (b == nullptr) return refusal;
    // Ring bells must take the locked path: their ringers look at sleepers and never at bit 0, so
    // a mark set by waitBell would go unseen.
    if (const std::size_t mutex = ringBellMutex(port, bell); mutex != kNoRingBell)
        return waitRingBell(*hub, mutex, *b, seen, timeoutUs);
    return waitBell(*b, seen, timeoutUs) ? BOBN_OK : BOBN_WAIT_TIMED_OUT;
}

BOBN_EXPORT uint32_t BOBN_RingBell(uint32_t port, uint32_t bell) {
    const Hub* hub = attachedHub();
    if (hub == nullptr) return BOBN_ERR_NO_HUB;
    uint32_t refusal = 0;
    Bell* b = bellOf(*hub->events, port, bell, refusal);
    if (b == nullptr) return refusal;
    // advanceRingBell is a plain load and store. Without the lock two ringers could both read 4
    // and both store 6, and one ring would vanish.
    if (const std::size_t mutex = ringBellMutex(port, bell); mutex != kNoRingBell) {
        HubLock lock(*hub, mutex);
        if (!lock.held()) return BOBN_ERR_LOCK;
        // Advance first, then look for sleepers, both under the lock: a waiter that takes the lock
        // afterwards finds the word changed and does not sleep.
        advanceRingBell(*b);
        wakeRingBellSleepers(*b);
        return BOBN_OK;
    }
    ringBell(*b);
    return BOBN_OK;
}

BOBN_EXPORT uint32_t BOBN_TapAppend(uint32_t port, uint32_t direction, const void* record, uint64_t hardwareTime) {
    // Without a sender the entry carries process 0 and tag 0, which readers take as unknown.
    return BOBN_TapAppendFrom(port, direction, record, hardwareTime, nullptr);
}

// The record must be at least as long as the slot's 23-byte record field, as that many bytes are
// copied whatever the message holds.
BOBN_EXPORT uint32_t BOBN_TapAppendFrom(uint32_t portArg, uint32_t direction, const void* record,
                                        uint64_t hardwareTime, const BOBN_Sender* sender) {
    std::size_t port = 0;
    if (!validPort(portArg, port)) return BOBN_ERR_PORT;
    if (direction > BOBN_TAP_SENT) return BOBN_ERR_BELL;
    if (record == nullptr) return BOBN_ERR_NULL_POINTER;
    EventTable* events = attachedEvents();
    if (events == nullptr) return BOBN_ERR_NO_HUB;
    TapJournal& tap = events->taps[port];
    // A writer killed while holding the lock left at most one slot marked 0 and the head
    // where it was: the next writer fills that slot again, so nothing needs repair.
    const auto outcome = loomcan::platform::lockRobust(&tap.lock);
    if (!loomcan::platform::holds(outcome)) return BOBN_ERR_LOCK;
    // The head changes only under this lock, so a relaxed read sees the latest value. Numbers
    // start at 1, which leaves 0 free to mean a slot being filled.
    const std::uint64_t sequence = at64(tap.head).load(std::memory_order_relaxed) + 1;
    // Entry 1 goes to slot 0, entry 1024 to slot 1023, and entry 1025 to slot 0 again, replacing
    // entry 1.
    TapSlot& slot = tap.slots[(sequence - 1) % kTapSlots];
    // The number is wiped before the contents change, and the fence keeps that order for readers.
    // Otherwise a reader could copy half-new contents and still find the old number on its second
    // look.
    at64(slot.sequence).store(0, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    slot.hardwareTime = hardwareTime;
    slot.direction = static_cast<std::uint8_t>(direction);
    std::memcpy(slot.record, record, sizeof slot.record);
    slot.senderPid = sender != nullptr ? sender->pid : 0;
    slot.senderTag = sender != nullptr ? sender->tag : 0;
    // The release store makes the contents visible before the number, and the head follows last,
    // so a reader that sees the new head also finds the slot complete.
    at64(slot.sequence).store(sequence, std::memory_order_release);
    at64(tap.head).store(sequence, std::memory_order_release);
    loomcan::platform::unlockRobust(&tap.lock);
    // Rung only after the head is stored, so a listener it wakes finds the entry, and after the
    // unlock, so the wake-up call does not hold up other writers.
    ringBell(events->bells[port][static_cast<std::size_t>(BellKind::Tap)]);
    // Listeners read the head without the lock: a full barrier between the head's store and
    // the look at the shared bell's mark (armBell has its twin).
    std::atomic_thread_fence(std::memory_order_seq_cst);
    ringBellIfWaited(events->anyTap);
    return BOBN_OK;
}

// A head of 0 means nothing was written yet. A listener that wants only new entries starts its
// cursor at head + 1.
BOBN_EXPORT uint32_t BOBN_TapHead(uint32_t portArg, uint64_t* head) {
    std::size_t port = 0;
    if (!validPort(portArg, port)) return BOBN_ERR_PORT;
    if (head == nullptr) return BOBN_ERR_NULL_POINTER;
    EventTable* events = attachedEvents();
    if (events == nullptr) return BOBN_ERR_NO_HUB;
    *head = at64(events->taps[port].head).load(std::memory_order_acquire);
    return BOBN_OK;
}

BOBN_EXPORT uint32_t BOBN_TapRead(uint32_t port, uint64_t* cursor, BOBN_TapEntry* entry, uint64_t* missed) {
    // BOBN_TapReadFrom refuses a null sender, so callers that do not want it get a throwaway.
    BOBN_Sender ignored{};
    return BOBN_TapReadFrom(port, cursor, entry, missed, &ignored);
}

// The cursor is the number of the next entry wanted and belongs to the caller, so readers do not
// disturb each other or the writer. The missed count covers this call alone and is valid with
// BOBN_TAP_EMPTY too, when the cursor may have moved past lost entries.
BOBN_EXPORT uint32_t BOBN_TapReadFrom(uint32_t portArg, uint64_t* cursor, BOBN_TapEntry* entry, uint64_t* missed,
                                      BOBN_Sender* sender) {
    std::size_t port = 0;
    if (!validPort(portArg, port)) return BOBN_ERR_PORT;
    if (cursor == nullptr || entry == nullptr || missed == nullptr || sender == nullptr) return BOBN_ERR_NULL_POINTER;
    EventTable* events = attachedEvents();
    if (events == nullptr) return BOBN_ERR_NO_HUB;
    TapJournal& tap = events->taps[port];
    *missed = 0;
    std::uint64_t want = *cursor == 0 ? 1 : *cursor;
    for (;;) {
        // Read again in each round, because writers may have moved on while an entry was being
        // skipped.
        const std::uint64_t head = at64(tap.head).load(std::memory_order_acquire);
        if (want > head) {
            *cursor = want;
            return BOBN_TAP_EMPTY;
        }
        // Entries older than the journal holds are gone.
        if (head - want >= kTapSlots) {
            // With head 3000 and cursor 1 the oldest entry still held is 1977, so 1976 are counted
            // as missed and reading goes on at 1977.
            const std::uint64_t oldest = head - kTapSlots + 1;
            *missed += oldest - want;
            want = oldest;
        }
        TapSlot& slot = tap.slots[(want - 1) % kTapSlots];
        // Any other number means the slot is being filled (0) or already holds a later entry, such
        // as want + 1024.
        if (at64(slot.sequence).load(std::memory_order_acquire) == want) {
            TapSlot copy;
            // The copy may be torn by a writer, so nothing from it reaches the caller until the
            // number is checked again. The acquire fence keeps the copy's reads ahead of that
            // second check.
            std::memcpy(&copy, &slot, sizeof copy);
            std::atomic_thread_fence(std::memory_order_acquire);
            if (at64(slot.sequence).load(std::memory_order_relaxed) == want) {
                entry->sequence = want;
                entry->hardwareTime = copy.hardwareTime;
                entry->direction = copy.direction;
                std::memcpy(entry->record, copy.record, sizeof entry->record);
                *sender = BOBN_Sender{copy.senderPid, copy.senderTag};
                *cursor = want + 1;
                return BOBN_OK;
            }
        }
        // Overwritten while we looked (or being overwritten): that entry is missed.
        ++*missed;
        ++want;
    }
}

BOBN_EXPORT uint32_t BOBN_AddPortCounts(uint32_t portArg, uint32_t hardwareLost, uint32_t busErrors) {
    std::size_t port = 0;
    if (!validPort(portArg, port)) return BOBN_ERR_PORT;
    EventTable* events = attachedEvents();
    if (events == nullptr) return BOBN_ERR_NO_HUB;
    PortCounters& c = events->counters[port];
    // Several processes may add at once, hence the atomic add. The counts order no other data, so
    // relaxed is enough, and a zero skips the write to the shared cache line.
    if (hardwareLost != 0) at64(c.hardwareLost).fetch_add(hardwareLost, std::memory_order_relaxed);
    if (busErrors != 0) at64(c.busErrors).fetch_add(busErrors, std::memory_order_relaxed);
    return BOBN_OK;
}

BOBN_EXPORT uint32_t BOBN_AddDroppedLines(uint32_t portArg, uint32_t lines) {
    std::size_t port = 0;
    if (!validPort(portArg, port)) return BOBN_ERR_PORT;
    EventTable* events = attachedEvents();
    if (events == nullptr) return BOBN_ERR_NO_HUB;
    if (lines != 0) at64(events->counters[port].linesDropped).fetch_add(lines, std::memory_order_relaxed);
    return BOBN_OK;
}

BOBN_EXPORT uint32_t BOBN_WriteBusLoad(uint32_t portArg, uint32_t percent) {
    std::size_t port = 0;
    if (!validPort(portArg, port)) return BOBN_ERR_PORT;
    EventTable* events = attachedEvents();
    if (events == nullptr) return BOBN_ERR_NO_HUB;
    PortCounters& c = events->counters[port];
    // Figures above 100 are stored as 100. The figure goes in before its stamp, so a reader that
    // sees the new stamp sees this figure or a later one.
    at32(c.busLoadPercent).store(percent > 100 ? 100 : percent, std::memory_order_relaxed);
    at32(c.busLoadStampMs).store(monotonicMs(), std::memory_order_release);
    return BOBN_OK;
}

BOBN_EXPORT uint32_t BOBN_ReadPortCounters(uint32_t portArg, BOBN_PortCounters* counters) {
    std::size_t port = 0;
    if (!validPort(portArg, port)) return BOBN_ERR_PORT;
    if (counters == nullptr) return BOBN_ERR_NULL_POINTER;
    EventTable* events = attachedEvents();
    if (events == nullptr) return BOBN_ERR_NO_HUB;
    PortCounters& c = events->counters[port];
    counters->canInOverwritten = at64(c.canInOverwritten).load(std::memory_order_relaxed);
    counters->hardwareLost = at64(c.hardwareLost).load(std::memory_order_relaxed);
    counters->busErrors = at64(c.busErrors).load(std::memory_order_relaxed);
    const std::uint32_t stamp = at32(c.busLoadStampMs).load(std::memory_order_acquire);
    // A stamp of 0 means no figure was ever written, and one older than 2000 ms reads as load 0.
    // The unsigned difference survives the clock's wrap: stamp 4'294'967'000 and now 500 give 796
    // ms, still fresh.
    const bool fresh = stamp != 0 && monotonicMs() - stamp <= 2000;
    counters->busLoadPercent = fresh ? at32(c.busLoadPercent).load(std::memory_order_relaxed) : 0;
    // Counted in 64 bits but reported as the low 32, so the reported figure starts again from 0
    // after 4'294'967'295.
    counters->linesDropped = static_cast<std::uint32_t>(at64(c.linesDropped).load(std::memory_order_relaxed));
    return BOBN_OK;
}

BOBN_EXPORT uint32_t BOBN_ReadPortReadiness(uint32_t portArg, BOBN_PortReadiness* readiness) {
    std::size_t port = 0;
    if (!validPort(portArg, port)) return BOBN_ERR_PORT;
    if (readiness == nullptr) return BOBN_ERR_NULL_POINTER;
    EventTable* events = attachedEvents();
    if (events == nullptr) return BOBN_ERR_NO_HUB;
    PortReadiness& r = events->readiness[port];
    // These are separate loads, not one snapshot, so a change may fall between them. Callers that
    // wait for a state should take the ready bell's sequence first and read again after each ring.
    readiness->settingSerial = at32(r.settingSerial).load(std::memory_order_seq_cst);
    readiness->configuredSerial = at32(r.configuredSerial).load(std::memory_order_acquire);
    readiness->phase = at32(r.phase).load(std::memory_order_acquire);
    readiness->readinessReported = at32(events->readinessReported).load(std::memory_order_acquire);
    return BOBN_OK;
}

BOBN_EXPORT uint32_t BOBN_WritePortReadiness(uint32_t portArg, uint32_t phase, uint32_t configuredSerial) {
    std::size_t port = 0;
    if (!validPort(portArg, port)) return BOBN_ERR_PORT;
    if (phase > BOBN_PHASE_WORKING) return BOBN_ERR_BELL;
    EventTable* events = attachedEvents();
    if (events == nullptr) return BOBN_ERR_NO_HUB;
    PortReadiness& r = events->readiness[port];
    // Both values are stored before the ring, so whoever the bell wakes reads the new state.
    at32(r.configuredSerial).store(configuredSerial, std::memory_order_release);
    at32(r.phase).store(phase, std::memory_order_release);
    ringBell(events->readyBells[port]);
    return BOBN_OK;
}

BOBN_EXPORT uint32_t BOBN_ReportReadiness(uint32_t reported) {
    EventTable* events = attachedEvents();
    if (events == nullptr) return BOBN_ERR_NO_HUB;
    at32(events->readinessReported).store(reported != 0 ? 1 : 0, std::memory_order_release);
    // The flag holds for all ports, but a listener sleeps on its own port's ready bell, so each of
    // them has to ring.
    for (auto& bell : events->readyBells) ringBell(bell);
    return BOBN_OK;
}
