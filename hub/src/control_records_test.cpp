/*
 * Drives the exported BOBN_ functions against a hub and checks what comes back through the
 * matching read functions. Settings, mailboxes, tables and status words are each written and read
 * back, and a final table of bad calls checks both the error codes and that earlier content
 * survives. The tests depend on starting content: no setting on ports 3 and 4, unused mailboxes on
 * port 6, and no CAN records on port 1. A test added here should therefore keep off those ports or
 * restore them.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "loomcan/bobbin.h"

namespace {

// Follows one port's setting through absent, written, replaced and cleared. The outputs start at
// 0xEE, so the zeros expected with BOBN_NO_SETTING must have been written by the call.
TEST(Settings, PresentAfterWriteAbsentAfterClear) {
    uint8_t code = 0xEE;
    uint32_t acc = 0xEE, mask = 0xEE;
    EXPECT_EQ(BOBN_ReadLoomCANSetting(3, &code, &acc, &mask), BOBN_NO_SETTING);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(acc, 0u);
    EXPECT_EQ(mask, 0u);

    // The acceptance code is 0 here, so the following read also shows that a zero value is not
    // mistaken for a missing setting.
    ASSERT_EQ(BOBN_WriteLoomCANSetting(3, 3, 0, 0xFFFFFFFF), BOBN_OK);
    EXPECT_EQ(BOBN_ReadLoomCANSetting(3, &code, &acc, &mask), BOBN_OK);
    EXPECT_EQ(code, 3);
    EXPECT_EQ(acc, 0u);
    EXPECT_EQ(mask, 0xFFFFFFFFu);

    ASSERT_EQ(BOBN_WriteLoomCANSetting(3, 8, 0x123, 0x7FF), BOBN_OK);  // replaces
    EXPECT_EQ(BOBN_ReadLoomCANSetting(3, &code, &acc, &mask), BOBN_OK);
    EXPECT_EQ(code, 8);
    EXPECT_EQ(acc, 0x123u);
    EXPECT_EQ(mask, 0x7FFu);

    ASSERT_EQ(BOBN_ClearLoomCANSetting(3), BOBN_OK);
    // The entry still holds rate code 8 at this point; the 0 expected below comes from the read
    // function zeroing its outputs.
    EXPECT_EQ(BOBN_ReadLoomCANSetting(3, &code, &acc, &mask), BOBN_NO_SETTING);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(BOBN_ReadLoomCANSetting(4, &code, &acc, &mask), BOBN_NO_SETTING);  // other ports untouched
}

// Runs the same steps on the request and the response mailbox of port 6. The response pass expects
// a box never used although the request pass has just used that port, so it also shows that the
// two are stored apart.
TEST(Mailboxes, OnlyTheNewestRequestIsTakenOnce) {
    // One row per mailbox kind: its write and read exports, which share their signatures, and the
    // code its read returns when nothing is waiting.
    struct Box {
        const char* name;
        uint32_t (*write)(uint32_t, uint16_t, uint16_t, const void*);
        uint32_t (*read)(uint32_t, uint16_t*, uint16_t*, void*);
        uint32_t empty;
    };
    const Box boxes[] = {{"function", BOBN_WriteFunction, BOBN_ReadFunction, BOBN_NO_FUNCTION},
                         {"response", BOBN_WriteFunctionResp, BOBN_ReadFunctionResp, BOBN_NO_FUNCTION_RESP}};
    for (const auto& b : boxes) {
        SCOPED_TRACE(b.name);
        uint16_t code = 0xEEEE, length = 0xEEEE;
        // 1018 bytes is the longest message accepted; the bad-input test below has 1019 refused.
        std::array<uint8_t, 1018> data{};
        data.fill(0xCC);
        EXPECT_EQ(b.read(6, &code, &length, data.data()), b.empty);  // never used
        EXPECT_EQ(code, 0);
        EXPECT_EQ(length, 0);
        EXPECT_EQ(data[0], 0xCC);  // destination untouched

        const uint8_t first[4] = {1, 2, 3, 4};
        std::array<uint8_t, 1018> second{};
        // The values wrap at 256, so index 37 gives 259 - 256 = 3. Since 7 is odd, the pattern
        // repeats only after 256 bytes, and data copied from a slightly wrong offset would not
        // match.
        for (std::size_t i = 0; i < second.size(); ++i) second[i] = static_cast<uint8_t>(i * 7);
        ASSERT_EQ(b.write(6, 0x1111, 4, first), BOBN_OK);
        // Written with no read in between, so it replaces the first message. Code, length and data
        // all differ from it, so any part left over would show.
        ASSERT_EQ(b.write(6, 0x3068, 1018, second.data()), BOBN_OK);
        EXPECT_EQ(b.read(6, &code, &length, data.data()), BOBN_OK);
        EXPECT_EQ(code, 0x3068);
        EXPECT_EQ(length, 1018);
        // Comparing whole arrays works because the message fills all 1018 bytes, leaving none of
        // the 0xCC filler.
        EXPECT_EQ(data, second);
        EXPECT_EQ(b.read(6, &code, &length, data.data()), b.empty);
        EXPECT_EQ(code, 0);
    }
}

// Checks that the stored count alone limits what a read returns. The second write passes fewer
// entries and does not clear the rest, so a read that ignored the count would bring back entries 3
// and 4.
TEST(Tables, MappingCountThatShrinksHidesButKeepsLaterEntries) {
    const int32_t names[5] = {1000, 1001, 1002, 2000, 2000};
    // The first id has non-zero bytes at both ends, so a value cut short or read in the wrong byte
    // order would not come back equal.
    const int32_t ids[5] = {0x1400007F, 3, 4, 1, 1};
    const uint8_t local[5] = {1, 1, 1, 1, 2};
    ASSERT_EQ(BOBN_WriteLoomCANMapping(5, names, ids, local), BOBN_OK);
    ASSERT_EQ(BOBN_WriteLoomCANMapping(3, names, ids, local), BOBN_OK);

    uint8_t count = 0;
    // The read takes no array size, so the arrays are sized for a full table and not for the three
    // entries expected.
    int32_t outNames[50] = {}, outIds[50] = {};
    uint8_t outLocal[50] = {};
    ASSERT_EQ(BOBN_ReadLoomCANMapping(&count, outNames, outIds, outLocal), BOBN_OK);
    EXPECT_EQ(count, 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(outNames[i], names[i]);
        EXPECT_EQ(outIds[i], ids[i]);
        EXPECT_EQ(outLocal[i], local[i]);
    }
    // A read that went past the count would put 2000 here, the name left by the first write.
    EXPECT_EQ(outNames[3], 0);  // only the counted entries are copied

    // Module info works alike and is independent of the mapping.
    ASSERT_EQ(BOBN_WriteModuleInfo(2, names, ids, local), BOBN_OK);
    ASSERT_EQ(BOBN_ReadModuleInfo(&count, outNames, outIds, outLocal), BOBN_OK);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(outIds[0], 0x1400007F);
}

TEST(StatusWords, VersionStatusAndHardwareStatusRoundTrip) {
    ASSERT_EQ(BOBN_WriteVer(512), BOBN_OK);
    // 10002 also makes this process claim engine.alive. That claim is why the reads below keep 512
    // and 10002: without a holder, they would take the engine for dead and return 0 and 10000.
    ASSERT_EQ(BOBN_WriteStatus(10002), BOBN_OK);
    uint32_t v = 0, s = 0;
    BOBN_ReadVer(&v);
    BOBN_ReadStatus(&s);
    EXPECT_EQ(v, 512u);
    EXPECT_EQ(s, 10002u);
    // A negative value shows that the sign survives the trip.
    ASSERT_EQ(BOBN_WriteHWStatus(17, -5), BOBN_OK);
    int32_t hw = 0;
    ASSERT_EQ(BOBN_ReadHWStatus(17, &hw), BOBN_OK);
    EXPECT_EQ(hw, -5);
    // Port 18 was not written, so its 0 shows that statuses are kept per port.
    ASSERT_EQ(BOBN_ReadHWStatus(18, &hw), BOBN_OK);
    EXPECT_EQ(hw, 0);
}

// Every export refuses out-of-range arguments before touching anything. Each case runs
// against a hub holding known content, which must be unchanged afterwards.
TEST(BadInput, EveryExportRefusesBeforeTouchingAnything) {
    // Only 64 bytes long, although some cases below claim 1019 or 65535. Those calls must be
    // refused before a byte of it is read.
    uint8_t buf[64];
    std::memset(buf, 0xA5, sizeof buf);
    uint8_t u8 = 0;
    uint16_t u16 = 0, u16b = 0;
    uint32_t u32 = 0, u32b = 0;
    // 51 slots cover the cases with count 51; the case with count 255 depends on being refused
    // before the arrays are read.
    int32_t i32[51] = {}, j32[51] = {};
    uint8_t u8s[51] = {};

    // The call is stored and run later in the loop, not when the table is built, so known content
    // can be written in between. The lambdas capture by reference, so the buffers above must
    // outlive the table.
    struct Case {
        const char* what;
        std::function<uint32_t()> call;
        uint32_t expected;
    };
    // Each case has one bad argument, which makes the expected code unambiguous: port 50 with null
    // data, for instance, uses length 0, for which null is allowed. Port 306 is 256 + 50, so it
    // must be refused whether the whole number or just its low byte is examined.
    const Case cases[] = {
        {"WriteCAN_In port 50", [&] { return BOBN_WriteCAN_In(50, 32, buf); }, BOBN_ERR_PORT},
        {"WriteCAN_In port 255", [&] { return BOBN_WriteCAN_In(255, 32, buf); }, BOBN_ERR_PORT},
        {"WriteCAN_In port 306 (low byte 50)", [&] { return BOBN_WriteCAN_In(306, 32, buf); }, BOBN_ERR_PORT},
        {"WriteCAN_In 51 bytes", [&] { return BOBN_WriteCAN_In(0, 51, buf); }, BOBN_ERR_BYTE_COUNT},
        {"WriteCAN_In 65535 bytes", [&] { return BOBN_WriteCAN_In(0, 0xFFFF, buf); }, BOBN_ERR_BYTE_COUNT},
        {"WriteCAN_In null source", [&] { return BOBN_WriteCAN_In(0, 32, nullptr); }, BOBN_ERR_NULL_POINTER},
        {"ReadCAN_In port 50", [&] { return BOBN_ReadCAN_In(50, 32, buf); }, BOBN_ERR_PORT},
        {"ReadCAN_In 51 bytes", [&] { return BOBN_ReadCAN_In(0, 51, buf); }, BOBN_ERR_BYTE_COUNT},
        {"MonitCAN_In 51 bytes", [&] { return BOBN_MonitCAN_In(0, 51, buf); }, BOBN_ERR_BYTE_COUNT},
        {"MonitCAN_In port 50", [&] { return BOBN_MonitCAN_In(50, 32, buf); }, BOBN_ERR_PORT},
        {"GetCAN_In_TotalCount port 50", [&] { return BOBN_GetCAN_In_TotalCount(50, &u16); }, BOBN_ERR_PORT},
        {"GetCAN_In_TotalCount null", [&] { return BOBN_GetCAN_In_TotalCount(0, nullptr); }, BOBN_ERR_NULL_POINTER},
        {"ClearCAN_In port 50", [&] { return BOBN_ClearCAN_In(50); }, BOBN_ERR_PORT},
        {"WriteCAN_Out port 50", [&] { return BOBN_WriteCAN_Out(50, 30, buf); }, BOBN_ERR_PORT},
        {"WriteCAN_Out 51 bytes", [&] { return BOBN_WriteCAN_Out(0, 51, buf); }, BOBN_ERR_BYTE_COUNT},
        {"ReadCAN_Out port 50", [&] { return BOBN_ReadCAN_Out(50, 32, buf); }, BOBN_ERR_PORT},
        {"ReadCAN_Out 51 bytes", [&] { return BOBN_ReadCAN_Out(0, 51, buf); }, BOBN_ERR_BYTE_COUNT},
        {"MonitCAN_Out 51 bytes", [&] { return BOBN_MonitCAN_Out(0, 51, buf); }, BOBN_ERR_BYTE_COUNT},
        {"GetCAN_Out_TotalCount port 50", [&] { return BOBN_GetCAN_Out_TotalCount(50, &u16); }, BOBN_ERR_PORT},
        {"ClearCAN_Out port 50", [&] { return BOBN_ClearCAN_Out(50); }, BOBN_ERR_PORT},
        {"LastCAN_Out port 50", [&] { return BOBN_LastCAN_Out(50, 30, buf); }, BOBN_ERR_PORT},
        {"LastCAN_Out 51 bytes", [&] { return BOBN_LastCAN_Out(0, 51, buf); }, BOBN_ERR_BYTE_COUNT},
        {"WriteModuleInfo count 51", [&] { return BOBN_WriteModuleInfo(51, i32, j32, u8s); }, BOBN_ERR_TABLE_COUNT},
        {"WriteModuleInfo count 255", [&] { return BOBN_WriteModuleInfo(255, i32, j32, u8s); }, BOBN_ERR_TABLE_COUNT},
        {"WriteModuleInfo null arrays", [&] { return BOBN_WriteModuleInfo(2, nullptr, j32, u8s); }, BOBN_ERR_NULL_POINTER},
        {"ReadModuleInfo null", [&] { return BOBN_ReadModuleInfo(nullptr, i32, j32, u8s); }, BOBN_ERR_NULL_POINTER},
        {"WriteLoomCANMapping count 51", [&] { return BOBN_WriteLoomCANMapping(51, i32, j32, u8s); }, BOBN_ERR_TABLE_COUNT},
        {"ReadLoomCANMapping null", [&] { return BOBN_ReadLoomCANMapping(&u8, nullptr, j32, u8s); }, BOBN_ERR_NULL_POINTER},
        {"WriteLoomCANSetting port 50", [&] { return BOBN_WriteLoomCANSetting(50, 3, 0, 0); }, BOBN_ERR_PORT},
        {"ReadLoomCANSetting port 50", [&] { return BOBN_ReadLoomCANSetting(50, &u8, &u32, &u32b); }, BOBN_ERR_PORT},
        {"ReadLoomCANSetting null", [&] { return BOBN_ReadLoomCANSetting(1, &u8, nullptr, &u32b); }, BOBN_ERR_NULL_POINTER},
        {"ClearLoomCANSetting port 50", [&] { return BOBN_ClearLoomCANSetting(50); }, BOBN_ERR_PORT},
        {"WriteFunction port 50", [&] { return BOBN_WriteFunction(50, 0x3068, 0, nullptr); }, BOBN_ERR_PORT},
        {"WriteFunction 1019 bytes", [&] { return BOBN_WriteFunction(1, 0x3068, 1019, buf); }, BOBN_ERR_DATA_LENGTH},
        {"WriteFunction null data", [&] { return BOBN_WriteFunction(1, 0x3068, 4, nullptr); }, BOBN_ERR_NULL_POINTER},
        {"ReadFunction port 50", [&] { return BOBN_ReadFunction(50, &u16, &u16b, buf); }, BOBN_ERR_PORT},
        {"ReadFunction null code", [&] { return BOBN_ReadFunction(1, nullptr, &u16b, buf); }, BOBN_ERR_NULL_POINTER},
        {"WriteFunctionResp port 50", [&] { return BOBN_WriteFunctionResp(50, 1, 0, nullptr); }, BOBN_ERR_PORT},
        {"WriteFunctionResp 65535 bytes", [&] { return BOBN_WriteFunctionResp(1, 1, 0xFFFF, buf); }, BOBN_ERR_DATA_LENGTH},
        {"ReadFunctionResp port 50", [&] { return BOBN_ReadFunctionResp(50, &u16, &u16b, buf); }, BOBN_ERR_PORT},
        {"WriteHWStatus port 50", [&] { return BOBN_WriteHWStatus(50, 7); }, BOBN_ERR_PORT},
        {"ReadHWStatus port 50", [&] { return BOBN_ReadHWStatus(50, &i32[0]); }, BOBN_ERR_PORT},
        {"ReadHWStatus null", [&] { return BOBN_ReadHWStatus(1, nullptr); }, BOBN_ERR_NULL_POINTER},
        {"ReadVer null", [&] { return BOBN_ReadVer(nullptr); }, BOBN_ERR_NULL_POINTER},
        {"ReadStatus null", [&] { return BOBN_ReadStatus(nullptr); }, BOBN_ERR_NULL_POINTER},
    };

    // Known content on port 1 and 49 and in the tables.
    const uint8_t rec[32] = {9, 9, 9};
    ASSERT_EQ(BOBN_WriteCAN_In(1, 32, rec), BOBN_OK);
    ASSERT_EQ(BOBN_WriteCAN_Out(1, 32, rec), BOBN_OK);
    const int32_t names[1] = {1000};
    const uint8_t ports[1] = {1};
    ASSERT_EQ(BOBN_WriteLoomCANMapping(1, names, names, ports), BOBN_OK);
    // Length 0 with null data is a valid request. Three cases aim at this very mailbox: a write
    // that is too long, a write with null data and a read with a null code.
    ASSERT_EQ(BOBN_WriteFunction(1, 0x3068, 0, nullptr), BOBN_OK);
    ASSERT_EQ(BOBN_WriteLoomCANSetting(1, 4, 1, 2), BOBN_OK);

    // EXPECT lets the loop go on after a failure, and the trace names the case that failed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(), c.expected);
    }

    // Exactly one record was written in each direction, so any other total means that a refused
    // call added or removed one.
    uint16_t n = 0;
    BOBN_GetCAN_In_TotalCount(1, &n);
    EXPECT_EQ(n, 1);
    BOBN_GetCAN_Out_TotalCount(1, &n);
    EXPECT_EQ(n, 1);
    uint8_t count = 0;
    int32_t a[50], b[50];
    uint8_t c[50];
    // A refused mapping write that had still stored its count would show 51 here instead of 1.
    BOBN_ReadLoomCANMapping(&count, a, b, c);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(BOBN_ReadFunction(1, &u16, &u16b, buf), BOBN_OK);  // the request was still waiting
    // The case with a null output also named port 1, so this shows that the refused read left the
    // setting there with its rate code of 4.
    EXPECT_EQ(BOBN_ReadLoomCANSetting(1, &u8, &u32, &u32b), BOBN_OK);
    EXPECT_EQ(u8, 4);
}

}  // namespace
