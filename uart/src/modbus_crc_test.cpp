/*
 * Tests the CRC through the exported ModbusGetCRC16, so its pointer checks and result codes are
 * covered along with the arithmetic.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "loomcan/loomcan_uart.h"

namespace {

TEST(ModbusCrc, PublishedVectors) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> data;
        std::uint8_t first, second;  // in sending order
    };
    const Case cases[] = {
        {"check string", {'1', '2', '3', '4', '5', '6', '7', '8', '9'}, 0x37, 0x4B},
        {"read 10 holding registers", {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A}, 0xC5, 0xCD},
        {"read 1 register", {0x01, 0x03, 0x00, 0x01, 0x00, 0x01}, 0xD5, 0xCA},
        {"slave 17 read 3 registers", {0x11, 0x03, 0x00, 0x6B, 0x00, 0x03}, 0x76, 0x87},
        {"no bytes", {}, 0xFF, 0xFF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The third byte is a guard that must keep its 0xEE, and the zeros differ from every
        // expected CRC byte.
        std::uint8_t crc[3] = {0, 0, 0xEE};
        ASSERT_EQ(ModbusGetCRC16(c.data.data(), crc, static_cast<std::uint16_t>(c.data.size())), 0);
        EXPECT_EQ(crc[0], c.first);
        EXPECT_EQ(crc[1], c.second);
        EXPECT_EQ(crc[2], 0xEE) << "exactly two bytes written";
    }
}

// Each pointer is null in turn while the other is valid and the length is 1, so either one alone
// must cause the refusal.
TEST(ModbusCrc, NullPointersAreRefused) {
    const std::uint8_t data[1] = {1};
    std::uint8_t crc[2];
    EXPECT_EQ(ModbusGetCRC16(data, nullptr, 1), LOOMCAN_UART_LL_ARGUMENT);
    EXPECT_EQ(ModbusGetCRC16(nullptr, crc, 1), LOOMCAN_UART_LL_ARGUMENT);
}

}  // namespace
