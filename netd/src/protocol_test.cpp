/*
 * Checks the reader, the parser and the formatter against tables of inputs and expected results.
 * Each table is walked in one loop, with SCOPED_TRACE naming the case, so a failure shows which
 * input caused it. Parsed frames are compared whole with ones built by the helper frame(), and the
 * last test feeds formatter output back through the reader. No state passes from one test to
 * another.
 */
#include "protocol.h"

#include <gtest/gtest.h>

namespace loomcan::netd {
namespace {

TEST(ElementReader, SplitsStreamsIntoElementsAndRefusesAnythingElse) {
    using Fault = ElementReader::Fault;
    // The chunks go to one reader in order. `elements` is what all of them give together, and
    // `fault` is the result of the last call.
    struct Case {
        std::vector<std::string> chunks;
        std::vector<std::string> elements;
        Fault fault;
    };
    // Longer than kMaxElementBytes and never closed, so the reader has to give up while it is
    // still waiting for '>'.
    const std::string endless(300, 'A');
    // The last two cases sit on either side of the limit. 252 x's, two spaces and two brackets
    // make exactly 256 bytes and pass; with 253 x's the closing space is one character too many.
    // In the case with junk, the element before the fault must still be delivered.
    const Case cases[] = {
        {{"< hi >"}, {"hi"}, Fault::None},
        {{"< open loomcan0 >< rawmode >"}, {"open loomcan0", "rawmode"}, Fault::None},
        {{"< send 1", "23 0 >\r\n  <echo>"}, {"send 123 0", "echo"}, Fault::None},
        {{"<", ">"}, {""}, Fault::None},
        {{"< partial"}, {}, Fault::None},
        {{"< echo > junk < echo >"}, {"echo"}, Fault::Malformed},
        {{"< echo < echo >"}, {}, Fault::Malformed},
        {{"< e\x01 >"}, {}, Fault::Malformed},
        {{"< \xC3\xA9 >"}, {}, Fault::Malformed},
        {{"<" + endless}, {}, Fault::TooLong},
        {{"< " + std::string(kMaxElementBytes - 4, 'x') + " >"}, {std::string(kMaxElementBytes - 4, 'x')}, Fault::None},
        {{"< " + std::string(kMaxElementBytes - 3, 'x') + " >"}, {}, Fault::TooLong},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chunks.front().substr(0, 40));
        // A new reader for each case, since a fault would otherwise carry over into the next.
        ElementReader reader;
        std::vector<std::string> got;
        Fault fault = Fault::None;
        // Keeping only the last result is enough, because a reader that has failed returns the
        // same fault from then on.
        for (const auto& chunk : c.chunks) fault = reader.feed(chunk, got);
        EXPECT_EQ(got, c.elements);
        EXPECT_EQ(fault, c.fault);
    }
}

TEST(ElementReader, TakesNothingAfterAFault) {
    ElementReader reader;
    std::vector<std::string> got;
    EXPECT_EQ(reader.feed("x", got), ElementReader::Fault::Malformed);
    // This input is valid by itself; it has to fail because of the "x" before it, with the first
    // fault reported again.
    EXPECT_EQ(reader.feed("< echo >", got), ElementReader::Fault::Malformed);
    EXPECT_TRUE(got.empty());
}

// The texts are compared in full because the server puts them into the error reply that the client
// reads.
TEST(ParseCommand, ReadsTheCommandsServedAndNamesTheOthers) {
    using Kind = Command::Kind;
    struct Case {
        const char* element;
        Kind kind;
        std::string text;
    };
    // The two bad identifiers fail at different checks: 123456789 has nine digits and is not
    // parsed at all, while 20000000 parses and is then above the range. The name abcdefghijklmnopq
    // has 17 letters, one over the limit. OPEN is unknown because words are matched with their
    // case.
    const Case cases[] = {
        {"open loomcan0", Kind::Open, "loomcan0"},
        {"open  loomcan49 ", Kind::Open, "loomcan49"},
        {"open", Kind::Malformed, "open: one bus name expected"},
        {"open a b", Kind::Malformed, "open: one bus name expected"},
        {"open abcdefghijklmnopq", Kind::Malformed, "open: bus name longer than 16 characters"},
        {"rawmode", Kind::RawMode, ""},
        {"rawmode now", Kind::Malformed, "rawmode: no arguments expected"},
        {"echo", Kind::Echo, ""},
        {"bcmmode", Kind::Unsupported, "bcmmode"},
        {"controlmode", Kind::Unsupported, "controlmode"},
        {"isotpmode", Kind::Unsupported, "isotpmode"},
        {"subscribe 0 0 123", Kind::Unsupported, "subscribe"},
        {"hello", Kind::Unknown, "hello"},
        {"OPEN loomcan0", Kind::Unknown, "OPEN"},
        {"", Kind::Malformed, "empty command"},
        {"send 123", Kind::Malformed, "send: identifier and length expected"},
        {"send 12G 0", Kind::Malformed, "send: bad identifier 12G"},
        {"send 123456789 0", Kind::Malformed, "send: bad identifier 123456789"},
        {"send 20000000 0", Kind::Malformed, "send: identifier above 1FFFFFFF"},
        {"send 123 9", Kind::Malformed, "send: length 0-8 expected"},
        {"send 123 2 AB", Kind::Malformed, "send: 2 data bytes expected, 1 given"},
        {"send 123 2  ", Kind::Malformed, "send: 2 data bytes expected, 0 given"},
        {"send 123 1 100", Kind::Malformed, "send: bad data byte 100"},
        {"sendrtr 123 2 AB", Kind::Malformed, "sendrtr: a remote frame carries no data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.element);
        const Command got = parseCommand(c.element);
        EXPECT_EQ(got.kind, c.kind);
        EXPECT_EQ(got.text, c.text);
    }
}

// The bytes not given are zero, as in a new Frame. This matters because == compares all 8 bytes,
// including those beyond the length.
Frame frame(std::uint32_t id, bool extended, bool remote, std::uint8_t length, std::array<std::uint8_t, 8> data = {}) {
    Frame f;
    f.id = id;
    f.extended = extended;
    f.remote = remote;
    f.length = length;
    f.data = data;
    return f;
}

TEST(ParseCommand, ReadsFramesWithTheirFormat) {
    struct Case {
        const char* element;
        Frame frame;
    };
    const Case cases[] = {
        {"send 123 0", frame(0x123, false, false, 0)},
        {"send 7FF 2 ab 1", frame(0x7FF, false, false, 2, {0xAB, 0x01})},
        // Eight digits name a 29-bit identifier, whatever its value.
        {"send 00000123 1 FF", frame(0x123, true, false, 1, {0xFF})},
        {"send 1AAAAAAA 2 1 F1", frame(0x1AAAAAAA, true, false, 2, {0x01, 0xF1})},
        // Fewer digits, but too large for 11 bits (how python-can writes identifiers).
        {"send 800 0", frame(0x800, true, false, 0)},
        {"send 1FFFFFFF 8 1 2 3 4 5 6 7 8", frame(0x1FFFFFFF, true, false, 8, {1, 2, 3, 4, 5, 6, 7, 8})},
        {"sendrtr 123 0", frame(0x123, false, true, 0)},
        {"sendrtr 1AAAAAAA 2", frame(0x1AAAAAAA, true, true, 2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.element);
        const Command got = parseCommand(c.element);
        // Both send commands give kind Send; the frame's remote flag separates them. The ASSERT
        // ends the test here, as the frame means nothing for another kind, and prints the parser's
        // message.
        ASSERT_EQ(got.kind, Command::Kind::Send) << got.text;
        EXPECT_EQ(got.frame, c.frame);
    }
}

TEST(FormatFrame, WritesFramesAsClientsReadThem) {
    struct Case {
        Frame frame;
        std::uint64_t stampUs;
        const char* text;
    };
    // The spaces are part of what is checked: a frame without data keeps two before the bracket.
    // Identifiers are padded to 3 or 8 digits, so 0x5 becomes 005 and an extended 0x123 becomes
    // 00000123. The stamp 1'700'000'000'999'999 does not fit in 32 bits and has the largest
    // fraction.
    const Case cases[] = {
        {frame(0x123, false, false, 2, {0xAB, 0x01}), 12'000'345, "< frame 123 12.000345 AB01 >"},
        {frame(0x5, false, false, 0), 0, "< frame 005 0.000000  >"},
        {frame(0x1ABCDEF0, true, false, 8, {1, 2, 3, 4, 5, 6, 7, 0xFF}), 1'700'000'000'999'999,
         "< frame 1ABCDEF0 1700000000.999999 01020304050607FF >"},
        {frame(0x123, true, false, 1, {0x11}), 1, "< frame 00000123 0.000001 11 >"},
        {frame(0x123, false, true, 4), 23'424'242, "< rtr 123 23.424242 4 >"},
        {frame(0x1AAAAAAA, true, true, 0), 5'000'000, "< rtr 1AAAAAAA 5.000000 0 >"},
        // A length above 8 is reported as stored, with the 8 bytes that exist.
        {frame(0x1, false, false, 9, {1, 2, 3, 4, 5, 6, 7, 8}), 0, "< frame 001 0.000000 0102030405060708 >"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(formatFrame(c.frame, c.stampUs), c.text);
    }
}

TEST(FormatError, KeepsTheReplyOneElement) {
    EXPECT_EQ(formatError("unknown command x"), "< error unknown command x >");
    EXPECT_EQ(formatError("no such bus <x>"), "< error no such bus _x_ >");
    std::vector<std::string> elements;
    ElementReader reader;
    // With the bracket left in, the reader would end the element after "error a" and then fault on
    // the "b" outside it.
    EXPECT_EQ(reader.feed(formatError("a > b"), elements), ElementReader::Fault::None);
    EXPECT_EQ(elements, std::vector<std::string>{"error a _ b"});
}

}  // namespace
}  // namespace loomcan::netd
