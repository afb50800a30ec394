/*
 * Checks the frame code with tables of literal cases: whole frames as they go on the wire, replies
 * that pass or fail, and the limits on text length. The expected bytes are written out by hand
 * instead of being computed with checksumDigits, so an error in the sum or in digit order shows
 * up. Each row runs under a trace that identifies it on failure.
 */
#include "command_frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace loomcan::uart {
namespace {

// The span borrows the string's storage, so the string must outlive its use. The length comes from
// size(), so a zero byte inside the string would not end it.
std::span<const std::uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(CommandFrame, TextChecksumAndTerminator) {
    struct Case {
        std::string text;
        bool checksum;
        std::string terminator;
        std::string wire;
    };
    const Case cases[] = {
        {"S", true, "\r", "S53\r"},  // 0x53
        {"S", false, "\r", "S\r"},
        {"!01", true, "\r", "!0182\r"},       // 0x21 + 0x30 + 0x31
        {"RA", true, "#", "RA93#"},           // 0x52 + 0x41, end character in place of CR
        {"P1B4", true, "\r\n", "P1B4F7\r\n"},  // 0x50 + 0x31 + 0x42 + 0x34, caller's terminator
        {"", true, "\r", "00\r"},
        {"\xFF\xFF", true, "\r", "\xFF\xFF" "FE\r"},  // 0x1FE: only the low 8 bits
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wire);
        std::array<std::uint8_t, kSendBufferBytes> buffer;
        // A non-zero fill ensures that the zero found at buffer[n] was written by buildFrame and
        // not left over.
        buffer.fill(0xEE);
        const std::size_t n = buildFrame(buffer, bytes(c.text), c.checksum, bytes(c.terminator));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), n), c.wire);
        EXPECT_EQ(buffer[n], 0) << "zero byte after the frame";
    }
}

TEST(CommandFrame, ReplyChecksum) {
    struct Case {
        std::string reply;
        bool passes;
    };
    const Case cases[] = {
        {"!0182", true},  {"!0183", false}, {"Z5A", true}, {"Z5a", false},  // lower-case digits fail
        {"00", true},     {"0", false},     {"", false},   {"\xFF\xFF" "FE", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        EXPECT_EQ(replyChecksumPasses(bytes(c.reply)), c.passes);
    }
}

TEST(CommandFrame, TextCutsAndRoom) {
    EXPECT_EQ(textRoom(false, 1), 1022u);
    EXPECT_EQ(textRoom(true, 1), 1020u);
    // 1023 terminator bytes and the zero byte fill all 1024, so room is zero, which is still a
    // valid answer; one byte more gives nothing.
    EXPECT_EQ(textRoom(false, 1023), 0u);
    EXPECT_EQ(textRoom(false, 1024), std::nullopt);

    const std::string long2000(2000, 'x');
    const std::string long1021(1021, 'x');
    struct Case {
        const char* name;
        std::string text;
        TextCut cut;
        std::size_t room;
        std::optional<std::size_t> length;
    };
    // In "space past room" the space is at index 1021 but the scan ends at 1020, so there is no
    // length. "short" gives 7 because AtLimit counts the space like any other character.
    const Case cases[] = {
        {"space", "P1B4 rest", TextCut::AtFirstSpace, 1022, 4},
        {"no space", "RA", TextCut::AtFirstSpace, 1022, 2},
        {"leading space", " RA", TextCut::AtFirstSpace, 1022, 0},
        {"space past room", long1021 + " x", TextCut::AtFirstSpace, 1020, std::nullopt},
        {"exactly room", long1021.substr(0, 1020), TextCut::AtFirstSpace, 1020, 1020},
        {"limit cut", long2000, TextCut::AtLimit, 1022, 1022},
        {"limit cut too long for checksum", long2000, TextCut::AtLimit, 1020, std::nullopt},
        {"short", "RA rest", TextCut::AtLimit, 1022, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cutLength(c.text.c_str(), c.cut, c.room), c.length);
    }
}

}  // namespace
}  // namespace loomcan::uart
