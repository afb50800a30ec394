// Doorbells, waiting exports, taps and counters, across threads and processes.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "loomcan/loomcan.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using loomcan::testing::runInChild;
using loomcan::testing::startChild;
using loomcan::testing::waitChild;

// The engine's side of a received frame: the record into CAN In, then the tap entry.
void workerReceives(uint32_t port, uint32_t n) {
    uint8_t record[32] = {};
    record[8] = 0;
    std::memcpy(record + 9, &n, 4);
    record[14] = 4;
    std::memcpy(record + 15, &n, 4);
    BOBN_WriteCAN_In(port, 32, record);
    BOBN_TapAppend(port, BOBN_TAP_RECEIVED, record, 1000 + n);
}

class Events : public ::testing::Test {
protected:
    void SetUp() override {
        for (uint32_t p : {kPort, kOther}) BOBN_ClearCAN_In(p);
    }
    static constexpr uint32_t kPort = 7;
    static constexpr uint32_t kOther = 8;
};

TEST_F(Events, WaitReceiveTimesOutThenWakesOnAWrite) {
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(LoomCAN_WaitReceive(kPort, 50), BOBN_CANIN_EMPTY);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 45ms);

    std::thread writer([] {
        std::this_thread::sleep_for(30ms);
        workerReceives(kPort, 1);
    });
    const auto t1 = std::chrono::steady_clock::now();
    EXPECT_EQ(LoomCAN_WaitReceive(kPort, 5000), BOBN_OK);
    EXPECT_LT(std::chrono::steady_clock::now() - t1, 2s);
    writer.join();
    // Records already waiting: no sleep at all.
    EXPECT_EQ(LoomCAN_WaitReceive(kPort, 0), BOBN_OK);

    const uint32_t ports[] = {kOther, kPort};
    uint32_t ready = 99;
    EXPECT_EQ(LoomCAN_WaitReceiveAny(ports, 2, 0, &ready), BOBN_OK);
    EXPECT_EQ(ready, kPort);
    BOBN_ClearCAN_In(kPort);
    EXPECT_EQ(LoomCAN_WaitReceiveAny(ports, 2, 20, &ready), BOBN_CANIN_EMPTY);
}

// A waiter in another process is woken by a write; one killed while it slept leaves
// nothing behind that stops the next waiter from waking or costs more than a wake-up call.
TEST_F(Events, DoorbellWakesAcrossProcessesAfterAKilledWaiter) {
    const pid_t victim = startChild([] { LoomCAN_WaitReceive(kPort, -1); });
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(::kill(victim, SIGKILL), 0);
    EXPECT_NE(waitChild(victim, 5s), 0);

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        BOBN_ClearCAN_In(kPort);
        const pid_t waiter = startChild([] { _exit(LoomCAN_WaitReceive(kPort, 10'000) == BOBN_OK ? 0 : 3); });
        std::this_thread::sleep_for(50ms);
        const auto t0 = std::chrono::steady_clock::now();
        workerReceives(kPort, 1);
        EXPECT_EQ(waitChild(waiter, 5s), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    }
}

// The bell of all CAN In rings rings only for waiters that marked it. A waiter on several
// ports wakes for a write to any of them, whether the write comes before, during or after
// its look at the rings, and one killed while it slept leaves no mark that stops the next.
// A lost wake-up would show as a wait of a whole one-second slice.
TEST_F(Events, WaitReceiveAnyWakesForEveryWriteToAnyOfItsPorts) {
    const pid_t victim = startChild([] {
        const uint32_t ports[] = {kPort, kOther};
        uint32_t ready = 0;
        LoomCAN_WaitReceiveAny(ports, 2, -1, &ready);
    });
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(::kill(victim, SIGKILL), 0);
    EXPECT_NE(waitChild(victim, 5s), 0);

    constexpr uint32_t kRounds = 300;
    std::atomic<uint32_t> taken{0};
    std::atomic<bool> failed{false};
    std::chrono::steady_clock::duration longest{};
    std::thread waiter([&] {
        const uint32_t ports[] = {kPort, kOther};
        for (uint32_t round = 1; round <= kRounds && !failed; ++round) {
            uint32_t ready = 99;
            const auto t0 = std::chrono::steady_clock::now();
            if (LoomCAN_WaitReceiveAny(ports, 2, 5000, &ready) != BOBN_OK) {
                failed = true;
                break;
            }
            longest = std::max(longest, std::chrono::steady_clock::now() - t0);
            uint32_t id = 0;
            uint8_t mode = 0, rtr = 0, length = 0, data[8];
            uint64_t stamp = 0;
            if (ready != (round % 2 == 0 ? kPort : kOther) ||
                LoomCAN_Receive(ready, &id, &mode, &rtr, &length, data, &stamp) != BOBN_OK || id != round) {
                failed = true;
                break;
            }
            taken = round;
        }
    });
    for (uint32_t round = 1; round <= kRounds && !failed; ++round) {
        // Vary the moment of the write against the waiter's mark and look.
        if (round % 3 != 0) std::this_thread::sleep_for(std::chrono::microseconds((round * 37) % 400));
        workerReceives(round % 2 == 0 ? kPort : kOther, round);
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (taken.load() != round && !failed && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
    }
    waiter.join();
    EXPECT_FALSE(failed);
    EXPECT_EQ(taken.load(), kRounds);
    EXPECT_LT(longest, 800ms) << "a wake-up was lost and the waiter slept a whole slice";
}

// The bells of all ports ring only for marked waiters: reading the sequence marks the
// caller, so a write that lands between its look at the rings and its sleep (here: made by
// the waiter itself) still ends the sleep at once, round after round.
TEST_F(Events, ASharedBellRingsForAWriteBetweenTheLookAndTheSleep) {
    const struct {
        const char* name;
        uint32_t bell;
        void (*write)(uint32_t port, uint32_t n);
    } cases[] = {
        {"any CAN In", BOBN_BELL_ANY_CANIN,
         [](uint32_t port, uint32_t n) {
             uint8_t record[32] = {};
             std::memcpy(record + 9, &n, 4);
             BOBN_WriteCAN_In(port, 32, record);
         }},
        {"any tap", BOBN_BELL_ANY_TAP,
         [](uint32_t port, uint32_t n) {
             uint8_t record[23] = {};
             std::memcpy(record + 9, &n, 4);
             BOBN_TapAppend(port, BOBN_TAP_RECEIVED, record, n);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (uint32_t round = 0; round < 3; ++round) {
            SCOPED_TRACE(round);
            uint32_t seen = 0;
            ASSERT_EQ(BOBN_BellSequence(0, c.bell, &seen), BOBN_OK);
            c.write(round % 2 == 0 ? kPort : kOther, round);
            EXPECT_EQ(BOBN_WaitBell(0, c.bell, seen, 200'000), BOBN_OK);
        }
    }
}

TEST_F(Events, ReceiveFdIsReadableWhileRecordsWait) {
    const int fd = LoomCAN_ReceiveFd(kPort);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(LoomCAN_ReceiveFd(kPort), fd);
    auto readable = [fd](int ms) {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, ms) == 1;
    };
    uint32_t id = 0;
    uint8_t mode = 0, rtr = 0, length = 0, data[8];
    uint64_t stamp = 0;
    LoomCAN_Receive(kPort, &id, &mode, &rtr, &length, data, &stamp);  // quiets it
    EXPECT_FALSE(readable(20));
    workerReceives(kPort, 5);
    EXPECT_TRUE(readable(2000));
    EXPECT_EQ(LoomCAN_Receive(kPort, &id, &mode, &rtr, &length, data, &stamp), BOBN_OK);
    EXPECT_EQ(LoomCAN_Receive(kPort, &id, &mode, &rtr, &length, data, &stamp), BOBN_CANIN_EMPTY);
    EXPECT_FALSE(readable(20));
}

// A send that never overwrites: refused without an engine, waits while the ring is full and
// stores as soon as the engine takes a record.
TEST_F(Events, SendWaitWaitsForRoomAndNeedsAnEngine) {
    const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    BOBN_ClearCAN_Out(kPort);
    ASSERT_EQ(BOBN_WriteStatus(LOOMCAN_ENGINE_STOPPED), BOBN_OK);
    EXPECT_EQ(LoomCAN_SendWait(kPort, 0x10, 0, 0, 8, data, 0), LOOMCAN_ENGINE_NOT_RUNNING);
    ASSERT_EQ(BOBN_WriteStatus(LOOMCAN_ENGINE_READY), BOBN_OK);
    for (uint32_t i = 0; i < BOBN_RING_SLOTS; ++i) ASSERT_EQ(LoomCAN_SendWait(kPort, i, 0, 0, 8, data, 0), BOBN_OK);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(LoomCAN_SendWait(kPort, 0x7FF, 0, 0, 8, data, 30), BOBN_WAIT_TIMED_OUT);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 25ms);
    std::thread engine([this] {
        std::this_thread::sleep_for(30ms);
        uint8_t record[32];
        BOBN_ReadCAN_Out(kPort, sizeof record, record);
    });
    EXPECT_EQ(LoomCAN_SendWait(kPort, 0x7FF, 0, 0, 8, data, 5000), BOBN_OK);
    engine.join();
    // Nothing was overwritten: the oldest waiting record is the second one sent.
    uint8_t record[32];
    ASSERT_EQ(BOBN_ReadCAN_Out(kPort, sizeof record, record), BOBN_OK);
    uint32_t id = 0;
    std::memcpy(&id, record + 9, 4);
    EXPECT_EQ(id, 1u);
    BOBN_ClearCAN_Out(kPort);
    BOBN_WriteStatus(LOOMCAN_ENGINE_STOPPED);
}

// Senders in three processes wait for room in one full ring while the engine takes records
// one by one: every record arrives once, each sender's in its order, none overwritten.
TEST_F(Events, SendersWaitingForRoomNeverOverwriteEachOther) {
    constexpr uint32_t kSenders = 4, kEach = 3000;
    const uint8_t data[1] = {0};
    BOBN_ClearCAN_Out(kPort);
    ASSERT_EQ(BOBN_WriteStatus(LOOMCAN_ENGINE_READY), BOBN_OK);
    for (uint32_t i = 0; i < BOBN_RING_SLOTS; ++i) ASSERT_EQ(LoomCAN_SendWait(kPort, 0x1FFFFFFF, 1, 0, 1, data, 0), 0u);
    std::vector<pid_t> running;
    for (uint32_t s = 0; s < kSenders; ++s)
        running.push_back(startChild([s, &data] {
            for (uint32_t i = 0; i < kEach; ++i)
                if (LoomCAN_SendWait(kPort, (s + 1) << 16 | i, 1, 0, 1, data, 20000) != BOBN_OK) ::_exit(1);
            ::_exit(0);
        }));
    std::vector<uint32_t> next(kSenders, 0);
    uint32_t prefilled = 0, wrong = 0, failedSenders = 0;
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    // Takes records until the ring is empty with every sender gone.
    while (std::chrono::steady_clock::now() < deadline) {
        uint8_t record[32];
        if (BOBN_ReadCAN_Out(kPort, sizeof record, record) != BOBN_OK) {
            std::erase_if(running, [&](pid_t pid) {
                int status = 0;
                if (::waitpid(pid, &status, WNOHANG) != pid) return false;
                if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failedSenders;
                return true;
            });
            if (running.empty() && BOBN_ReadCAN_Out(kPort, sizeof record, record) != BOBN_OK) break;
            std::this_thread::yield();
            continue;
        }
        uint32_t id = 0;
        std::memcpy(&id, record + 9, 4);
        if (id == 0x1FFFFFFF) {
            ++prefilled;
            continue;
        }
        const uint32_t s = (id >> 16) - 1;
        if (s >= kSenders || (id & 0xFFFF) != next[s]) ++wrong;
        else ++next[s];
    }
    for (pid_t pid : running) waitChild(pid, 1s);
    EXPECT_TRUE(running.empty()) << "senders still running at the deadline";
    EXPECT_EQ(failedSenders, 0u);
    EXPECT_EQ(prefilled, static_cast<uint32_t>(BOBN_RING_SLOTS));
    EXPECT_EQ(wrong, 0u);
    for (uint32_t s = 0; s < kSenders; ++s) EXPECT_EQ(next[s], kEach) << "sender " << s;
    BOBN_WriteStatus(LOOMCAN_ENGINE_STOPPED);
}

// Many at once: records in order, at most the capacity per call; the descriptor stays
// readable until a call finds the ring empty.
TEST_F(Events, ReceiveManyTakesInOrderAndQuietsTheDescriptorOnlyWhenEmpty) {
    const int fd = LoomCAN_ReceiveFd(kPort);
    ASSERT_GE(fd, 0);
    auto readable = [fd](int ms) {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, ms) == 1;
    };
    LoomCAN_Message m[4];
    uint32_t count = 99;
    EXPECT_EQ(LoomCAN_ReceiveMany(kPort, m, 4, &count), BOBN_CANIN_EMPTY);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(LoomCAN_ReceiveMany(kPort, nullptr, 4, &count), BOBN_ERR_NULL_POINTER);
    for (uint32_t i = 0; i < 6; ++i) workerReceives(kPort, i);
    ASSERT_TRUE(readable(2000));
    std::vector<uint32_t> ids;
    EXPECT_EQ(LoomCAN_ReceiveMany(kPort, m, 4, &count), BOBN_OK);
    ASSERT_EQ(count, 4u);
    for (uint32_t i = 0; i < count; ++i) ids.push_back(m[i].identifier);
    EXPECT_EQ(LoomCAN_ReceiveMany(kPort, m, 4, &count), BOBN_OK);
    ASSERT_EQ(count, 2u);
    for (uint32_t i = 0; i < count; ++i) ids.push_back(m[i].identifier);
    EXPECT_TRUE(readable(0)) << "quieted by a call that took records";
    EXPECT_EQ(LoomCAN_ReceiveMany(kPort, m, 4, &count), BOBN_CANIN_EMPTY);
    EXPECT_FALSE(readable(20));
    std::vector<uint32_t> want;
    for (uint32_t i = 0; i < 6; ++i) want.push_back(i);
    EXPECT_EQ(ids, want);
}

// Two listeners and an application that takes the frames from the ring each see every
// frame exactly once, in order.
TEST_F(Events, TwoListenersAndAConsumerEachSeeEveryFrameOnce) {
    constexpr uint32_t kFrames = 600;
    LoomCAN_TapCursor taps[2];
    for (auto& t : taps) ASSERT_EQ(LoomCAN_TapOpen(kPort, &t), BOBN_OK);
    std::vector<uint32_t> seen[3];
    std::vector<std::thread> readers;
    for (int i = 0; i < 2; ++i)
        readers.emplace_back([&, i] {
            LoomCAN_TapFrame f;
            while (seen[i].size() < kFrames && LoomCAN_TapRead(&taps[i], 2000, &f) == BOBN_OK) {
                EXPECT_EQ(f.missed, 0u);
                EXPECT_EQ(f.direction, BOBN_TAP_RECEIVED);
                seen[i].push_back(f.identifier);
            }
        });
    readers.emplace_back([&] {
        while (seen[2].size() < kFrames && LoomCAN_WaitReceive(kPort, 2000) == BOBN_OK) {
            uint32_t id = 0;
            uint8_t mode = 0, rtr = 0, length = 0, data[8];
            uint64_t stamp = 0;
            while (LoomCAN_Receive(kPort, &id, &mode, &rtr, &length, data, &stamp) == BOBN_OK) seen[2].push_back(id);
        }
    });
    for (uint32_t n = 1; n <= kFrames; ++n) {
        workerReceives(kPort, n);
        if (n % 50 == 0) std::this_thread::sleep_for(1ms);
    }
    for (auto& r : readers) r.join();
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(seen[i].size(), kFrames);
        for (uint32_t n = 1; n <= kFrames; ++n) ASSERT_EQ(seen[i][n - 1], n);
    }
}

TEST_F(Events, AListenerThatFallsBehindLearnsExactlyHowManyItMissed) {
    LoomCAN_TapCursor tap;
    ASSERT_EQ(LoomCAN_TapOpen(kPort, &tap), BOBN_OK);
    const uint32_t kWritten = BOBN_TAP_ENTRIES + 300;
    for (uint32_t n = 1; n <= kWritten; ++n) workerReceives(kPort, n);
    LoomCAN_TapFrame f;
    ASSERT_EQ(LoomCAN_TapRead(&tap, 0, &f), BOBN_OK);
    EXPECT_EQ(f.missed, 300u);
    EXPECT_EQ(f.identifier, 301u);
    EXPECT_EQ(f.timestamp, 1301u);
    uint32_t rest = 1;
    while (LoomCAN_TapRead(&tap, 0, &f) == BOBN_OK) {
        EXPECT_EQ(f.missed, 0u);
        ++rest;
    }
    EXPECT_EQ(rest, BOBN_TAP_ENTRIES);
    EXPECT_EQ(tap.missedTotal, 300u);
    EXPECT_EQ(LoomCAN_TapRead(&tap, 10, &f), BOBN_CANIN_EMPTY);
}

// A writer killed in the middle of an entry leaves nothing a listener could take for a
// whole entry: the listener gets the entries around it, and the next writer carries on.
TEST_F(Events, AWriterKilledMidEntryLeavesNoTornEntry) {
    LoomCAN_TapCursor tap;
    ASSERT_EQ(LoomCAN_TapOpen(kPort, &tap), BOBN_OK);
    workerReceives(kPort, 1);
    for (int i = 0; i < 20; ++i) {
        const pid_t writer = startChild([] {
            for (uint32_t n = 0;; ++n) workerReceives(kPort, 1000 + n);
        });
        std::this_thread::sleep_for(std::chrono::microseconds(300 + 97 * i));
        ::kill(writer, SIGKILL);
        waitChild(writer, 5s);
    }
    workerReceives(kPort, 2);
    LoomCAN_TapFrame f;
    uint32_t last = 0;
    while (LoomCAN_TapRead(&tap, 0, &f) == BOBN_OK) {
        uint32_t dataValue = 0;
        std::memcpy(&dataValue, f.data, 4);
        ASSERT_EQ(dataValue, f.identifier) << "a torn entry";
        last = f.identifier;
    }
    EXPECT_EQ(last, 2u);
}

TEST_F(Events, CountersCountRingOverwritesAndWhatWorkersReport) {
    BOBN_PortCounters before{}, after{};
    ASSERT_EQ(LoomCAN_PortCounters(kOther, &before), BOBN_OK);
    for (uint32_t n = 0; n < BOBN_RING_SLOTS + 25; ++n) workerReceives(kOther, n);
    BOBN_AddPortCounts(kOther, 3, 2);
    BOBN_AddDroppedLines(kOther, 4);
    BOBN_WriteBusLoad(kOther, 42);
    ASSERT_EQ(LoomCAN_PortCounters(kOther, &after), BOBN_OK);
    EXPECT_EQ(after.canInOverwritten - before.canInOverwritten, 25u);
    EXPECT_EQ(after.hardwareLost - before.hardwareLost, 3u);
    EXPECT_EQ(after.busErrors - before.busErrors, 2u);
    EXPECT_EQ(after.linesDropped - before.linesDropped, 4u);
    EXPECT_EQ(after.busLoadPercent, 42u);
    EXPECT_EQ(BOBN_AddDroppedLines(BOBN_PORT_COUNT, 1), BOBN_ERR_PORT);
}


// The worker's side of sending: every record leaves CAN Out with its sender, and goes onto
// the tap with it.
void workerSendsAll(uint32_t port) {
    uint8_t record[32];
    BOBN_Sender sender{};
    while (BOBN_ReadCAN_OutSender(port, sizeof record, record, &sender) == BOBN_OK)
        BOBN_TapAppendFrom(port, BOBN_TAP_SENT, record, 1, &sender);
}

// Senders: each frame on the tap names the process and tag that stored it, whichever call
// stored it and whichever process, also across a full ring's overwrite.
TEST_F(Events, TapEntriesNameTheSenderOfEachFrame) {
    ASSERT_EQ(BOBN_WriteStatus(LOOMCAN_ENGINE_READY), BOBN_OK);
    BOBN_ClearCAN_Out(kPort);
    LoomCAN_TapCursor tap;
    ASSERT_EQ(LoomCAN_TapOpen(kPort, &tap), BOBN_OK);
    const uint8_t data[1] = {9};
    ASSERT_EQ(LoomCAN_SendWaitAs(kPort, 7, 0x101, 0, 0, 1, data, 0), BOBN_OK);
    ASSERT_EQ(LoomCAN_Send(kPort, 0x102, 0, 0, 1, data), BOBN_OK);
    ASSERT_EQ(runInChild([&] { return static_cast<int>(LoomCAN_SendWaitAs(kPort, 7, 0x103, 0, 0, 1, data, 0)); }), 0);
    workerReceives(kPort, 0x104);
    workerSendsAll(kPort);
    std::array<LoomCAN_TapFrame, 8> frames{};
    std::array<BOBN_Sender, 8> senders{};
    uint32_t n = 0;
    ASSERT_EQ(LoomCAN_TapReadMany(&tap, 1000, frames.data(), senders.data(), frames.size(), &n), BOBN_OK);
    ASSERT_EQ(n, 4u);
    const auto me = static_cast<uint32_t>(::getpid());
    struct Expected {
        uint32_t id, direction, tag;
        bool mine;
    };
    const Expected expected[] = {{0x104, BOBN_TAP_RECEIVED, 0, false},
                                 {0x101, BOBN_TAP_SENT, 7, true},
                                 {0x102, BOBN_TAP_SENT, 0, true},
                                 {0x103, BOBN_TAP_SENT, 7, false}};
    for (uint32_t i = 0; i < n; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(frames[i].identifier, expected[i].id);
        EXPECT_EQ(frames[i].direction, expected[i].direction);
        EXPECT_EQ(senders[i].tag, expected[i].tag);
        if (expected[i].direction == BOBN_TAP_RECEIVED) EXPECT_EQ(senders[i].pid, 0u);
        else EXPECT_EQ(senders[i].pid == me, expected[i].mine) << senders[i].pid;
    }
    // Nothing more, and a read that waits for nothing returns at once.
    EXPECT_EQ(LoomCAN_TapReadMany(&tap, 0, frames.data(), nullptr, frames.size(), &n), BOBN_CANIN_EMPTY);
    EXPECT_EQ(n, 0u);
    BOBN_WriteStatus(LOOMCAN_ENGINE_STOPPED);
}

// Readiness: a port is configuring from a setting write until the worker reports working
// with that setting's serial; the same setting again needs the worker's word too, and a
// port nobody has open is closed whatever the worker last said.
TEST_F(Events, APortIsReadyOnlyOnceItsWorkerRunsWithTheNewestSetting) {
    ASSERT_EQ(BOBN_WriteStatus(LOOMCAN_ENGINE_READY), BOBN_OK);
    ASSERT_EQ(BOBN_ReportReadiness(1), BOBN_OK);
    auto state = [&] {
        uint32_t s = 99;
        EXPECT_EQ(LoomCAN_PortState(kPort, &s), BOBN_OK);
        return s;
    };
    auto serial = [&] {
        BOBN_PortReadiness r{};
        BOBN_ReadPortReadiness(kPort, &r);
        return r.settingSerial;
    };
    BOBN_ClearLoomCANSetting(kPort);
    EXPECT_EQ(state(), LOOMCAN_PORT_CLOSED);
    EXPECT_EQ(LoomCAN_WaitPortReady(kPort, 0), BOBN_NO_SETTING);
    ASSERT_EQ(LoomCAN_OpenCAN(kPort, 6), BOBN_OK);
    BOBN_WritePortReadiness(kPort, BOBN_PHASE_WORKING, serial() - 1);  // still the old setting
    EXPECT_EQ(state(), LOOMCAN_PORT_CONFIGURING);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(LoomCAN_WaitPortReady(kPort, 30), BOBN_WAIT_TIMED_OUT);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 25ms);
    std::thread worker([&] {
        const uint32_t s = serial();
        BOBN_WritePortReadiness(kPort, BOBN_PHASE_CONFIGURING, s - 1);
        std::this_thread::sleep_for(30ms);
        BOBN_WritePortReadiness(kPort, BOBN_PHASE_WORKING, s);
    });
    EXPECT_EQ(LoomCAN_WaitPortReady(kPort, 5000), BOBN_OK);
    worker.join();
    EXPECT_EQ(state(), LOOMCAN_PORT_READY);
    ASSERT_EQ(LoomCAN_OpenCAN(kPort, 6), BOBN_OK);  // the same again: the worker must say so
    EXPECT_EQ(state(), LOOMCAN_PORT_CONFIGURING);
    BOBN_WritePortReadiness(kPort, BOBN_PHASE_WORKING, serial());
    EXPECT_EQ(state(), LOOMCAN_PORT_READY);
    // An engine that does not report readiness: nothing to wait for.
    BOBN_ReportReadiness(0);
    ASSERT_EQ(LoomCAN_OpenCAN(kPort, 5), BOBN_OK);
    EXPECT_EQ(state(), LOOMCAN_PORT_UNREPORTED);
    EXPECT_EQ(LoomCAN_WaitPortReady(kPort, 0), BOBN_OK);
    BOBN_WriteStatus(LOOMCAN_ENGINE_STOPPED);
    EXPECT_EQ(LoomCAN_WaitPortReady(kPort, 0), LOOMCAN_ENGINE_NOT_RUNNING);
    BOBN_ClearLoomCANSetting(kPort);
}

}  // namespace
