#pragma once
// Bit rates the simulated controllers run at.
#include <cstdint>
#include <optional>

namespace loomcan::sim::drivers {

// The controllers' clock on the boards; the two bus-timing bytes divide it.
inline constexpr std::uint32_t kBoardControllerClockHz = 16'000'000;

// Bit rate of a board port from the configuration record's bit-rate index (1-8: 10, 20,
// 50, 125, 250, 500, 800, 1000 kbit/s) or, for index 0, from the bus-timing bytes: a time
// quantum of 2 × (prescaler) controller clock cycles, 1 + segment 1 + segment 2 quanta per
// bit, rounded to whole bit/s. Nothing for an index above 8.
std::optional<std::uint32_t> boardBitRate(std::uint8_t index, std::uint8_t timing0, std::uint8_t timing1);

// The bit rates a Tarrock port runs at: 10, 20, 50, 100, 125, 250, 500, 800, 1000 kbit/s.
bool tarrockBitRateSupported(std::uint32_t bitRate);

}  // namespace loomcan::sim::drivers
