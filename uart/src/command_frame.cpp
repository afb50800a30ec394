/*
 * Builds outgoing text commands and checks the checksum on replies, with no state kept between
 * calls. buildFrame does no length check of its own, so textRoom and cutLength must have bounded
 * the text first. checksumDigits serves both directions, which keeps sent and accepted digits in
 * the same upper-case form.
 */
#include "command_frame.h"

#include <cstring>

namespace loomcan::uart {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

}  // namespace

std::array<char, 2> checksumDigits(std::span<const std::uint8_t> bytes) {
    unsigned sum = 0;
    for (std::uint8_t b : bytes) sum += b;
    return {kHexDigits[(sum >> 4) & 0x0F], kHexDigits[sum & 0x0F]};
}

bool replyChecksumPasses(std::span<const std::uint8_t> reply) {
    if (reply.size() < 2) return false;
    const auto digits = checksumDigits(reply.first(reply.size() - 2));
    return reply[reply.size() - 2] == static_cast<std::uint8_t>(digits[0]) &&
           reply[reply.size() - 1] == static_cast<std::uint8_t>(digits[1]);
}

std::optional<std::size_t> textRoom(bool checksum, std::size_t terminatorLength) {
    // The last 1 is the zero byte: checksum and a one-byte terminator take 2 + 1 + 1 = 4, leaving
    // 1020.
    const std::size_t fixed = (checksum ? 2 : 0) + terminatorLength + 1;
    // Without this test the unsigned subtraction below would wrap to a huge room.
    if (fixed > kSendBufferBytes) return std::nullopt;
    return kSendBufferBytes - fixed;
}

std::optional<std::size_t> cutLength(const char* text, TextCut cut, std::size_t room) {
    if (cut == TextCut::AtLimit) {
        std::size_t n = ::strnlen(text, kExchangeTextLimit);
        return n <= room ? std::optional(n) : std::nullopt;
    }
    // Index `room` is included because a text of exactly `room` characters has its end there.
    for (std::size_t i = 0; i <= room; ++i)
        if (text[i] == '\0' || text[i] == ' ') return i;
    return std::nullopt;
}

std::size_t buildFrame(std::span<std::uint8_t, kSendBufferBytes> buffer, std::span<const std::uint8_t> text,
                       bool checksum, std::span<const std::uint8_t> terminator) {
    std::size_t n = 0;
    std::memcpy(buffer.data(), text.data(), text.size());
    n += text.size();
    if (checksum) {
        const auto digits = checksumDigits(text);
        buffer[n++] = static_cast<std::uint8_t>(digits[0]);
        buffer[n++] = static_cast<std::uint8_t>(digits[1]);
    }
    if (!terminator.empty()) std::memcpy(buffer.data() + n, terminator.data(), terminator.size());
    n += terminator.size();
    buffer[n] = 0;
    return n;
}

}  // namespace loomcan::uart
