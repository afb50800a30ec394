/*
 * Converts between the forms the engine's data takes: IPv4 text and numbers, hex digits and
 * integers, CAN frames and either a text line or a packed binary record. The frame parser builds
 * on the hex helpers, and both frame forms limit the data length to 8 so that eight-byte buffers
 * are not overrun. The number helpers report bad input through their return value and leave the
 * output untouched. The conversions keep no state between calls; the log directory is worked out
 * once and kept.
 */
#include "loomcan/engine/globals.h"

#include <cstdio>
#include <cstring>

#include "loomcan/platform/paths.h"

namespace loomcan::engine {

namespace {

constexpr std::uint8_t kMaxData = 8;

std::uint8_t clampLength(std::uint8_t length) { return length > kMaxData ? kMaxData : length; }

// A decimal part the way a strict text-to-integer conversion takes it: optional sign,
// at least one digit, nothing else, within 32-bit signed range.
bool decimalPart(const std::string& part, std::int64_t& value) {
    std::size_t i = 0;
    bool negative = false;
    if (i < part.size() && (part[i] == '+' || part[i] == '-')) negative = part[i++] == '-';
    // Rejects an empty part as well as a lone sign.
    if (i == part.size()) return false;
    std::int64_t v = 0;
    for (; i < part.size(); ++i) {
        if (part[i] < '0' || part[i] > '9') return false;
        v = v * 10 + (part[i] - '0');
        // Checked after each digit, so v cannot overflow however long the part is. 2147483648
        // passes here because it is valid with a minus sign; the test after the loop refuses it
        // without one.
        if (v > 2147483648LL) return false;
    }
    if (!negative && v > 2147483647LL) return false;
    value = negative ? -v : v;
    return true;
}

}  // namespace

const std::string& LogDirectory() {
    // The lambda runs on the first call only, and its result holds for the life of the process,
    // failure included. The message is therefore printed at most once, and callers then get an
    // empty string.
    static const std::string dir = [] {
        auto state = platform::stateDirectory();
        if (state) return *state + "/Log/";
        std::fprintf(stderr, "spindle: the message logs are off: %s\n", state.error().text().c_str());
        return std::string();
    }();
    return dir;
}

bool IpTextToNumber(const std::string& text, std::uint32_t& result) {
    static constexpr std::uint32_t kWeights[3] = {1u << 24, 1u << 16, 1u << 8};
    std::uint32_t sum = 0;
    std::string part;
    int dots = 0;
    for (char c : text) {
        if (c != '.') {
            part += c;
            continue;
        }
        std::int64_t v = 0;
        if (!decimalPart(part, v)) return false;
        if (dots < 3) sum += static_cast<std::uint32_t>(v) * kWeights[dots];
        ++dots;
        part.clear();
    }
    std::int64_t last = 0;
    if (!decimalPart(part, last)) return false;
    // The last part has weight 1 however many dots came before it, so "1.2" gives 16777216 + 2.
    sum += static_cast<std::uint32_t>(last);
    // Written only once every part has parsed, so a failure leaves the caller's value as it was.
    result = sum;
    return true;
}

std::string NumberToIpText(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", value >> 24, (value >> 16) & 0xFF, (value >> 8) & 0xFF,
                  value & 0xFF);
    return text;
}

int HexDigitValue(char c, std::uint8_t& value) {
    if (c >= '0' && c <= '9') value = static_cast<std::uint8_t>(c - '0');
    else if (c >= 'A' && c <= 'F') value = static_cast<std::uint8_t>(c - 'A' + 10);
    else if (c >= 'a' && c <= 'f') value = static_cast<std::uint8_t>(c - 'a' + 10);
    else return -1;
    return 0;
}

int HexPairToByte(const char* two, std::uint8_t& value) {
    std::uint8_t hi = 0, lo = 0;
    if (HexDigitValue(two[0], hi) != 0 || HexDigitValue(two[1], lo) != 0) return -1;
    value = static_cast<std::uint8_t>(hi * 16 + lo);
    return 0;
}

int Hex3ToWord(const char* three, std::uint16_t& value) {
    std::uint8_t d[3];
    for (int i = 0; i < 3; ++i)
        if (HexDigitValue(three[i], d[i]) != 0) return -1;
    // "7FF" gives 7 * 256 + 15 * 16 + 15 = 2047.
    value = static_cast<std::uint16_t>(d[0] * 256 + d[1] * 16 + d[2]);
    return 0;
}

int Hex8ToLong(const char* eight, std::uint32_t& value) {
    // Collected in a local, so a bad digit halfway leaves the caller's value alone.
    std::uint32_t v = 0;
    for (int i = 0; i < 8; ++i) {
        std::uint8_t d = 0;
        if (HexDigitValue(eight[i], d) != 0) return -1;
        v = (v << 4) | d;
    }
    value = v;
    return 0;
}

// The buffer needs up to 28 bytes: kind, 8 identifier digits, length, 16 data digits, carriage
// return and terminator. Standard identifier 0x123 with data AB 01 becomes "t1232AB01" plus the
// last two, a byteCount of 11. For a remote frame data is never read.
void BuildFrameText(char* buffer, std::uint16_t& byteCount, std::uint32_t identifier, std::uint8_t mode,
                    std::uint8_t rtr, std::uint8_t length, const std::uint8_t* data) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    const bool extended = mode != 0;
    const bool remote = rtr != 0;
    const std::uint8_t n = clampLength(length);
    char* p = buffer;
    *p++ = extended ? (remote ? 'E' : 'e') : (remote ? 'T' : 't');
    // "%03X" / "%08X": at least the width, more digits when the value needs them.
    const int minDigits = extended ? 8 : 3;
    // Starts at 1 so that identifier 0 still has a digit. The limit of 8 keeps the shift below 32
    // bits, where it would be undefined.
    int digits = 1;
    while (digits < 8 && (identifier >> (4 * digits)) != 0) ++digits;
    if (digits < minDigits) digits = minDigits;
    for (int i = digits - 1; i >= 0; --i) *p++ = kHex[(identifier >> (4 * i)) & 0xF];
    *p++ = static_cast<char>('0' + n);
    if (!remote)
        for (std::uint8_t i = 0; i < n; ++i) {
            *p++ = kHex[data[i] >> 4];
            *p++ = kHex[data[i] & 0xF];
        }
    *p++ = '\r';
    *p++ = '\0';
    byteCount = static_cast<std::uint16_t>(p - buffer);
}

bool IsFrameText(std::string_view line) {
    return !line.empty() && (line[0] == 't' || line[0] == 'T' || line[0] == 'e' || line[0] == 'E');
}

void ParseFrameText(const char* text, std::size_t size, std::uint32_t& identifier, std::uint8_t& mode,
                    std::uint8_t& rtr, std::uint8_t& length, std::uint8_t* data) {
    // Cleared first because the function has no error result: each early return leaves what was
    // read up to that point. The data bytes are not cleared.
    identifier = 0;
    mode = 0;
    rtr = 0;
    length = 0;
    if (size == 0) return;
    const char kind = text[0];
    std::size_t idDigits = 0;
    switch (kind) {
        case 't': idDigits = 3; break;
        case 'T': idDigits = 3; rtr = 1; break;
        case 'e': idDigits = 8; mode = 1; break;
        case 'E': idDigits = 8; mode = 1; rtr = 1; break;
        default: return;
    }
    if (size < 1 + idDigits) return;
    if (idDigits == 3) {
        std::uint16_t id = 0;
        // A bad identifier stays 0 and parsing goes on with the length.
        if (Hex3ToWord(text + 1, id) == 0) identifier = id;
    } else {
        std::uint32_t id = 0;
        if (Hex8ToLong(text + 1, id) == 0) identifier = id;
    }
    const std::size_t lengthAt = 1 + idDigits;
    if (size <= lengthAt) return;
    std::uint8_t len = 0;
    if (HexDigitValue(text[lengthAt], len) != 0) return;
    // A length digit from 9 to F is accepted and becomes 8.
    length = clampLength(len);
    // A remote frame states a length but carries no data digits.
    if (rtr != 0) return;
    for (std::size_t i = 0; i < length; ++i) {
        const std::size_t at = lengthAt + 1 + 2 * i;
        // Stops before a digit pair that would run past the end of the text.
        if (at + 2 > size) return;
        HexPairToByte(text + at, data[i]);
    }
}

void PackHubRecord(std::uint32_t identifier, std::uint8_t mode, std::uint8_t rtr, std::uint8_t length,
                   const std::uint8_t* data, std::uint32_t timestampLow, std::uint32_t timestampHigh,
                   std::uint8_t* record) {
    // Writes the lowest byte first whatever the host's byte order: 0x123 becomes 23 01 00 00.
    auto put32 = [](std::uint8_t* p, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    put32(record, timestampLow);
    put32(record + 4, timestampHigh);
    record[8] = mode;
    put32(record + 9, identifier);
    record[13] = rtr;
    const std::uint8_t n = clampLength(length);
    record[14] = n;
    // The record is 23 bytes, with data at 15 to 22. Zeroing that area first keeps old buffer
    // contents out of the unused bytes.
    std::memset(record + 15, 0, kMaxData);
    // The test lets data be null for an empty frame, as memcpy must not be given a null pointer
    // even for zero bytes.
    if (n != 0) std::memcpy(record + 15, data, n);
}

void UnpackHubRecord(const std::uint8_t* record, CanMessageStruct& message) {
    auto get32 = [](const std::uint8_t* p) {
        return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
               (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
    };
    message.timestampLow = get32(record);
    message.timestampHigh = get32(record + 4);
    message.mode = record[8];
    message.identifier = get32(record + 9);
    message.rtr = record[13];
    // The length byte comes from the record, so it is limited before it sizes the copy into
    // message.data.
    message.length = clampLength(record[14]);
    std::memset(message.data, 0, kMaxData);
    std::memcpy(message.data, record + 15, message.length);
}

}  // namespace loomcan::engine
