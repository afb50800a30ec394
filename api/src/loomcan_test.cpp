/*
 * Drives the client exports from one side while the tests play the engine on the other, writing
 * and reading the same hub rings, settings and requests through the BOBN_ calls. The tests clear
 * nothing up after themselves, so each keeps to port numbers that no other test here uses; a new
 * test needs its own too, or leftover records upset its counts. The last test also expects a
 * stopped engine, so the hub must have none running.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "loomcan/loomcan.h"

namespace {

// The defaults are deliberately unlikely values: a field that the call left alone then looks
// different from one it set to zero.
struct Message {
    uint32_t id = 0xEEEEEEEE;
    uint8_t mode = 0xEE, rtr = 0xEE, length = 0xEE;
    std::array<uint8_t, 8> data{};
    uint64_t timestamp = 0xDEADBEEF;
};

// The data default is zero, so it is refilled with 0xEE before the call; zeros found afterwards
// must have been written by unpackInto.
uint32_t receive(uint32_t port, Message& m) {
    m.data.fill(0xEE);
    return LoomCAN_Receive(port, &m.id, &m.mode, &m.rtr, &m.length, m.data.data(), &m.timestamp);
}

uint32_t readback(uint32_t port, Message& m) {
    m.data.fill(0xEE);
    return LoomCAN_ReadbackSend(port, &m.id, &m.mode, &m.rtr, &m.length, m.data.data(), &m.timestamp);
}

TEST(ClientApi, SendStoresTheDocumentedRecordAndReadbackReturnsIt) {
    const uint8_t data[2] = {0xAB, 0x01};
    ASSERT_EQ(LoomCAN_Send(2, 0x123, 0, 0, 2, data), BOBN_OK);

    // Two bytes larger than the record and prefilled, so the zeros expected at 23 to 29 have to
    // come from the stored record and not from the buffer.
    uint8_t record[32];
    std::memset(record, 0xCC, sizeof record);
    ASSERT_EQ(BOBN_ReadCAN_Out(2, 32, record), BOBN_OK);
    // The identifier lies low byte first from offset 9, so 0x123 becomes 0x23, 0x01, 0, 0; the
    // length is at 14 and the data starts at 15.
    const uint8_t expected[30] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0x23, 0x01, 0, 0, 0, 2, 0xAB, 0x01};
    EXPECT_EQ(0, std::memcmp(record, expected, 30));

    // The record was already read from CAN Out above, yet the readback still finds it.
    Message m;
    ASSERT_EQ(readback(2, m), BOBN_OK);
    EXPECT_EQ(m.id, 0x123u);
    EXPECT_EQ(m.mode, 0);
    EXPECT_EQ(m.rtr, 0);
    EXPECT_EQ(m.length, 2);
    EXPECT_EQ(m.data, (std::array<uint8_t, 8>{0xAB, 0x01, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(m.timestamp, 0u);

    Message never;
    ASSERT_EQ(readback(3, never), BOBN_OK);  // a port never sent on reads back all zero
    EXPECT_EQ(never.id, 0u);
    EXPECT_EQ(never.length, 0);
    EXPECT_EQ(never.data, (std::array<uint8_t, 8>{}));
}

TEST(ClientApi, ReceiveUnpacksWhatTheEngineStored) {
    // An extended remote frame with a timestamp, stored the way the engine does (32 bytes).
    uint8_t record[32] = {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 1, 0xF0, 0xDE, 0xBC, 0x1A, 1, 4};
    ASSERT_EQ(BOBN_WriteCAN_In(4, 32, record), BOBN_OK);
    uint16_t count = 0;
    ASSERT_EQ(LoomCAN_RxMsgCount(4, &count), BOBN_OK);
    EXPECT_EQ(count, 1);
    Message m;
    ASSERT_EQ(receive(4, m), BOBN_OK);
    EXPECT_EQ(m.id, 0x1ABCDEF0u);
    EXPECT_EQ(m.mode, 1);
    EXPECT_EQ(m.rtr, 1);
    EXPECT_EQ(m.length, 4);
    EXPECT_EQ(m.timestamp, 0x1122334455667788u);
    // The initializer stops at the length byte, so the data bytes are zero. unpackInto copies them
    // by length alone and does not treat a remote frame differently.
    EXPECT_EQ(m.data, (std::array<uint8_t, 8>{}));
}

TEST(ClientApi, ReceiveOnAnEmptyPortZeroesAllButTheTimestamp) {
    Message m;
    EXPECT_EQ(receive(5, m), BOBN_CANIN_EMPTY);
    EXPECT_EQ(m.id, 0u);
    EXPECT_EQ(m.mode, 0);
    EXPECT_EQ(m.rtr, 0);
    EXPECT_EQ(m.length, 0);
    EXPECT_EQ(m.data, (std::array<uint8_t, 8>{}));
    // On any result but BOBN_OK unpackInto returns before it touches the timestamp, so the
    // caller's old value stays.
    EXPECT_EQ(m.timestamp, 0xDEADBEEFu);
}

TEST(ClientApi, NeverMoreThanEightDataBytes) {
    // Sending: a length of 200 is stored as given, but only 8 bytes are read from the caller
    // (the address sanitizer build would catch a ninth).
    const uint8_t eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(LoomCAN_Send(6, 0x7FF, 0, 0, 200, eight), BOBN_OK);
    uint8_t record[30];
    ASSERT_EQ(BOBN_MonitCAN_Out(6, 30, record), BOBN_OK);
    EXPECT_EQ(record[14], 200);
    EXPECT_EQ(0, std::memcmp(record + 15, eight, 8));
    // Data ends at byte 22; a copy that followed the length of 200 would have spilled into these
    // padding bytes.
    for (int i = 23; i < 30; ++i) EXPECT_EQ(record[i], 0) << i;

    // Receiving a record that claims 15 bytes writes exactly 8 into the caller's buffer.
    uint8_t bad[32];
    std::memset(bad, 0x42, sizeof bad);
    bad[14] = 15;
    ASSERT_EQ(BOBN_WriteCAN_In(6, 32, bad), BOBN_OK);
    // The guard directly follows the data, so copying the claimed 15 bytes would turn its first 7
    // from 0x99 into 0x42.
    struct {
        uint8_t data[8];
        uint8_t guard[8];
    } out;
    std::memset(out.guard, 0x99, sizeof out.guard);
    uint32_t id = 0;
    uint8_t mode = 0, rtr = 0, length = 0;
    uint64_t ts = 0;
    ASSERT_EQ(LoomCAN_Receive(6, &id, &mode, &rtr, &length, out.data, &ts), BOBN_OK);
    EXPECT_EQ(length, 15);
    for (uint8_t g : out.guard) EXPECT_EQ(g, 0x99);
    for (uint8_t d : out.data) EXPECT_EQ(d, 0x42);
}

TEST(ClientApi, OpenCanIsOpenCanExWithAnOpenFilter) {
    uint8_t code = 0;
    // Both start at values other than the expected 0 and 0xFFFFFFFF, so the read has to fill them
    // in.
    uint32_t acc = 1, mask = 0;
    ASSERT_EQ(LoomCAN_OpenCAN(7, 3), BOBN_OK);
    ASSERT_EQ(BOBN_ReadLoomCANSetting(7, &code, &acc, &mask), BOBN_OK);
    // make_tuple copies the values, which the second read into the same variables would otherwise
    // overwrite.
    const auto viaOpen = std::make_tuple(code, acc, mask);
    ASSERT_EQ(LoomCAN_OpenCANEx(8, 3, 0, 0xFFFFFFFF), BOBN_OK);
    ASSERT_EQ(BOBN_ReadLoomCANSetting(8, &code, &acc, &mask), BOBN_OK);
    EXPECT_EQ(viaOpen, std::make_tuple(code, acc, mask));
    EXPECT_EQ(viaOpen, std::make_tuple(uint8_t{3}, 0u, 0xFFFFFFFFu));
}

TEST(ClientApi, CloseAndResetPostTheResetRequest) {
    uint16_t code = 0, length = 0;
    uint8_t data[1018];
    // Close on a port never opened: the setting stays absent and the reset is posted.
    ASSERT_EQ(LoomCAN_CloseCAN(9), BOBN_OK);
    ASSERT_EQ(BOBN_ReadFunction(9, &code, &length, data), BOBN_OK);
    // Written as a number instead of BOBN_FUNCTION_RESET, so a changed constant fails here.
    EXPECT_EQ(code, 0x3068);
    EXPECT_EQ(length, 0);

    uint8_t baud = 0;
    uint32_t acc = 0, mask = 0;
    ASSERT_EQ(LoomCAN_OpenCAN(9, 6), BOBN_OK);
    ASSERT_EQ(LoomCAN_ResetCAN(9), BOBN_OK);  // keeps the setting
    EXPECT_EQ(BOBN_ReadLoomCANSetting(9, &baud, &acc, &mask), BOBN_OK);
    ASSERT_EQ(BOBN_ReadFunction(9, &code, &length, data), BOBN_OK);
    EXPECT_EQ(code, 0x3068);

    ASSERT_EQ(LoomCAN_CloseCAN(9), BOBN_OK);  // clears it
    EXPECT_EQ(BOBN_ReadLoomCANSetting(9, &baud, &acc, &mask), BOBN_NO_SETTING);
    EXPECT_EQ(BOBN_ReadFunction(9, &code, &length, data), BOBN_OK);
}

TEST(ClientApi, BuffersAndCountsPassThrough) {
    const uint8_t d[32] = {1};
    for (int i = 0; i < 3; ++i) ASSERT_EQ(BOBN_WriteCAN_In(10, 32, d), BOBN_OK);
    ASSERT_EQ(LoomCAN_Send(10, 1, 0, 0, 1, d), BOBN_OK);
    uint16_t n = 0;
    ASSERT_EQ(LoomCAN_RxMsgCount(10, &n), BOBN_OK);
    EXPECT_EQ(n, 3);
    ASSERT_EQ(LoomCAN_ClearRxBuffer(10), BOBN_OK);
    ASSERT_EQ(LoomCAN_RxMsgCount(10, &n), BOBN_OK);
    EXPECT_EQ(n, 0);
    ASSERT_EQ(LoomCAN_ClearTxBuffer(10), BOBN_OK);
    ASSERT_EQ(BOBN_GetCAN_Out_TotalCount(10, &n), BOBN_OK);
    EXPECT_EQ(n, 0);

    uint32_t status = 0, version = 0;
    EXPECT_EQ(LoomCAN_EngineStatus(&status), BOBN_OK);
    EXPECT_EQ(LoomCAN_EngineVer(&version), BOBN_OK);
    EXPECT_EQ(status, LOOMCAN_ENGINE_STOPPED);
    // LoomCAN_Send does not check the port itself; the hub's refusal comes back unchanged.
    EXPECT_EQ(LoomCAN_Send(50, 1, 0, 0, 1, d), BOBN_ERR_PORT);
}

}  // namespace
