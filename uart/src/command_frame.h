#pragma once
// The text command frame and the reply checksum.
//
//   text | checksum (optional): two upper-case hex digits of the low 8 bits of the sum of
//   the text's bytes | terminator: CR, or the caller's end character or bytes | zero byte
//
// The frame is built in the port's 1024-byte send buffer; the zero byte is not sent.
// Example: "S" with the checksum gives 53 35 33 0D ("S53\r"), without it 53 0D.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace loomcan::uart {

inline constexpr std::size_t kSendBufferBytes = 1024;
// Reply bytes a receive stores at most; the zero byte after them makes 1023.
inline constexpr std::size_t kReplyLimit = 1022;
// The command exchanges send at most this many characters of the caller's text.
inline constexpr std::size_t kExchangeTextLimit = 1022;
inline constexpr std::uint8_t kCr = 0x0D;

std::array<char, 2> checksumDigits(std::span<const std::uint8_t> bytes);

// With the checksum asked, a reply passes when it is at least two characters long and
// ends in the upper-case digits of the sum of the bytes before them.
bool replyChecksumPasses(std::span<const std::uint8_t> reply);

enum class TextCut {
    AtFirstSpace,  // the text ends at its first space
    AtLimit,       // the text ends after kExchangeTextLimit characters
};

// Text characters that fit the send buffer beside the checksum, the terminator and the
// zero byte; nothing when even those do not fit.
std::optional<std::size_t> textRoom(bool checksum, std::size_t terminatorLength);

// The length of the caller's text after the cut, or nothing when the cut text is longer
// than `room`. Reads no further than the cut needs (at most room + 1 characters for
// AtFirstSpace, kExchangeTextLimit for AtLimit). The text is not changed.
std::optional<std::size_t> cutLength(const char* text, TextCut cut, std::size_t room);

// Builds the frame in `buffer` (text of at most textRoom() characters) and returns the
// number of bytes to send; a zero byte follows them in the buffer.
std::size_t buildFrame(std::span<std::uint8_t, kSendBufferBytes> buffer, std::span<const std::uint8_t> text,
                       bool checksum, std::span<const std::uint8_t> terminator);

}  // namespace loomcan::uart
