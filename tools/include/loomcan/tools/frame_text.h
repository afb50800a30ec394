#pragma once
// The frame text of the usual Linux CAN utilities and their log line, for LoomCAN ports:
//   "123#AB01"     11-bit identifier (3 hex digits), data bytes as hex pairs ('.' allowed
//                  between bytes), 0-8 bytes
//   "1ABCDEF0#11"  29-bit identifier (8 hex digits)
//   "123#R", "123#R4"  remote request, with an optional requested length 0-8
// Log line: "(seconds.micros) loomcanN <frame text>", the form the usual log tools read.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "loomcan/platform/result.h"

namespace loomcan::tools {

inline constexpr std::uint32_t kMaxStandardId = 0x7FF;
inline constexpr std::uint32_t kMaxExtendedId = 0x1FFFFFFF;
inline constexpr std::uint8_t kMaxDataBytes = 8;

// One CAN message as the client API moves it (mode 1 = extended, RTR 1 = remote).
struct CanFrame {
    std::uint32_t id = 0;
    bool extended = false;
    bool remote = false;
    std::uint8_t length = 0;  // 0-8; a remote frame's requested length
    std::array<std::uint8_t, kMaxDataBytes> data{};  // zero past the length

    bool operator==(const CanFrame&) const = default;
};

// The frame a text describes, or an error saying what is wrong with it.
platform::Result<CanFrame> parseFrameText(std::string_view text);

// The text of a frame; upper-case hex, 3 or 8 identifier digits. A length above 8 is
// written as 8.
std::string formatFrameText(const CanFrame& frame);

// "(1700000000.012345) loomcan3 123#AB01" for a time in microseconds since the epoch (or
// since any other origin: relative times print the same way).
std::string formatLogLine(std::int64_t micros, unsigned port, const CanFrame& frame);

// The readable line: "loomcan3  123   [2]  AB 01", "loomcan3  1ABCDEF0   [4]  remote request".
std::string formatListLine(unsigned port, const CanFrame& frame);

// "(1700000000.012345)", the time prefix of both line forms; negative values print as 0.
std::string formatTimestamp(std::int64_t micros);

}  // namespace loomcan::tools
