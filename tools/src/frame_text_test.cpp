/*
 * Checks the frame text functions with tables of cases: accepted forms, refused forms with a piece
 * of the expected message, and the exact output of the formatters. A last test prints frames and
 * parses them back, which ties the two directions together. SCOPED_TRACE names the text at hand in
 * each loop, so a failure points to its row.
 */
#include "loomcan/tools/frame_text.h"

#include <gtest/gtest.h>

namespace loomcan::tools {
namespace {

// Bytes left out of data are zero, so a row lists only the bytes its text carries.
CanFrame frame(std::uint32_t id, bool extended, bool remote, std::uint8_t length,
               std::array<std::uint8_t, 8> data = {}) {
    return CanFrame{id, extended, remote, length, data};
}

TEST(FrameText, ParsesTheUsualForms) {
    struct Case {
        const char* text;
        CanFrame expected;
    };
    // The rows cover both identifier formats, the highest identifier of each, lower case digits,
    // remote requests with and without a length, empty data, a full 8 bytes and dots in unusual
    // places.
    const Case cases[] = {
        {"123#AB01", frame(0x123, false, false, 2, {0xAB, 0x01})},
        {"1ABCDEF0#11", frame(0x1ABCDEF0, true, false, 1, {0x11})},
        {"123#R", frame(0x123, false, true, 0)},
        {"123#R4", frame(0x123, false, true, 4)},
        {"123#r8", frame(0x123, false, true, 8)},
        {"7FF#", frame(0x7FF, false, false, 0)},
        {"000#0102030405060708", frame(0, false, false, 8, {1, 2, 3, 4, 5, 6, 7, 8})},
        {"00000005#R", frame(5, true, true, 0)},
        {"1FFFFFFF#ab.cd.ef", frame(0x1FFFFFFF, true, false, 3, {0xAB, 0xCD, 0xEF})},
        {"1bc#.11..22.", frame(0x1BC, false, false, 2, {0x11, 0x22})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parseFrameText(c.text);
        // An assertion, not an expectation: the next line dereferences the result, which must not
        // happen after a failed parse.
        ASSERT_TRUE(parsed.ok()) << parsed.error().text();
        EXPECT_EQ(*parsed, c.expected);
    }
}

TEST(FrameText, RefusesMalformedTextSayingWhy) {
    struct Case {
        const char* text;
        const char* why;
    };
    // Several rows sit just past a limit: 2 and 4 identifier digits around the allowed 3, 800
    // after 7FF, a ninth data byte, and R9 after R8. "123#ABC" fails on the lone C, and "123#RAB"
    // because two characters follow the R.
    const Case cases[] = {
        {"123AB01", "expected <id>#<data>"},
        {"12#AB", "3 hex digits (11-bit) or 8 (29-bit)"},
        {"1234#AB", "3 hex digits"},
        {"#AB", "3 hex digits"},
        {"12G#AB", "identifier \"12G\" is not hexadecimal"},
        {"800#00", "at most 7FF"},
        {"20000000#00", "at most 1FFFFFFF"},
        {"123#ABC", "pairs of hex digits"},
        {"123#A.B", "pairs of hex digits"},
        {"123#XY", "not hexadecimal"},
        {"123#010203040506070809", "more than 8 data bytes"},
        {"123#R9", "one digit 0-8"},
        {"123#R12", "one digit 0-8"},
        {"123#RAB", "one digit 0-8"},
        {"123##1AB", "CAN FD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parseFrameText(c.text);
        ASSERT_FALSE(parsed.ok());
        // Only a part of the message is compared, so its surrounding words can change without
        // breaking the row.
        EXPECT_NE(parsed.error().text().find(c.why), std::string::npos) << parsed.error().text();
        EXPECT_NE(parsed.error().text().find(c.text), std::string::npos) << "names the text it refused";
    }
}

TEST(FrameText, FormatsFramesAndLogLines) {
    struct Case {
        CanFrame frame;
        std::int64_t micros;
        const char* text;
        const char* logLine;
        const char* listLine;
    };
    // Each frame goes through the three formatters. The times test the six-digit fraction: 5
    // microseconds must print as 0.000005, and 1'000'000 as 1.000000.
    const Case cases[] = {
        {frame(0x123, false, false, 2, {0xAB, 0x01}), 1'700'000'000'012'345, "123#AB01",
         "(1700000000.012345) loomcan3 123#AB01", "loomcan3   123   [2]  AB 01"},
        {frame(0x1ABCDEF0, true, false, 1, {0x11}), 5, "1ABCDEF0#11", "(0.000005) loomcan3 1ABCDEF0#11",
         "loomcan3   1ABCDEF0   [1]  11"},
        {frame(0x5, false, true, 0), 1'000'000, "005#R", "(1.000000) loomcan3 005#R", "loomcan3   005   [0]  remote request"},
        {frame(0x5, true, true, 4), 0, "00000005#R4", "(0.000000) loomcan3 00000005#R4",
         "loomcan3   00000005   [4]  remote request"},
        {frame(0x7FF, false, false, 0), 0, "7FF#", "(0.000000) loomcan3 7FF#", "loomcan3   7FF   [0]"},
        // A record may claim more than 8 bytes; never more than 8 are shown.
        {frame(0x100, false, false, 12, {1, 2, 3, 4, 5, 6, 7, 8}), 0, "100#0102030405060708",
         "(0.000000) loomcan3 100#0102030405060708", "loomcan3   100   [12]  01 02 03 04 05 06 07 08"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(formatFrameText(c.frame), c.text);
        // Port 3 is fixed here and below, which is why the expected lines all say loomcan3.
        EXPECT_EQ(formatLogLine(c.micros, 3, c.frame), c.logLine);
        EXPECT_EQ(formatListLine(3, c.frame), c.listLine);
    }
}

TEST(FrameText, PrintedFramesParseBackToThemselves) {
    // The frames mix both formats, data and remote requests, full and empty data. The third prints
    // as 00000000#R3, so it loses its format if the zero padding goes and its length if the digit
    // goes.
    const CanFrame frames[] = {frame(0x123, false, false, 2, {0xAB, 0x01}), frame(0x1ABCDEF0, true, false, 8, {1, 2, 3, 4, 5, 6, 7, 8}),
                               frame(0, true, true, 3), frame(0x7FF, false, false, 0)};
    for (const auto& f : frames) {
        const std::string text = formatFrameText(f);
        SCOPED_TRACE(text);
        auto parsed = parseFrameText(text);
        ASSERT_TRUE(parsed.ok());
        EXPECT_EQ(*parsed, f);
    }
}

}  // namespace
}  // namespace loomcan::tools
