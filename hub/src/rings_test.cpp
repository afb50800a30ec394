/*
 * Drives the CAN In and CAN Out record rings of a port through the BOBN_ calls and checks
 * capacity, order, peeking, clearing and what stays in a slot. Tests that apply to both directions
 * loop over a table of function pointers, so one body covers the two sets of calls. Records carry
 * a sequence number that is written, read back and compared, which shows up a lost or reordered
 * record. The rings outlive a single test, so each test keeps to port numbers that no other test
 * here uses; a new test needs a port of its own.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "loomcan/bobbin.h"

namespace {

using Record = std::array<uint8_t, 32>;

// A record whose bytes name its sequence number, so order and loss show.
Record numbered(uint32_t n) {
    Record r{};
    // Copied in the machine's own byte order; sequenceOf copies it back the same way, so the two
    // must change together.
    std::memcpy(r.data(), &n, sizeof n);
    r[31] = 0x5A;
    return r;
}

uint32_t sequenceOf(const Record& r) {
    uint32_t n = 0;
    std::memcpy(&n, r.data(), sizeof n);
    return n;
}

struct Direction {
    const char* name;
    uint32_t (*write)(uint32_t, uint32_t, const void*);
    uint32_t (*read)(uint32_t, uint32_t, void*);
    uint32_t (*monitor)(uint32_t, uint32_t, void*);
    uint32_t (*count)(uint32_t, uint16_t*);
    uint32_t (*clear)(uint32_t);
    // What read and monitor return when the ring holds nothing; the two directions have different
    // codes.
    uint32_t empty;
};

// The order matters: the last test takes index 0 as CAN In and index 1 as CAN Out.
const Direction kDirections[] = {
    {"CAN In", BOBN_WriteCAN_In, BOBN_ReadCAN_In, BOBN_MonitCAN_In, BOBN_GetCAN_In_TotalCount, BOBN_ClearCAN_In,
     BOBN_CANIN_EMPTY},
    {"CAN Out", BOBN_WriteCAN_Out, BOBN_ReadCAN_Out, BOBN_MonitCAN_Out, BOBN_GetCAN_Out_TotalCount,
     BOBN_ClearCAN_Out, BOBN_CANOUT_EMPTY},
};

uint16_t countOf(const Direction& d, uint32_t port) {
    // Starts at a value no test expects, so a count call that returned BOBN_OK without storing a
    // number would not pass for an empty ring.
    uint16_t n = 0xFFFF;
    EXPECT_EQ(d.count(port, &n), BOBN_OK);
    return n;
}

TEST(Rings, ThousandFitThenTheOldestIsOverwritten) {
    for (const auto& d : kDirections) {
        SCOPED_TRACE(d.name);
        const uint32_t port = 5;
        for (uint32_t i = 0; i < 1000; ++i) ASSERT_EQ(d.write(port, 32, numbered(i).data()), BOBN_OK) << i;
        EXPECT_EQ(countOf(d, port), 1000);
        // The status reports the loss of the oldest record, not a refusal: record 1000 is stored
        // and is the last one read below.
        EXPECT_EQ(d.write(port, 32, numbered(1000).data()), BOBN_RING_OVERWRITTEN);
        EXPECT_EQ(countOf(d, port), 1000);
        // Record 0 is gone; 1..1000 come out in order, the overflowing one last.
        for (uint32_t i = 1; i <= 1000; ++i) {
            Record r{};
            ASSERT_EQ(d.read(port, 32, r.data()), BOBN_OK);
            ASSERT_EQ(sequenceOf(r), i);
        }
        Record r{};
        EXPECT_EQ(d.read(port, 32, r.data()), d.empty);
    }
}

TEST(Rings, IndicesWrapAndFifoOrderHoldsAcrossTheEnd) {
    for (const auto& d : kDirections) {
        SCOPED_TRACE(d.name);
        const uint32_t port = 11;
        uint32_t written = 0, read = 0;
        // Keep about 300 records in the ring while 2500 pass through it.
        while (read < 2500) {
            while (written < read + 300 && written < 2500) ASSERT_EQ(d.write(port, 32, numbered(written++).data()), BOBN_OK);
            Record r{};
            ASSERT_EQ(d.read(port, 32, r.data()), BOBN_OK);
            ASSERT_EQ(sequenceOf(r), read++);
        }
        EXPECT_EQ(countOf(d, port), 0);
    }
}

TEST(Rings, EmptyReadsZeroFillAndMonitorPeeks) {
    for (const auto& d : kDirections) {
        SCOPED_TRACE(d.name);
        const uint32_t port = 20;
        Record r;
        r.fill(0xCC);
        // An odd length shows that the zero fill follows the caller's byte count: bytes 0 to 16
        // are cleared and byte 17 keeps its 0xCC.
        EXPECT_EQ(d.read(port, 17, r.data()), d.empty);
        for (int i = 0; i < 17; ++i) EXPECT_EQ(r[i], 0) << i;
        EXPECT_EQ(r[17], 0xCC);  // nothing past the byte count
        r.fill(0xCC);
        EXPECT_EQ(d.monitor(port, 32, r.data()), d.empty);
        EXPECT_EQ(r, Record{});

        ASSERT_EQ(d.write(port, 32, numbered(7).data()), BOBN_OK);
        ASSERT_EQ(d.write(port, 32, numbered(8).data()), BOBN_OK);
        // Peeking twice must give record 7 both times, and the count of 2 below confirms that
        // nothing was taken.
        for (int twice = 0; twice < 2; ++twice) {
            ASSERT_EQ(d.monitor(port, 32, r.data()), BOBN_OK);
            EXPECT_EQ(sequenceOf(r), 7u);
        }
        EXPECT_EQ(countOf(d, port), 2);
        ASSERT_EQ(d.clear(port), BOBN_OK);
        EXPECT_EQ(countOf(d, port), 0);
        EXPECT_EQ(d.read(port, 32, r.data()), d.empty);
    }
}

TEST(Rings, ShortWriteLeavesEarlierSlotBytesForLongerReads) {
    const uint32_t port = 30;
    Record full;
    full.fill(0x77);
    // Fills slot 0 with 0x77; the read that follows empties the ring but leaves those bytes in the
    // slot.
    ASSERT_EQ(BOBN_WriteCAN_In(port, 32, full.data()), BOBN_OK);
    Record r{};
    ASSERT_EQ(BOBN_ReadCAN_In(port, 32, r.data()), BOBN_OK);
    // The ring is empty again with head = tail = 1; clear puts both back to slot 0.
    ASSERT_EQ(BOBN_ClearCAN_In(port), BOBN_OK);
    Record shorter{};
    shorter.fill(0x11);
    // Lands on slot 0 again only because of the clear. It replaces bytes 0 to 29, so a 32-byte
    // read finds 0x77 still in bytes 30 and 31.
    ASSERT_EQ(BOBN_WriteCAN_In(port, 30, shorter.data()), BOBN_OK);
    ASSERT_EQ(BOBN_ReadCAN_In(port, 32, r.data()), BOBN_OK);
    for (int i = 0; i < 30; ++i) EXPECT_EQ(r[i], 0x11) << i;
    EXPECT_EQ(r[30], 0x77);
    EXPECT_EQ(r[31], 0x77);
}

TEST(Rings, LastCanOutKeepsTheLastRecordStoredWithRoom) {
    const uint32_t port = 40;
    Record r;
    r.fill(0xCC);
    // Unlike a read of an empty ring, this returns BOBN_OK with zeros when nothing has been
    // written.
    ASSERT_EQ(BOBN_LastCAN_Out(port, 32, r.data()), BOBN_OK);
    EXPECT_EQ(r, Record{});  // never written

    ASSERT_EQ(BOBN_WriteCAN_Out(port, 32, numbered(1).data()), BOBN_OK);
    ASSERT_EQ(BOBN_ClearCAN_Out(port), BOBN_OK);
    ASSERT_EQ(BOBN_LastCAN_Out(port, 32, r.data()), BOBN_OK);
    EXPECT_EQ(sequenceOf(r), 1u);  // survives a clear

    // Exactly 1000 writes, 100 to 1099, fill the ring. They all fit only because the clear above
    // removed record 1.
    for (uint32_t i = 100; i < 1100; ++i) ASSERT_EQ(BOBN_WriteCAN_Out(port, 32, numbered(i).data()), BOBN_OK);
    ASSERT_EQ(BOBN_WriteCAN_Out(port, 32, numbered(5000).data()), BOBN_RING_OVERWRITTEN);
    ASSERT_EQ(BOBN_LastCAN_Out(port, 32, r.data()), BOBN_OK);
    EXPECT_EQ(sequenceOf(r), 1099u);  // not the overflowing one

    // CAN In writes never touch it.
    ASSERT_EQ(BOBN_WriteCAN_In(port, 32, numbered(9).data()), BOBN_OK);
    ASSERT_EQ(BOBN_LastCAN_Out(port, 32, r.data()), BOBN_OK);
    EXPECT_EQ(sequenceOf(r), 1099u);
}

TEST(Rings, PortsAndDirectionsAreIndependent) {
    ASSERT_EQ(BOBN_WriteCAN_In(1, 32, numbered(1).data()), BOBN_OK);
    ASSERT_EQ(BOBN_WriteCAN_Out(2, 32, numbered(2).data()), BOBN_OK);
    EXPECT_EQ(countOf(kDirections[0], 1), 1);
    EXPECT_EQ(countOf(kDirections[1], 1), 0);
    EXPECT_EQ(countOf(kDirections[0], 2), 0);
    EXPECT_EQ(countOf(kDirections[1], 2), 1);
    // Only the low 8 bits of the port count: 257 is port 1.
    EXPECT_EQ(countOf(kDirections[0], 257), 1);
}

}  // namespace
