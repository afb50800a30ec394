/*
 * Checks the configuration word, the baud rate table and the flow-control word against
 * LineSettings. The format tests cover both directions: arguments to word, then word to the fields
 * of the record. The flow-control tests split the work, one running through every word up to the
 * limit with both lines on, the other using word 0 to show what the line state alone decides.
 */
#include "line_settings.h"

#include <gtest/gtest.h>

namespace loomcan::uart {
namespace {

TEST(LineSettings, ConfigurationWord) {
    struct Case {
        std::uint32_t dataBits, parity, stopBits;
        std::optional<std::uint8_t> word;
    };
    // 0x100 + 8 would look like 8 data bits if it were cut to a byte before the range check.
    // Parity 0xFFFFFFFF would index far outside the parity table if it were let through.
    const Case cases[] = {
        {8, 0, 0, 0x03},         {5, 0, 0, 0x00},         {6, 1, 0, 0x09},  // odd: 001
        {7, 2, 1, 0x1E},         {8, 3, 0, 0x2B},         {8, 4, 2, 0x3F},  // even 011, mark 101, space 111
        {4, 0, 0, std::nullopt}, {9, 0, 0, std::nullopt}, {0, 0, 0, std::nullopt},
        {8, 5, 0, std::nullopt}, {8, 0, 3, std::nullopt}, {0x100 + 8, 0, 0, std::nullopt},
        {8, 0xFFFFFFFF, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.dataBits << "/" << c.parity << "/" << c.stopBits);
        EXPECT_EQ(configurationWord(c.dataBits, c.parity, c.stopBits), c.word);
    }
}

TEST(LineSettings, WordGivesFormat) {
    struct Case {
        std::uint32_t dataBits, parity, stopBits;
        std::uint8_t expectDataBits;
        Parity expectParity;
        StopBits expectStop;
    };
    // Stop arguments 1 and 2 give the same result, which depends on the data bits: two stop bits
    // with 8, one and a half with 5.
    const Case cases[] = {
        {8, 0, 0, 8, Parity::None, StopBits::One},   {8, 0, 1, 8, Parity::None, StopBits::Two},
        {8, 0, 2, 8, Parity::None, StopBits::Two},   {5, 1, 1, 5, Parity::Odd, StopBits::OneAndHalf},
        {5, 2, 2, 5, Parity::Even, StopBits::OneAndHalf}, {6, 3, 0, 6, Parity::Mark, StopBits::One},
        {7, 4, 0, 7, Parity::Space, StopBits::One},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.dataBits << "/" << c.parity << "/" << c.stopBits);
        LineSettings s = openingSettings();
        // The result is dereferenced unchecked, so every row here must hold arguments that
        // configurationWord accepts.
        applyConfigurationWord(s, *configurationWord(c.dataBits, c.parity, c.stopBits));
        EXPECT_EQ(s.dataBits, c.expectDataBits);
        EXPECT_EQ(s.parity, c.expectParity);
        EXPECT_EQ(s.stopBits, c.expectStop);
        EXPECT_EQ(s.parityCheck, c.expectParity != Parity::None);
    }
}

TEST(LineSettings, BaudRateTable) {
    EXPECT_EQ(baudRateIndex(50), 0u);
    EXPECT_EQ(baudRateIndex(7200), 11u);
    EXPECT_EQ(baudRateIndex(921600), 19u);
    // The refused rates include near misses such as 49 and 9601, because the lookup matches
    // exactly and never rounds to a neighbour.
    for (std::uint32_t rate : {0u, 49u, 9601u, 128000u, 1000000u}) EXPECT_EQ(baudRateIndex(rate), std::nullopt) << rate;
}

TEST(LineSettings, FlowControlWordRoundTrips) {
    for (unsigned word = 0; word <= kFlowWordLimit; ++word) {
        SCOPED_TRACE(word);
        LineSettings s = openingSettings();
        // Both lines are on here, but the word read back would be the same with them off, since
        // enabled and disabled set no bit.
        applyFlowControlWord(s, static_cast<std::uint8_t>(word), kLineDtr | kLineRts);
        // RTS handshake wins over toggle: bit 2 counts only without bit 1.
        const unsigned expected = (word & kFlowRtsHandshake) != 0 ? word & ~unsigned{kFlowRtsToggle} : word;
        EXPECT_EQ(flowControlWord(s), expected);
    }
}

TEST(LineSettings, PlainLinesFollowTheLineState) {
    struct Case {
        std::uint8_t lineState;
        DtrControl dtr;
        RtsControl rts;
    };
    const Case cases[] = {
        {0, DtrControl::Disable, RtsControl::Disable},
        {kLineDtr, DtrControl::Enable, RtsControl::Disable},
        {kLineRts, DtrControl::Disable, RtsControl::Enable},
        {kLineDtr | kLineRts, DtrControl::Enable, RtsControl::Enable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int{c.lineState});
        LineSettings s = openingSettings();
        // Word 0 asks for neither handshake nor toggle, so both outputs must come from the line
        // state, each from its own bit.
        applyFlowControlWord(s, 0, c.lineState);
        EXPECT_EQ(s.dtr, c.dtr);
        EXPECT_EQ(s.rts, c.rts);
    }
}

}  // namespace
}  // namespace loomcan::uart
