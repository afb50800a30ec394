#pragma once
// The CAN message text of LoomCAN tags.
//
// Server to client (the value of every tag):
//   letter   "t" standard data, "e" extended data, "T" standard remote, "E" extended remote
//   id       "%03X" (standard) or "%08X" (extended), never masked (a standard id above FFF
//            gives more digits)
//   length   "%X" of the whole byte (above 15: two digits)
//   data     all 8 bytes "%02X" each for data frames, whatever the length; none for remote
//   end      line feed
// A mode other than 0 and 1 gives no letter and the 3-digit id; an RTR other than 0 and 1
// gives no letter and the data bytes, the 8-digit id only for mode 1. At most 28 characters.
//
// Client to server (a "CAN Out" write): the first character, compared exactly, picks the
// frame; then fixed fields (positions from 0): standard id 1-3, length 4, data byte i at
// 5+2i; extended id 1-8, length 9, data byte i at 10+2i. Each field is read as a signed
// 32-bit base-16 number (ReadHexField). The id is masked to 11 or 29 bits, the length kept
// within 0-8, and at most that many data bytes are read (none for remote frames).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace loomcan::opc::binding {

struct CanMessage {
    std::uint32_t id = 0;
    std::uint8_t mode = 0;  // 0 11-bit, 1 29-bit
    std::uint8_t rtr = 0;   // 0 data, 1 remote
    std::uint8_t length = 0;
    std::array<std::uint8_t, 8> data{};
    friend bool operator==(const CanMessage&, const CanMessage&) = default;
};

inline constexpr std::size_t kMaxCanTextChars = 28;
inline constexpr std::uint8_t kMaxDataBytes = 8;

std::string CanMessageText(const CanMessage& message);

// strtol-like, base 16, on exactly the characters of `field`: leading blanks, an optional
// sign, an optional "0x"/"0X" before a digit; reading stops at the first non-digit; no digit
// gives 0; beyond the signed 32-bit range the value sticks at 7FFFFFFF (or -80000000).
std::int32_t ReadHexField(std::string_view field);

// The message a written text describes; nothing when its first character is none of
// "t", "e", "T", "E" (the frame type is unknown, so nothing is sent).
std::optional<CanMessage> ParseCanText(std::string_view text);

}  // namespace loomcan::opc::binding
