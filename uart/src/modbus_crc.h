#pragma once
// The Modbus RTU CRC-16 (initial value 0xFFFF, reflected polynomial 0xA001), computed a
// byte at a time with the standard pair of 256-entry tables. The result is two bytes,
// sent in this order: first = low byte of the CRC value, second = high byte.
// "123456789" gives 37 4B; 01 03 00 00 00 0A gives C5 CD.
#include <array>
#include <cstdint>
#include <span>

namespace loomcan::uart {

namespace detail {

constexpr std::uint16_t reflectedCrcOfByte(unsigned index) {
    std::uint16_t crc = static_cast<std::uint16_t>(index);
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) != 0 ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    return crc;
}

// half 0: what the first CRC byte takes in (the table traditionally called "high");
// half 1: what becomes the second CRC byte (the "low" table).
constexpr std::array<std::uint8_t, 256> crcTable(int half) {
    std::array<std::uint8_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) table[i] = static_cast<std::uint8_t>(reflectedCrcOfByte(i) >> (8 * half));
    return table;
}

}  // namespace detail

inline constexpr std::array<std::uint8_t, 256> kCrcTableFirst = detail::crcTable(0);
inline constexpr std::array<std::uint8_t, 256> kCrcTableSecond = detail::crcTable(1);
// Entries as the published tables print them.
static_assert(kCrcTableFirst[0] == 0x00 && kCrcTableFirst[1] == 0xC1 && kCrcTableFirst[2] == 0x81 &&
              kCrcTableFirst[255] == 0x40);
static_assert(kCrcTableSecond[0] == 0x00 && kCrcTableSecond[1] == 0xC0 && kCrcTableSecond[2] == 0xC1 &&
              kCrcTableSecond[255] == 0x40);

std::array<std::uint8_t, 2> modbusCrc(std::span<const std::uint8_t> data);

}  // namespace loomcan::uart
