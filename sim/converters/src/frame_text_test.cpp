/*
 * Tests the frame text in both directions. Table cases compare frameText() with exact strings and
 * run HostTextParser over whole inputs, whose items describe() condenses into one short string.
 * Separate tests feed one parser in several pieces, to show that a frame survives being split and
 * that a pause ends a run of garbage.
 */
#include "loomcan/sim/frame_text.h"

#include <gtest/gtest.h>

#include <vector>

namespace loomcan::sim {
namespace {

// The length is given apart from the data, because a remote frame has a length without data and a
// data frame may leave its bytes at their defaults.
CanFrame make(std::uint32_t id, bool extended, bool remote, std::uint8_t length, std::vector<std::uint8_t> data = {}) {
    CanFrame f;
    f.id = id;
    f.extended = extended;
    f.remote = remote;
    f.length = length;
    for (std::size_t i = 0; i < data.size(); ++i) f.data[i] = data[i];
    return f;
}

TEST(FrameText, BuildsConverterFrames) {
    struct Case {
        CanFrame frame;
        const char* text;
    };
    const Case cases[] = {
        {make(0x7FF, false, false, 0), "t7FF0\r"},
        {make(0x123, false, false, 2, {0xAB, 0x01}), "t1232AB01\r"},
        {make(0x123, true, true, 8), "E000001238\r"},
        {make(0x123, false, true, 4), "T1234\r"},
        {make(0x123, true, true, 4), "E000001234\r"},
        {make(0x1FFFFFFF, true, false, 8, {1, 2, 3, 4, 5, 6, 7, 0xFF}), "e1FFFFFFF801020304050607FF\r"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(frameText(c.frame), c.text);
    }
    // The longest frame text (extended, eight bytes) is 27 characters with its CR.
    EXPECT_EQ(frameText(make(0, true, false, 8)).size(), 27U);
}

// Frames are written out again with frameText(), minus the CR, so the result shows the decoded
// frame and not the input: "t1232ab01" comes back as "F(t1232AB01)". Garbage shows only as "?",
// which makes the number of error items visible.
std::string describe(const std::vector<HostItem>& items) {
    std::string s;
    for (const auto& item : items) {
        switch (item.kind) {
            case HostItem::Kind::Frame: s += "F(" + frameText(item.frame).substr(0, frameText(item.frame).size() - 1) + ")"; break;
            case HostItem::Kind::Command: s += "C(" + item.text + ")"; break;
            case HostItem::Kind::Garbage: s += "?"; break;
        }
    }
    return s;
}

TEST(HostTextParser, TakesWhatADeviceTakesAndReportsTheRest) {
    struct Case {
        std::string input;
        bool commands;
        const char* items;
    };
    // Inputs with a NUL inside give their length explicitly, since a std::string made from a plain
    // literal would stop at the NUL. The flag decides between readings of the same text: "S" is a
    // command with it and garbage without it.
    const Case cases[] = {
        {"t1232AB01\r", false, "F(t1232AB01)"},
        {"t1232ab01\r", false, "F(t1232AB01)"},
        {"T1234\r", false, "F(T1234)"},
        {"E000001238\r", false, "F(E000001238)"},
        {"e1FFFFFFF0\r", false, "F(e1FFFFFFF0)"},
        {std::string("t1230\r\0t1231AA\r\0", 16), false, "F(t1230)F(t1231AA)"},
        {"t1230\r\nt7FF0\r", false, "F(t1230)F(t7FF0)"},
        {"e200000000\r", false, "?"},
        {"t8000\r", false, "?"},
        {"t1239\r", false, "?"},
        {"t1232AB\r", false, "?"},
        {"t12G0\rt1230\r", false, "?F(t1230)"},
        {"t1230t1231", false, "?"},          // a frame without its CR, then an incomplete one
        {"ABCD", false, "?"},                // the keep-alive: one error answer, at once
        {"ABCDt1230\r", false, "?F(t1230)"},  // a frame right behind it still counts
        {"ABCDE000001234\r", false, "?F(E000001234)"},
        {"?\r", false, "?"},
        {"S\r", false, "?"},
        {"S\r", true, "C(S)"},
        {"P1B4\rRA\r", true, "C(P1B4)C(RA)"},
        {"s\r", true, "?"},
        {std::string("S\0\r", 3), true, "?"},
        {"\r\r\n", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        // A new parser for each case, so a case that ends in the middle of a frame or while
        // skipping cannot affect the next.
        HostTextParser parser(c.commands);
        std::vector<HostItem> items;
        parser.feed(c.input, items);
        EXPECT_EQ(describe(items), c.items);
    }
}

TEST(HostTextParser, FrameSplitAcrossReadsCountsOnceComplete) {
    HostTextParser parser(true);
    std::vector<HostItem> items;
    parser.feed("t1232A", items);
    EXPECT_TRUE(items.empty());
    parser.feed("B0", items);
    EXPECT_TRUE(items.empty());
    // Only the CR completes the frame: "t1232AB01" was already whole without it, yet no item may
    // appear before it.
    parser.feed("1\r", items);
    ASSERT_EQ(items.size(), 1U);
    EXPECT_EQ(items[0].frame, make(0x123, false, false, 2, {0xAB, 0x01}));
}

}  // namespace
}  // namespace loomcan::sim

namespace loomcan::sim {
namespace {

TEST(HostTextParser, APauseEndsARunOfGarbage) {
    HostTextParser parser(false);
    std::vector<HostItem> items;
    parser.feed("ABCD", items);
    // The parser is still skipping from the first "ABCD", so this adds no second item.
    parser.feed("ABCD", items);
    EXPECT_EQ(items.size(), 1U);  // one run
    parser.pause();
    parser.feed("ABCD", items);
    EXPECT_EQ(items.size(), 2U);  // the keep-alive 20 s later is answered again
    parser.feed("t12", items);
    parser.pause();  // a frame in progress survives a pause
    parser.feed("30\r", items);
    ASSERT_EQ(items.size(), 3U);
    EXPECT_EQ(items[2].kind, HostItem::Kind::Frame);
}

}  // namespace
}  // namespace loomcan::sim
