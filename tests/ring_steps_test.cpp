// A ring holder killed at any instruction: a process runs one operation and kills itself at
// its k-th stop point (between two stores, or half way through a record copy), for every k.
// The next holder must find the operation done or not done (a full ring may have dropped
// its oldest record on the way), every record whole, and the records in order. And the
// rings' doorbells across processes: no wake-up lost, none left undone by a killed holder.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "loomcan/bobbin.h"
#include "loomcan/bobbin_events.h"
#include "loomcan/loomcan.h"
#include "ring_record.h"
#include "test_support.h"

namespace {

using namespace loomcan::testing;

constexpr std::uint32_t kPort = 9;
constexpr std::uint16_t kNew = 5000;

std::vector<std::uint16_t> range(std::uint16_t first, std::uint16_t last) {
    std::vector<std::uint16_t> v;
    for (std::uint32_t s = first; s <= last; ++s) v.push_back(static_cast<std::uint16_t>(s));
    return v;
}

std::vector<std::uint16_t> plus(std::vector<std::uint16_t> v, std::uint16_t seq) {
    v.push_back(seq);
    return v;
}

// Empties the ring and fills it with records 1..count, starting at slot 7 so that the
// indices wrap.
void prepare(bool out, std::uint16_t count) {
    std::uint8_t record[kRingRecordBytes];
    auto write = out ? BOBN_WriteCAN_Out : BOBN_WriteCAN_In;
    auto read = out ? BOBN_ReadCAN_Out : BOBN_ReadCAN_In;
    ASSERT_EQ((out ? BOBN_ClearCAN_Out : BOBN_ClearCAN_In)(kPort), BOBN_OK);
    for (std::uint16_t s = 0; s < 7; ++s) {
        fillRingRecord(record, 9999);
        write(kPort, sizeof record, record);
        read(kPort, sizeof record, record);
    }
    for (std::uint16_t s = 1; s <= count; ++s) {
        fillRingRecord(record, s);
        ASSERT_EQ(write(kPort, sizeof record, record), BOBN_OK);
    }
}

// Everything the ring holds, oldest first; a torn record reads as 0xFFFF.
std::vector<std::uint16_t> drain(bool out) {
    std::uint16_t count = 0;
    EXPECT_EQ((out ? BOBN_GetCAN_Out_TotalCount : BOBN_GetCAN_In_TotalCount)(kPort, &count), BOBN_OK);
    std::vector<std::uint16_t> seqs;
    std::uint8_t record[kRingRecordBytes];
    while ((out ? BOBN_ReadCAN_Out : BOBN_ReadCAN_In)(kPort, sizeof record, record) == BOBN_OK && seqs.size() <= 1000)
        seqs.push_back(wholeRingRecord(record).value_or(0xFFFF));
    EXPECT_EQ(seqs.size(), count) << "the count does not match the records held";
    return seqs;
}

TEST(RingSteps, AHolderKilledAtAnyStepLeavesEveryRecordWholeAndInOrder) {
    struct Case {
        const char* name;
        const char* op;
        bool out;
        std::uint16_t prefill;
        std::vector<std::vector<std::uint16_t>> allowed;  // what the ring may hold afterwards
        std::vector<std::uint16_t> lastCanOut;            // what the last CAN Out record may be
    };
    const Case cases[] = {
        {"append", "write-in", false, 5, {range(1, 5), plus(range(1, 5), kNew)}, {}},
        {"append to a full ring", "write-in", false, 1000,
         {range(1, 1000), range(2, 1000), plus(range(2, 1000), kNew)}, {}},
        {"read", "read-in", false, 5, {range(1, 5), range(2, 5)}, {}},
        {"clear", "clear-in", false, 5, {range(1, 5), {}}, {}},
        {"append CAN Out", "write-out", true, 5, {range(1, 5), plus(range(1, 5), kNew)}, {5, kNew}},
        {"append to a full CAN Out ring", "write-out", true, 1000,
         {range(1, 1000), range(2, 1000), plus(range(2, 1000), kNew)}, {1000}},
    };
    const std::string peer = programDirectory() + "/ring_step_peer";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool finished = false;
        for (int step = 1; step < 20 && !finished; ++step) {
            SCOPED_TRACE("killed at step " + std::to_string(step));
            prepare(c.out, c.prefill);
            const int status = runProgram(peer, {c.op, std::to_string(kPort), std::to_string(kNew)},
                                          {{"LOOMCAN_KILL_AT_STEP", std::to_string(step)}});
            finished = status == 0;
            std::uint8_t last[kRingRecordBytes];
            ASSERT_EQ(BOBN_LastCAN_Out(kPort, sizeof last, last), BOBN_OK);
            const auto seqs = drain(c.out);
            bool allowed = false;
            for (const auto& a : c.allowed) allowed = allowed || seqs == a;
            EXPECT_TRUE(allowed) << seqs.size() << " records, first " << (seqs.empty() ? 0 : seqs.front())
                                 << ", last " << (seqs.empty() ? 0 : seqs.back());
            if (!c.lastCanOut.empty()) {
                const auto seq = wholeRingRecord(last);
                ASSERT_TRUE(seq.has_value()) << "the last CAN Out record is torn";
                EXPECT_NE(std::find(c.lastCanOut.begin(), c.lastCanOut.end(), *seq), c.lastCanOut.end()) << *seq;
            }
            if (::testing::Test::HasFailure()) return;
        }
        EXPECT_TRUE(finished) << "the operation never finished";
    }
}

// A writer killed after it stored a record in CAN In but before it rang the bell: nobody
// is told, yet a receive descriptor of the port becomes readable within its one-second
// slice all the same (a waiter's own slice finds the record too).
TEST(RingSteps, AReceiveDescriptorSeesARecordWhoseWriterDiedBeforeTheBell) {
    const std::string peer = programDirectory() + "/ring_step_peer";
    const int fd = LoomCAN_ReceiveFd(kPort);
    ASSERT_GE(fd, 0);
    bool stored = false;
    for (int step = 1; step < 20 && !stored; ++step) {
        prepare(false, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the descriptor's thread has seen those writes
        std::uint32_t id = 0;
        std::uint8_t mode = 0, rtr = 0, length = 0, data[8] = {};
        std::uint64_t stamp = 0;
        ASSERT_EQ(LoomCAN_Receive(kPort, &id, &mode, &rtr, &length, data, &stamp), BOBN_CANIN_EMPTY);  // quiets it
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 0), 0);
        const int status = runProgram(peer, {"write-in", std::to_string(kPort), std::to_string(kNew)},
                                      {{"LOOMCAN_KILL_AT_STEP", std::to_string(step)}});
        ASSERT_NE(status, 0) << "the write finished without a stop between storing and ringing";
        std::uint16_t count = 0;
        ASSERT_EQ(BOBN_GetCAN_In_TotalCount(kPort, &count), BOBN_OK);
        stored = count == 1;
        if (!stored) continue;
        SCOPED_TRACE("killed at step " + std::to_string(step));
        EXPECT_EQ(::poll(&p, 1, 5000), 1) << "the descriptor stayed quiet";
        EXPECT_EQ(LoomCAN_WaitReceive(kPort, 5000), BOBN_OK);
        EXPECT_EQ(drain(false), std::vector<std::uint16_t>{kNew});
    }
    EXPECT_TRUE(stored);
}

// ---- Ring doorbells across processes -------------------------------------------------------
//
// The peers sleep on a bell an hour at a time where other builds sleep a one-second slice,
// so a lost wake-up hangs a peer until the watchdog (waitChild's limit) kills it.

using namespace std::chrono_literals;

// True while the process sleeps (state S), as a peer does in its wait on a bell.
bool asleep(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
}

// Starts `wait-in port` and returns once it has slept a while.
pid_t startSleepingWaiter(std::uint32_t port) {
    ProgramStart how;
    how.endWithTest = true;
    const pid_t pid = startProgram(programDirectory() + "/ring_step_peer", {"wait-in", std::to_string(port)}, how);
    EXPECT_TRUE(waitUntil([&] { return asleep(pid); }, 10s));
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(asleep(pid));
    return pid;
}

void writeIn(std::uint32_t port, std::uint16_t seq) {
    std::uint8_t record[kRingRecordBytes];
    fillRingRecord(record, seq);
    ASSERT_EQ(BOBN_WriteCAN_In(port, sizeof record, record), BOBN_OK);
}

// A server sleeping on its CAN Out bell and three writers, each sleeping on its own CAN In
// bell for the server's answer before it writes again: every round is a write that lands
// around the other side's look and sleep, and none may be lost.
TEST(RingBells, NoWakeUpIsLostBetweenWaitersAndWritersInOtherProcesses) {
    constexpr std::uint32_t kServed = 20, kWriters = 3, kRounds = 3000;
    ASSERT_EQ(BOBN_ClearCAN_Out(kServed), BOBN_OK);
    for (std::uint32_t w = 0; w < kWriters; ++w) ASSERT_EQ(BOBN_ClearCAN_In(kServed + 1 + w), BOBN_OK);
    const std::string peer = programDirectory() + "/ring_step_peer";
    ProgramStart how;
    how.endWithTest = true;
    const std::string served = std::to_string(kServed), rounds = std::to_string(kRounds);
    std::vector<pid_t> pids{startProgram(peer, {"serve-out", served, std::to_string(kWriters), rounds}, how)};
    for (std::uint32_t w = 0; w < kWriters; ++w)
        pids.push_back(startProgram(peer, {"ping-out", served, std::to_string(w), rounds}, how));
    const auto deadline = std::chrono::steady_clock::now() + 180s;
    for (std::size_t i = 0; i < pids.size(); ++i) {
        SCOPED_TRACE(i == 0 ? std::string("server") : "writer " + std::to_string(i - 1));
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        EXPECT_EQ(waitChild(pids[i], std::max(left, std::chrono::milliseconds(1))), 0)
            << "-1: it hung (a lost wake-up); 3: answers out of order";
    }
}

// A waiter killed while it holds the ring's lock (just after marking itself a sleeper) and
// one killed asleep: the next waiter still sleeps, wakes for the next write and finds it.
TEST(RingBells, AWaiterKilledHoldingTheLockOrAsleepLeavesTheBellUsable) {
    constexpr std::uint32_t kWaited = 12;
    ASSERT_EQ(BOBN_ClearCAN_In(kWaited), BOBN_OK);
    const std::string peer = programDirectory() + "/ring_step_peer";
    EXPECT_NE(runProgram(peer, {"wait-in", std::to_string(kWaited)}, {{"LOOMCAN_KILL_AT_STEP", "1"}}), 0);
    const pid_t victim = startSleepingWaiter(kWaited);
    ASSERT_EQ(::kill(victim, SIGKILL), 0);
    EXPECT_NE(waitChild(victim, 10s), 0);

    const pid_t waiter = startSleepingWaiter(kWaited);
    writeIn(kWaited, 1);
    EXPECT_EQ(waitChild(waiter, 30s), 0) << "the waiter was not woken";
    std::uint16_t count = 0;
    EXPECT_EQ(BOBN_GetCAN_In_TotalCount(kWaited, &count), BOBN_OK);
    EXPECT_EQ(count, 1);
}

// A writer killed at each step of its write while a waiter sleeps on the ring's bell: when
// it stored the record, the next holder of the ring's lock (here a count) rings for it and
// the waiter wakes, whether or not the writer got to ring; when it did not, the waiter
// sleeps on and wakes for the next write.
TEST(RingBells, AWriterKilledAtAnyStepLeavesNoWaiterAsleepOverARecord) {
    constexpr std::uint32_t kWaited = 13;
    const std::string peer = programDirectory() + "/ring_step_peer";
    bool finished = false;
    for (int step = 1; step < 20 && !finished; ++step) {
        SCOPED_TRACE("killed at step " + std::to_string(step));
        ASSERT_EQ(BOBN_ClearCAN_In(kWaited), BOBN_OK);
        const pid_t waiter = startSleepingWaiter(kWaited);
        finished = runProgram(peer, {"write-in", std::to_string(kWaited), std::to_string(kNew)},
                              {{"LOOMCAN_KILL_AT_STEP", std::to_string(step)}}) == 0;
        std::uint16_t count = 0;
        ASSERT_EQ(BOBN_GetCAN_In_TotalCount(kWaited, &count), BOBN_OK);
        if (count == 0) {
            std::this_thread::sleep_for(50ms);
            EXPECT_TRUE(asleep(waiter)) << "the waiter ended without a record";
            writeIn(kWaited, 1);
        }
        EXPECT_EQ(waitChild(waiter, 30s), 0) << "the waiter was not woken";
        if (::testing::Test::HasFailure()) return;
    }
    EXPECT_TRUE(finished) << "the write never finished";
}

}  // namespace
