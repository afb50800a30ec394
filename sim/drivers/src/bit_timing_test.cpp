/*
 * Checks the two bit-rate functions against tables: index lookup, timing-byte arithmetic and
 * refused indexes for the boards, then accepted and refused rates for Tarrock ports.
 */
#include "bit_timing.h"

#include <gtest/gtest.h>

#include <string>

namespace loomcan::sim::drivers {
namespace {

TEST(BoardBitRate, IndexTableAndTimingBytes) {
    struct Case {
        std::uint8_t index, timing0, timing1;
        std::optional<std::uint32_t> bitRate;
    };
    // The timing fields are stored one less than they count: 0x31 gives a prescaler of 50, so 100
    // clocks per quantum, and 0x1C gives segments of 13 and 2, so 16 quanta; 16 MHz / 1600 is 10
    // kbit/s.
    const Case cases[] = {
        {1, 0, 0, 10'000},       {2, 0, 0, 20'000},        {3, 0, 0, 50'000},
        {4, 0, 0, 125'000},      {5, 0, 0, 250'000},       {6, 0, 0, 500'000},
        {7, 0, 0, 800'000},      {8, 0, 0, 1'000'000},     {8, 0x04, 0x1C, 1'000'000},  // timing ignored
        {0, 0x04, 0x1C, 100'000},  // 5 × 2 clocks per quantum, 16 quanta per bit
        {0, 0x00, 0x14, 1'000'000}, {0, 0x01, 0x1C, 250'000}, {0, 0x31, 0x1C, 10'000},
        {0, 0xC4, 0x9C, 100'000},  // jump width and triple sampling do not change the rate
        {9, 0, 0, std::nullopt}, {255, 0, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("index " + std::to_string(c.index) + " timing " + std::to_string(c.timing0) + "/" +
                     std::to_string(c.timing1));
        EXPECT_EQ(boardBitRate(c.index, c.timing0, c.timing1), c.bitRate);
    }
}

TEST(TarrockBitRate, OnlyTheNineRates) {
    for (std::uint32_t rate : {10'000u, 20'000u, 50'000u, 100'000u, 125'000u, 250'000u, 500'000u, 800'000u, 1'000'000u})
        EXPECT_TRUE(tarrockBitRateSupported(rate)) << rate;
    // 9,999 and 1,000,001 lie just outside the limits and 33,333 between listed rates, so a plain
    // range check would fail here.
    for (std::uint32_t rate : {0u, 1u, 9'999u, 33'333u, 83'333u, 1'000'001u, 2'000'000u})
        EXPECT_FALSE(tarrockBitRateSupported(rate)) << rate;
}

}  // namespace
}  // namespace loomcan::sim::drivers
