// A ring holder killed at any instruction: a process runs one operation and kills itself at
// its k-th stop point (between two stores, or half way through a record copy), for every k.
// The next holder must find the operation done or not done (a full ring may have dropped
// its oldest record on the way), every record whole, and the records in order.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "loomcan/bobbin.h"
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

}  // namespace
