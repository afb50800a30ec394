/*
 * Turns the bytes a client sends into commands, and frames into the text sent back.
 * ElementReader::feed cuts the stream at its brackets; parseCommand then splits one element's text
 * into words, chooses by the first word and leaves the two send commands to parseSend. A command
 * with wrong arguments comes back as kind Malformed with the message for the client in its text,
 * whereas a break of the bracket rules becomes a lasting fault of the reader. In the other
 * direction appendFrame builds a line from hex and decimal digits. The reader alone keeps state
 * between calls.
 */
#include "protocol.h"

#include <cstdio>

namespace loomcan::netd {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The views point into `text`, so they last only as long as its characters do. Runs of whitespace
// separate words without making empty ones: "send 123 2  " gives three.
std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && isSpace(text[i])) ++i;
        const std::size_t start = i;
        while (i < text.size() && !isSpace(text[i])) ++i;
        if (i > start) out.push_back(text.substr(start, i - start));
    }
    return out;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// 1 to `maxDigits` hex digits.
bool parseHex(std::string_view text, std::size_t maxDigits, std::uint32_t& value) {
    // Callers allow at most 8 digits, so the shifts below lose no bits of the 32. "AB" goes 0xA,
    // then 0xA0 | 0xB = 0xAB. A bad digit later on leaves `value` partly written, so it counts
    // only when the result is true.
    if (text.empty() || text.size() > maxDigits) return false;
    value = 0;
    for (char c : text) {
        const int d = hexDigit(c);
        if (d < 0) return false;
        value = value << 4 | static_cast<std::uint32_t>(d);
    }
    return true;
}

Command malformed(std::string text) {
    Command c;
    c.kind = Command::Kind::Malformed;
    c.text = std::move(text);
    return c;
}

// "send" and "sendrtr": identifier, length and (data frames) exactly `length` bytes.
Command parseSend(const std::vector<std::string_view>& w, bool remote) {
    // w[0] exists because parseCommand has already turned away an element without words.
    const std::string word(w[0]);
    if (w.size() < 3) return malformed(word + ": identifier and length expected");
    Command c;
    c.kind = Command::Kind::Send;
    Frame& f = c.frame;
    if (!parseHex(w[1], 8, f.id)) return malformed(word + ": bad identifier " + std::string(w[1]));
    if (f.id > 0x1FFFFFFF) return malformed(word + ": identifier above 1FFFFFFF");
    // Kept apart from the number, since "00000123" and "123" both give 0x123 and only the digit
    // count tells them apart.
    f.extended = w[1].size() == 8 || f.id > 0x7FF;
    std::uint32_t length = 0;
    // A single digit is taken: "A" parses as 10 and fails the range, "08" fails for its two
    // digits.
    if (!parseHex(w[2], 1, length) || length > 8) return malformed(word + ": length 0-8 expected");
    f.length = static_cast<std::uint8_t>(length);
    f.remote = remote;
    const std::size_t given = w.size() - 3;
    if (remote) {
        if (given != 0) return malformed(word + ": a remote frame carries no data");
        return c;
    }
    // Since length is at most 8 here, this equality also keeps the loop below inside the 8 bytes
    // of f.data.
    if (given != length)
        return malformed(word + ": " + std::to_string(length) + " data bytes expected, " + std::to_string(given) + " given");
    for (std::size_t i = 0; i < given; ++i) {
        std::uint32_t byte = 0;
        if (!parseHex(w[3 + i], 2, byte)) return malformed(word + ": bad data byte " + std::string(w[3 + i]));
        f.data[i] = static_cast<std::uint8_t>(byte);
    }
    return c;
}

}  // namespace

// An element may arrive over several calls: m_inside and m_current carry its beginning to the next
// one. Elements completed before a fault are still appended, so the caller can handle them before
// it looks at the result.
ElementReader::Fault ElementReader::feed(std::string_view bytes, std::vector<std::string>& elements) {
    for (char c : bytes) {
        // The fault branches below only set m_fault and continue; the loop stops here at the next
        // character, and later calls stop at their first.
        if (m_fault != Fault::None) break;
        const auto u = static_cast<unsigned char>(c);
        if (!m_inside) {
            if (c == '<') {
                m_inside = true;
                m_current.clear();
            } else if (!isSpace(c)) {
                m_fault = Fault::Malformed;
            }
            continue;
        }
        if (c == '>') {
            m_inside = false;
            // "<>" and "< >" both give an empty string, which parseCommand answers with "empty
            // command".
            std::size_t b = 0, e = m_current.size();
            while (b < e && isSpace(m_current[b])) ++b;
            while (e > b && isSpace(m_current[e - 1])) --e;
            elements.push_back(m_current.substr(b, e - b));
            continue;
        }
        // Tabs and line ends may stand between words. The unsigned copy matters where char is
        // signed: byte 0xC3 would be negative there and pass as not above 0x7E.
        if (c == '<' || (u < 0x20 && !isSpace(c)) || u > 0x7E) {
            m_fault = Fault::Malformed;
            continue;
        }
        // The brackets count towards the limit.
        if (m_current.size() + 2 >= kMaxElementBytes) {
            // m_current holds at most 254 characters, spaces included; the 255th lands here, so
            // memory stays bounded when no '>' ever comes.
            m_fault = Fault::TooLong;
            continue;
        }
        m_current.push_back(c);
    }
    return m_fault;
}

Command parseCommand(std::string_view element) {
    // These are views into `element`, so what the Command keeps is copied into its own string.
    const auto w = words(element);
    if (w.empty()) return malformed("empty command");
    const std::string_view word = w[0];
    Command c;
    if (word == "open") {
        if (w.size() != 2) return malformed("open: one bus name expected");
        if (w[1].size() > kMaxBusNameBytes) return malformed("open: bus name longer than 16 characters");
        c.kind = Command::Kind::Open;
        c.text = std::string(w[1]);
        return c;
    }
    if (word == "rawmode" || word == "echo") {
        if (w.size() != 1) return malformed(std::string(word) + ": no arguments expected");
        c.kind = word == "rawmode" ? Command::Kind::RawMode : Command::Kind::Echo;
        return c;
    }
    if (word == "send") return parseSend(w, false);
    if (word == "sendrtr") return parseSend(w, true);
    // Listed so that the client hears "is not supported" for these instead of "unknown command".
    static constexpr std::string_view kUnsupported[] = {
        "bcmmode", "controlmode", "isotpmode", "add", "update", "delete", "filter", "muxfilter",
        "subscribe", "unsubscribe", "statistics", "isotpconf", "sendpdu",
    };
    for (auto u : kUnsupported) {
        if (word == u) {
            c.kind = Command::Kind::Unsupported;
            c.text = std::string(word);
            return c;
        }
    }
    c.kind = Command::Kind::Unknown;
    c.text = std::string(word);
    return c;
}

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

// Writes exactly `digits` digits, highest first, and drops higher bits: 0x123 with 3 digits is
// shifted by 8, 4 and 0. More than 8 digits would shift past the 32 bits.
void appendHex(std::string& out, std::uint32_t value, int digits) {
    for (int i = digits - 1; i >= 0; --i) out.push_back(kHexDigits[(value >> (4 * i)) & 0xF]);
}

// Digits are collected lowest first and then written in reverse; 345 with minDigits 6 becomes
// "000345". The buffer has room for the 20 digits of the largest 64-bit value, and minDigits must
// not exceed its 24.
void appendDecimal(std::string& out, unsigned long long value, int minDigits) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0 || n < minDigits);
    while (n > 0) out.push_back(digits[--n]);
}

}  // namespace

void appendFrame(std::string& out, const Frame& frame, std::uint64_t timestampUs) {
    const std::uint32_t id = frame.extended ? (frame.id & 0x1FFFFFFF) : (frame.id & 0x7FF);
    out += frame.remote ? "< rtr " : "< frame ";
    appendHex(out, id, frame.extended ? 8 : 3);
    out.push_back(' ');
    // 12000345 splits into 12 and 345, written as "12.000345"; without the padding to 6 digits it
    // would read as 12.345.
    appendDecimal(out, timestampUs / 1'000'000, 1);
    out.push_back('.');
    appendDecimal(out, timestampUs % 1'000'000, 6);
    out.push_back(' ');
    if (frame.remote) {
        appendDecimal(out, frame.length, 1);
        out += " >";
        return;
    }
    // The length field can hold more than 8, but the array has only 8 bytes to read.
    const unsigned length = frame.length > 8 ? 8 : frame.length;
    for (unsigned i = 0; i < length; ++i) appendHex(out, frame.data[i], 2);
    out += " >";
}

std::string formatFrame(const Frame& frame, std::uint64_t timestampUs) {
    std::string out;
    out.reserve(48);
    appendFrame(out, frame, timestampUs);
    return out;
}

std::string formatError(std::string_view text) {
    std::string out = "< error ";
    for (char c : text) out.push_back(c == '<' || c == '>' ? '_' : c);
    out += " >";
    return out;
}

}  // namespace loomcan::netd
