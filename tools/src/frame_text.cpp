/*
 * Converts CAN frames to and from the compact <id>#<data> text and prints the longer log and list
 * lines. parseFrameText splits at the first '#', settles the identifier and its format, then reads
 * either a remote request or data bytes. formatFrameText writes text the parser takes back, and
 * formatLogLine puts a timestamp and port before it. The formatters never read more than
 * kMaxDataBytes bytes, whatever length a frame claims.
 */
#include "loomcan/tools/frame_text.h"

#include <cstdio>

namespace loomcan::tools {

namespace {

using platform::Error;
using platform::Result;

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

Error malformed(std::string_view text, const std::string& why) {
    return Error{"malformed frame \"" + std::string(text) + "\": " + why, 0};
}

void appendHexByte(std::string& out, std::uint8_t byte) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0xF];
}

}  // namespace

Result<CanFrame> parseFrameText(std::string_view text) {
    const auto hash = text.find('#');
    if (hash == std::string_view::npos) return malformed(text, "expected <id>#<data> or <id>#R");
    const std::string_view idText = text.substr(0, hash);
    std::string_view rest = text.substr(hash + 1);
    // Tested before the identifier so that "123##1AB" gets a message about CAN FD and not one
    // about bad data.
    if (!rest.empty() && rest.front() == '#') return malformed(text, "CAN FD frames (\"##\") are not supported");

    CanFrame frame;
    if (idText.size() != 3 && idText.size() != 8)
        return malformed(text, "the identifier takes 3 hex digits (11-bit) or 8 (29-bit)");
    for (const char c : idText) {
        const int v = hexValue(c);
        if (v < 0) return malformed(text, "identifier \"" + std::string(idText) + "\" is not hexadecimal");
        // Each digit moves the earlier ones up four bits: "123" gives 1, 12, then 123 in hex. The
        // size check above keeps this to 8 digits, which fit in 32 bits.
        frame.id = (frame.id << 4) | static_cast<std::uint32_t>(v);
    }
    // The number of digits picks the format, not the value: "00000005" is a 29-bit identifier 5.
    frame.extended = idText.size() == 8;
    // Three digits can spell up to FFF and eight up to FFFFFFFF, so the digit count alone does not
    // keep the identifier in range.
    if (frame.id > (frame.extended ? kMaxExtendedId : kMaxStandardId))
        return malformed(text, frame.extended ? "a 29-bit identifier is at most 1FFFFFFF"
                                              : "an 11-bit identifier is at most 7FF");

    // R is not a hex digit, so it cannot be mistaken for the start of a data byte.
    if (!rest.empty() && (rest.front() == 'R' || rest.front() == 'r')) {
        frame.remote = true;
        rest.remove_prefix(1);
        if (rest.empty()) return frame;
        if (rest.size() != 1 || rest.front() < '0' || rest.front() > '8')
            return malformed(text, "a remote request's length is one digit 0-8");
        frame.length = static_cast<std::uint8_t>(rest.front() - '0');
        return frame;
    }

    std::size_t i = 0;
    while (i < rest.size()) {
        // Dots may stand before, between and after bytes but not inside one: ".11..22." gives 11
        // 22, while "A.B" is refused below.
        if (rest[i] == '.') {
            ++i;
            continue;
        }
        if (i + 1 >= rest.size() || rest[i + 1] == '.')
            return malformed(text, "data bytes are pairs of hex digits");
        const int hi = hexValue(rest[i]), lo = hexValue(rest[i + 1]);
        if (hi < 0 || lo < 0) return malformed(text, "data \"" + std::string(rest) + "\" is not hexadecimal");
        // Checked before the store, so a ninth byte is refused and never written past the array.
        if (frame.length == kMaxDataBytes) return malformed(text, "more than 8 data bytes");
        frame.data[frame.length++] = static_cast<std::uint8_t>((hi << 4) | lo);
        i += 2;
    }
    return frame;
}

std::string formatFrameText(const CanFrame& frame) {
    char id[12];
    // The zero padding carries the format: identifier 5 prints as 005 or 00000005, and
    // parseFrameText tells them apart by length.
    std::snprintf(id, sizeof id, frame.extended ? "%08X" : "%03X", frame.id);
    std::string out = id;
    out += '#';
    const std::uint8_t length = frame.length > kMaxDataBytes ? kMaxDataBytes : frame.length;
    if (frame.remote) {
        out += 'R';
        // The capped length keeps this a single digit; a length of 0 is left out, giving a plain
        // "R".
        if (length > 0) out += static_cast<char>('0' + length);
        return out;
    }
    for (std::uint8_t i = 0; i < length; ++i) appendHexByte(out, frame.data[i]);
    return out;
}

std::string formatTimestamp(std::int64_t micros) {
    // A negative value would leave a negative remainder and put a minus sign inside the fraction.
    if (micros < 0) micros = 0;
    char buf[40];
    std::snprintf(buf, sizeof buf, "(%lld.%06lld)", static_cast<long long>(micros / 1'000'000),
                  static_cast<long long>(micros % 1'000'000));
    return buf;
}

std::string formatLogLine(std::int64_t micros, unsigned port, const CanFrame& frame) {
    return formatTimestamp(micros) + " loomcan" + std::to_string(port) + " " + formatFrameText(frame);
}

std::string formatListLine(unsigned port, const CanFrame& frame) {
    char head[48];
    // The brackets show the length the frame claims, while the bytes after them stop at 8: a
    // length of 12 prints [12] and 8 bytes.
    std::snprintf(head, sizeof head, frame.extended ? "loomcan%-2u  %08X   [%u]" : "loomcan%-2u  %03X   [%u]", port,
                  frame.id, static_cast<unsigned>(frame.length));
    std::string out = head;
    if (frame.remote) return out + "  remote request";
    const std::uint8_t length = frame.length > kMaxDataBytes ? kMaxDataBytes : frame.length;
    for (std::uint8_t i = 0; i < length; ++i) {
        out += i == 0 ? "  " : " ";
        appendHexByte(out, frame.data[i]);
    }
    return out;
}

}  // namespace loomcan::tools
