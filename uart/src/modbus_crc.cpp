/*
 * Carries the CRC as two separate bytes, each input byte costing two table lookups; empty input
 * returns FF FF.
 */
#include "modbus_crc.h"

namespace loomcan::uart {

std::array<std::uint8_t, 2> modbusCrc(std::span<const std::uint8_t> data) {
    std::uint8_t first = 0xFF, second = 0xFF;
    for (std::uint8_t byte : data) {
        const std::uint8_t index = byte ^ first;
        first = second ^ kCrcTableFirst[index];
        second = kCrcTableSecond[index];
    }
    return {first, second};
}

}  // namespace loomcan::uart
