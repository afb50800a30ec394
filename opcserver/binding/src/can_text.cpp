/*
 * Turns CAN messages into the text shown as tag values and reads such text back into messages.
 * CanMessageText builds the text left to right in a stack buffer, with putHex returning the next
 * free position. ParseCanText picks the frame type from the first character, cuts fixed-position
 * fields with field() and reads each through ReadHexField. Nothing is shared between calls.
 */
#include "loomcan/opc/binding/can_text.h"

#include <algorithm>
#include <cstdio>

namespace loomcan::opc::binding {

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The characters [from, from + count) of `text` that exist.
std::string_view field(std::string_view text, std::size_t from, std::size_t count) {
    // substr throws when the start lies past the end, so a text that is too short gives an empty
    // field here, which reads as 0.
    if (from >= text.size()) return {};
    return text.substr(from, count);
}

// `v` in upper-case hexadecimal, at least `width` digits (printf's "%0<width>X").
char* putHex(char* p, std::uint32_t v, int width) {
    // Eight digits hold any 32-bit value. They are collected lowest first and written out
    // reversed; the do-while gives zero one digit, so 0x12 at width 3 becomes "012".
    char digits[8];
    int n = 0;
    do {
        digits[n++] = "0123456789ABCDEF"[v & 0xF];
        v >>= 4;
    } while (v != 0);
    for (int i = n; i < width; ++i) *p++ = '0';
    while (n > 0) *p++ = digits[--n];
    return p;
}

}  // namespace

std::string CanMessageText(const CanMessage& m) {
    char text[32];  // the longest: "e" + 8 + 2 + 16 digits + '\n'
    char* p = text;
    if (m.mode == 0 && m.rtr == 0) *p++ = 't';
    else if (m.mode == 1 && m.rtr == 0) *p++ = 'e';
    else if (m.mode == 0 && m.rtr == 1) *p++ = 'T';
    else if (m.mode == 1 && m.rtr == 1) *p++ = 'E';
    // The 8-digit form only for mode 1: a mode other than 0 and 1 prints like a standard id.
    p = putHex(p, m.id, m.mode == 1 ? 8 : 3);
    p = putHex(p, m.length, 1);
    if (m.rtr != 1) {
        for (const std::uint8_t b : m.data) p = putHex(p, b, 2);
    }
    *p++ = '\n';
    return std::string(text, static_cast<std::size_t>(p - text));
}

std::int32_t ReadHexField(std::string_view f) {
    std::size_t i = 0;
    while (i < f.size() && blank(f[i])) ++i;
    bool negative = false;
    if (i < f.size() && (f[i] == '+' || f[i] == '-')) negative = f[i++] == '-';
    // In a two-character data field "0x" has no digit after it, so it is not skipped and reads as
    // 0.
    if (i + 2 < f.size() && f[i] == '0' && (f[i + 1] == 'x' || f[i + 1] == 'X') && hexDigit(f[i + 2]) >= 0) i += 2;
    std::int64_t v = 0;
    bool clamped = false;
    for (; i < f.size(); ++i) {
        const int d = hexDigit(f[i]);
        if (d < 0) break;
        if (!clamped) {
            v = v * 16 + d;
            // Accumulating stops once past 80000000, so a long digit run cannot overflow the
            // 64-bit value. The limit is one above 7FFFFFFF because -80000000 is still in range.
            if (v > std::int64_t{0x80000000}) clamped = true;
        }
    }
    if (negative) {
        v = -std::min<std::int64_t>(v, std::int64_t{0x80000000});
        return static_cast<std::int32_t>(v);
    }
    return static_cast<std::int32_t>(std::min<std::int64_t>(v, std::int64_t{0x7FFFFFFF}));
}

std::optional<CanMessage> ParseCanText(std::string_view text) {
    if (text.empty()) return std::nullopt;
    CanMessage m;
    switch (text[0]) {
        case 't': m.mode = 0; m.rtr = 0; break;
        case 'e': m.mode = 1; m.rtr = 0; break;
        case 'T': m.mode = 0; m.rtr = 1; break;
        case 'E': m.mode = 1; m.rtr = 1; break;
        default: return std::nullopt;
    }
    const bool extended = m.mode == 1;
    const std::size_t idDigits = extended ? 8 : 3;
    // Masking comes after the signed read: " -1" reads as -1, all bits set, and becomes 7FF.
    m.id = static_cast<std::uint32_t>(ReadHexField(field(text, 1, idDigits))) & (extended ? 0x1FFFFFFFu : 0x7FFu);
    const std::int32_t length = ReadHexField(field(text, 1 + idDigits, 1));
    // A single digit can reach F. Clamping to 8 before the loop keeps its index inside m.data.
    m.length = static_cast<std::uint8_t>(std::clamp<std::int32_t>(length, 0, kMaxDataBytes));
    if (m.rtr == 0) {
        // Data follows the letter, the id and the length digit: position 5 for standard, 10 for
        // extended.
        const std::size_t dataStart = 2 + idDigits;
        for (std::size_t i = 0; i < m.length; ++i) {
            m.data[i] = static_cast<std::uint8_t>(ReadHexField(field(text, dataStart + 2 * i, 2)));
        }
    }
    return m;
}

}  // namespace loomcan::opc::binding
