/*
 * Checks the conversions between CAN frames and converter text, IPv4 text and numbers, hex digits
 * and values, and frame fields and hub records. Most tests run a table of inputs with literal
 * expected results, and one feeds the output of BuildFrameText straight into ParseFrameText.
 * Outputs are usually preset to odd values, which tells a function that wrote a result from one
 * that left its output alone. The tests share no state, so their order does not matter.
 */
#include "loomcan/engine/globals.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace loomcan::engine {
namespace {

TEST(FrameText, BuildsConverterFrames) {
    struct Case {
        std::uint32_t id;
        std::uint8_t mode, rtr, length;
        std::vector<std::uint8_t> data;
        std::string text;
    };
    // The letter carries mode and rtr: t and T for mode 0, e and E for mode 1, with the capital
    // for rtr 1. Mode 0 pads the identifier to three hex digits and mode 1 to eight, then come one
    // length digit, the data pairs and a CR. So 0x123 with two bytes AB 01 gives t, 123, 2, AB01.
    const Case cases[] = {
        {0x7FF, 0, 0, 0, {}, "t7FF0\r"},
        {0x123, 0, 0, 2, {0xAB, 0x01}, "t1232AB01\r"},
        {0x123, 0, 1, 4, {}, "T1234\r"},
        {0x123, 1, 1, 4, {}, "E000001234\r"},
        {0x123, 1, 1, 8, {}, "E000001238\r"},
        {0x1ABCDEF0, 1, 0, 8, {1, 2, 3, 4, 5, 6, 7, 0xFF}, "e1ABCDEF0801020304050607FF\r"},
        {0x1234, 0, 0, 1, {0x5A}, "t123415A\r"},  // not masked: more digits
        {0x7, 0, 0, 12, {1, 2, 3, 4, 5, 6, 7, 8}, "t00780102030405060708\r"},  // never more than 8
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        char buffer[kFrameTextBufferBytes + 4];
        // The x fill means the terminating zero has to come from BuildFrameText; a leftover zero
        // cannot stand in for it.
        std::memset(buffer, 'x', sizeof buffer);
        std::uint16_t count = 0;
        // Always eight bytes long, so the case that asks for length 12 still reads inside the
        // array once the length is cut to 8.
        std::array<std::uint8_t, 8> data{};
        std::copy(c.data.begin(), c.data.end(), data.begin());
        BuildFrameText(buffer, count, c.id, c.mode, c.rtr, c.length, data.data());
        EXPECT_EQ(std::string(buffer), c.text);
        EXPECT_EQ(count, c.text.size() + 1);  // the zero byte counts
        EXPECT_LE(count, kFrameTextBufferBytes);
    }
}

TEST(FrameText, LongestFrameTextIs28Bytes) {
    char buffer[kFrameTextBufferBytes];
    std::uint16_t count = 0;
    const std::uint8_t data[8] = {};
    BuildFrameText(buffer, count, 0x1FFFFFFF, 1, 0, 8, data);
    // One letter, 8 identifier digits, 1 length digit, 16 data digits, the CR and the zero byte: 1
    // + 8 + 1 + 16 + 1 + 1 = 28.
    EXPECT_EQ(count, 28);
}

TEST(FrameText, ParsesReceivedLines) {
    struct Case {
        std::string line;
        std::uint32_t id;
        std::uint8_t mode, rtr, length;
        std::array<std::uint8_t, 8> data;
    };
    // Damaged lines yield whatever could be read before or around the damage. In t1234AB the
    // length digit 4 is kept although only one data pair follows, so the length alone does not
    // prove that the data was present.
    const Case cases[] = {
        {"t7FF0\r", 0x7FF, 0, 0, 0, {}},
        {"t1232AB01\r", 0x123, 0, 0, 2, {0xAB, 0x01}},
        {"t1232ab01", 0x123, 0, 0, 2, {0xAB, 0x01}},  // lower case, no CR
        {"T1234\r", 0x123, 0, 1, 4, {}},
        {"E000001234\r", 0x123, 1, 1, 4, {}},
        {"e1abcdef080102030405060708\r", 0x1ABCDEF0, 1, 0, 8, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"\r", 0, 0, 0, 0, {}},                               // a lone CR
        {"?\r", 0, 0, 0, 0, {}},                              // anything else
        {"t12", 0, 0, 0, 0, {}},                              // too short for the identifier
        {"t123", 0x123, 0, 0, 0, {}},                         // no length
        {"t1234AB", 0x123, 0, 0, 4, {0xAB}},                  // stops at the missing pair
        {"t1232ZZ01", 0x123, 0, 0, 2, {0x00, 0x01}},          // a bad pair leaves the byte
        {"tXYZ2AB01", 0, 0, 0, 2, {0xAB, 0x01}},              // a bad identifier gives 0
        {"t123FAABBCCDDEEFF00112233", 0x123, 0, 0, 8, {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00, 0x11}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // Presetting 99 and 9 proves that all four fields are written even for a line that holds
        // no frame. The data starts at zero instead, because bytes without a valid pair are left
        // as they were.
        std::uint32_t id = 99;
        std::uint8_t mode = 9, rtr = 9, length = 9;
        std::array<std::uint8_t, 8> data{};
        ParseFrameText(c.line.data(), c.line.size(), id, mode, rtr, length, data.data());
        EXPECT_EQ(id, c.id);
        EXPECT_EQ(mode, c.mode);
        EXPECT_EQ(rtr, c.rtr);
        EXPECT_EQ(length, c.length);
        EXPECT_EQ(data, c.data);
    }
}

TEST(FrameText, RoundTripsEveryShape) {
    for (std::uint8_t mode : {0, 1})
        for (std::uint8_t rtr : {0, 1})
            for (std::uint8_t length = 0; length <= 8; ++length) {
                // Each mode gets an identifier that fills its width, so a lost leading digit would
                // show up.
                const std::uint32_t id = mode ? 0x1F2E3D4C : 0x5A5;
                const std::uint8_t data[8] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE};
                char text[kFrameTextBufferBytes];
                std::uint16_t count = 0;
                BuildFrameText(text, count, id, mode, rtr, length, data);
                std::uint32_t outId = 0;
                std::uint8_t outMode = 0, outRtr = 0, outLength = 0, out[8] = {};
                // The count includes the zero byte, so one is taken off; the CR stays in the
                // parsed line.
                ParseFrameText(text, count - 1u, outId, outMode, outRtr, outLength, out);
                EXPECT_EQ(outId, id);
                EXPECT_EQ(outMode, mode);
                EXPECT_EQ(outRtr, rtr);
                EXPECT_EQ(outLength, length);
                // A remote frame's text has a length but no data pairs, so there are no bytes to
                // compare.
                if (!rtr) {
                    EXPECT_EQ(0, std::memcmp(out, data, length));
                }
            }
}

TEST(IpText, ConvertsBothWays) {
    struct Case { std::string text; bool ok; std::uint32_t value; };
    // Parts are not limited to 255: 300 is 0x12C and spills into the next byte, giving 0x0A00012C.
    // With five parts the low byte comes from the last one, 5, and not from the fourth.
    const Case cases[] = {
        {"192.168.0.1", true, 0xC0A80001}, {"10.0.0.300", true, 0x0A00012C}, {"1.2.3.4.5", true, 0x01020305},
        {"127.0.0.5", true, 0x7F000005},   {"abc", false, 0},               {"1..2.3", false, 0},
        {"", false, 0},                    {"1.2.3.", false, 0},            {"1.2.3.4x", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // A failed conversion must leave this value untouched.
        std::uint32_t v = 0xDEAD;
        EXPECT_EQ(IpTextToNumber(c.text, v), c.ok);
        EXPECT_EQ(v, c.ok ? c.value : 0xDEADu);
    }
    EXPECT_EQ(NumberToIpText(0xC0A80001), "192.168.0.1");
    EXPECT_EQ(NumberToIpText(0), "0.0.0.0");
}

TEST(HexDigits, AcceptOnlyHexAndLeaveOutputOnFailure) {
    std::uint8_t b = 0x77;
    EXPECT_EQ(HexDigitValue('f', b), 0);
    EXPECT_EQ(b, 15);
    EXPECT_EQ(HexDigitValue('g', b), -1);
    EXPECT_EQ(b, 15);
    std::uint16_t w = 0x55;
    // The bad digit sits in the middle, so a valid first digit must not leak into the output.
    EXPECT_EQ(Hex3ToWord("1G3", w), -1);
    EXPECT_EQ(w, 0x55);
    std::uint32_t l = 1;
    EXPECT_EQ(Hex8ToLong("0000000g", l), -1);
    EXPECT_EQ(l, 1u);
    EXPECT_EQ(Hex8ToLong("DEADbeef", l), 0);
    EXPECT_EQ(l, 0xDEADBEEFu);
}

TEST(HubRecord, PacksTheDocumentedBytesAndUnpacksThem) {
    const std::uint8_t data[8] = {0xAB, 0x01, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    std::uint8_t record[kHubRecordBytes];
    // Filled with a nonzero byte so the comparison also proves that the unused data bytes are
    // cleared, not skipped. The 0xEE bytes past length 2 must not be copied either.
    std::memset(record, 0xCC, sizeof record);
    PackHubRecord(0x123, 0, 0, 2, data, 0, 0, record);
    // Multi-byte values are stored low byte first: identifier 0x123 begins at byte 9 as 23 01, the
    // length is byte 14 and the data starts at byte 15.
    const std::uint8_t expected[kHubRecordBytes] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0x23, 0x01, 0, 0, 0, 0x02, 0xAB, 0x01};
    EXPECT_EQ(0, std::memcmp(record, expected, sizeof record));

    PackHubRecord(0x1ABCDEF0, 1, 1, 12, data, 0x44332211, 0x88776655, record);
    EXPECT_EQ(record[0], 0x11);
    EXPECT_EQ(record[7], 0x88);
    EXPECT_EQ(record[14], 8);  // a record never claims more than 8 bytes
    CanMessageStruct m{};
    std::memset(&m, 0xCC, sizeof m);
    UnpackHubRecord(record, m);
    EXPECT_EQ(m.timestampLow, 0x44332211u);
    EXPECT_EQ(m.timestampHigh, 0x88776655u);
    EXPECT_EQ(m.mode, 1);
    EXPECT_EQ(m.identifier, 0x1ABCDEF0u);
    EXPECT_EQ(m.rtr, 1);
    EXPECT_EQ(m.length, 8);

    // The limit of 8 has to hold on reading as well, since the length byte need not come from
    // PackHubRecord.
    record[14] = 200;  // written by someone else
    UnpackHubRecord(record, m);
    EXPECT_EQ(m.length, 8);
}

}  // namespace
}  // namespace loomcan::engine
