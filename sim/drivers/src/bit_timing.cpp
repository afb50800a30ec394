/*
 * Turns a board's bit-rate index or bus-timing bytes into bit/s, and tells which bit rates a
 * Tarrock module takes.
 */
#include "bit_timing.h"

#include <algorithm>
#include <array>

namespace loomcan::sim::drivers {

std::optional<std::uint32_t> boardBitRate(std::uint8_t index, std::uint8_t timing0, std::uint8_t timing1) {
    static constexpr std::array<std::uint32_t, 9> kByIndex = {0,      10'000,  20'000,  50'000,   125'000,
                                                              250'000, 500'000, 800'000, 1'000'000};
    if (index >= kByIndex.size()) return std::nullopt;
    if (index != 0) return kByIndex[index];
    const std::uint32_t prescaler = (timing0 & 0x3Fu) + 1;
    const std::uint32_t segment1 = (timing1 & 0x0Fu) + 1;
    const std::uint32_t segment2 = ((timing1 >> 4) & 0x07u) + 1;
    // A bit lasts one sync quantum plus both segments, each quantum being two prescaled clocks.
    // Bytes 0x00 and 0x1C give 2 * 1 * (1 + 13 + 2) = 32 clocks, 500000 bit/s at 16 MHz. The
    // divisor is at least 6, and adding half of it rounds to nearest.
    const std::uint32_t clocksPerBit = 2 * prescaler * (1 + segment1 + segment2);
    return (kBoardControllerClockHz + clocksPerBit / 2) / clocksPerBit;
}

bool tarrockBitRateSupported(std::uint32_t bitRate) {
    static constexpr std::array<std::uint32_t, 9> kRates = {10'000,  20'000,  50'000,  100'000,  125'000,
                                                            250'000, 500'000, 800'000, 1'000'000};
    return std::find(kRates.begin(), kRates.end(), bitRate) != kRates.end();
}

}  // namespace loomcan::sim::drivers
