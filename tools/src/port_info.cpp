/*
 * Turns what a user types for a port or a bit rate into checked numbers, and turns device types,
 * identifiers and status words into text for people. The parsers return either the value or a
 * finished error sentence, which callers print as it is. Bit rates pass through one table in both
 * directions. Identifier and status texts first sort the type code into a family, because the same
 * number reads differently from one family to another. No state is kept between calls.
 */
#include "loomcan/tools/port_info.h"

#include <charconv>
#include <cstdio>

namespace loomcan::tools {

namespace {

using platform::Error;
using platform::Result;

// The index is the baud rate code, so the order is fixed: code 6 is 500000. The lookups below
// bound the code with a literal 9, which has to change together with this size.
constexpr std::uint32_t kCodeBitRates[9] = {10'000, 20'000, 50'000, 100'000, 125'000,
                                            250'000, 500'000, 800'000, 1'000'000};

struct DeviceType {
    std::int32_t code;
    const char* name;
};
constexpr DeviceType kDeviceTypes[] = {
    {1000, "Gannet"},     {1001, "Plover"},     {1002, "Dunlin"},     {1003, "Tarrock-1"},  {1004, "Tarrock-2"},
    {2000, "Corvina-A2"}, {2001, "Corvina-A4"}, {2002, "Corvina-B2"}, {2003, "Corvina-B4"}, {2004, "Nuvik-2"},
    {2005, "Nuvik-4"},    {2006, "Skelda-2"},   {2007, "Skelda-4"},
};

enum class Family { Gannet, Serial, Tarrock, Board, Unknown };

// Separate from kDeviceTypes: a code added only there gets a name, but its identifier stays a bare
// number and its status word is read by range.
Family familyOf(std::int32_t typeCode) {
    if (typeCode == 1000) return Family::Gannet;
    if (typeCode == 1001 || typeCode == 1002) return Family::Serial;
    if (typeCode == 1003 || typeCode == 1004) return Family::Tarrock;
    if (typeCode >= 2000 && typeCode <= 2007) return Family::Board;
    return Family::Unknown;
}

// Apart from the exact words 1997100, 1997301 and 1997302, a status is a base plus a result:
// 1997226 is the serial base 1997200 plus 26.
constexpr std::int32_t kNoSetting = 1997100;
constexpr std::int32_t kSerialBase = 1997200;
constexpr std::int32_t kEthernetConnect = 1997301;
constexpr std::int32_t kEthernetConfigReply = 1997302;
constexpr std::int32_t kUsbBase = 1997400;
constexpr std::int32_t kBoardBase = 1997500;

// Unlisted numbers give nullptr, which withResult() takes as "no meaning to append".
const char* serialErrorMeaning(std::int32_t e) {
    switch (e) {
        case 1: return "device refused its configuration";
        case 2: return "COM number out of range";
        case 7: return "reply checksum wrong";
        case 8: return "port not open";
        case 12: return "reply broke off";
        case 15: return "time-out";
        case 25: return "port already open";
        case 26: return "device absent or in use";
        case 27: return "not all bytes written";
        default: return nullptr;
    }
}

std::string withResult(std::int32_t status, const char* what, std::int32_t result, const char* meaning = nullptr) {
    std::string out = std::to_string(status) + " " + what + " " + std::to_string(result);
    if (meaning != nullptr) out += std::string(": ") + meaning;
    return out;
}

}  // namespace

Result<unsigned> parsePort(std::string_view text) {
    std::string_view digits = text;
    // substr() clamps to the text's length, so shorter text is compared without throwing. A bare
    // "loomcan" leaves no digits and is refused below.
    if (digits.substr(0, 7) == "loomcan") digits.remove_prefix(7);
    unsigned port = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // Comes before the range check, since 4294967296 is well-formed: from_chars consumes all its
    // digits, reports overflow and leaves port at 0. Testing ec next keeps that 0 from passing as
    // port 0.
    if (digits.empty() || ec == std::errc::invalid_argument || end != digits.data() + digits.size())
        return Error{std::string("\"").append(text).append("\" is not a port (0-49, or loomcan0-loomcan49)"), 0};
    if (ec == std::errc::result_out_of_range || port >= kPortCount)
        return Error{std::string("port ").append(digits).append(" is out of range: ports are 0-49"), 0};
    return port;
}

// No table entry is 0, so callers can take 0 as "unknown code".
std::uint32_t bitRateOfCode(std::uint8_t code) { return code < 9 ? kCodeBitRates[code] : 0; }

Result<std::uint8_t> parseBitRate(std::string_view text) {
    std::string_view digits = text;
    std::uint32_t scale = 1;
    if (!digits.empty() && (digits.back() == 'k' || digits.back() == 'K')) {
        digits.remove_suffix(1);
        scale = 1000;
    }
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The bound comes before the multiplication so that value * scale cannot wrap: 1000k passes
    // with 1000 <= 1000 and becomes 1000000, while 4295467k, whose product exceeds 32 bits, stops
    // here.
    if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size() && value <= 1'000'000 / scale) {
        for (std::uint8_t code = 0; code < 9; ++code)
            if (kCodeBitRates[code] == value * scale) return code;
    }
    return Error{"bit rate \"" + std::string(text) +
                     "\" is not one of 10000 20000 50000 100000 125000 250000 500000 800000 1000000",
                 0};
}

std::string deviceName(std::int32_t typeCode) {
    for (const auto& t : kDeviceTypes)
        if (t.code == typeCode) return t.name;
    return "unknown type " + std::to_string(typeCode);
}

std::string deviceIdText(std::int32_t typeCode, std::int32_t id) {
    switch (familyOf(typeCode)) {
        case Family::Gannet: {
            // Unsigned, so the shifts bring in zeros when the top bit is set: 0xC0A8000A gives
            // 192.168.0.10. The longest address has 15 characters and fits buf with its
            // terminator.
            const auto a = static_cast<std::uint32_t>(id);
            char buf[16];
            std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
            return buf;
        }
        case Family::Serial:
        case Family::Tarrock: return "COM" + std::to_string(id);
        case Family::Board: return "board " + std::to_string(id);
        case Family::Unknown: break;
    }
    return std::to_string(id);
}

std::string hardwareStatusText(std::int32_t typeCode, std::int32_t status) {
    if (status == 0) return "0 working";
    // Handled before the family, as a serial device would otherwise show it as error -100.
    if (status == kNoSetting) return std::to_string(status) + " no port setting (port not open)";
    Family family = familyOf(typeCode);
    // Type 0 with 1997403 lands in the USB range and reads as result 3. The bases are tried from
    // the highest down, because an open-ended test would also catch the ranges above it.
    if (family == Family::Unknown || family == Family::Gannet) {
        // Read by range when the family does not say.
        if (status == kEthernetConnect || status == kEthernetConfigReply) family = Family::Gannet;
        else if (status >= kBoardBase) family = Family::Board;
        else if (status >= kUsbBase) family = Family::Tarrock;
        else if (status >= kSerialBase && status < kSerialBase + 100) family = Family::Serial;
        else family = Family::Unknown;
    }
    // A family known from the type code is not checked against a range, so a word below its base
    // gives a negative result: 1997499 on a board is -1, not USB result 99.
    switch (family) {
        case Family::Gannet:
            if (status == kEthernetConnect) return std::to_string(status) + " Ethernet: connect or data read failed";
            if (status == kEthernetConfigReply)
                return std::to_string(status) + " Ethernet: no configuration reply";
            break;
        case Family::Serial: {
            const std::int32_t e = status - kSerialBase;
            return withResult(status, "serial error", e, serialErrorMeaning(e));
        }
        case Family::Tarrock: return withResult(status, "high-speed USB driver result", status - kUsbBase);
        case Family::Board: {
            const std::int32_t r = status - kBoardBase;
            if (r == 1005) return withResult(status, "board port setting result", r, "no port setting");
            return withResult(status, "board driver result", r);
        }
        case Family::Unknown: break;
    }
    return std::to_string(status) + " unknown status";
}

std::string engineStatusText(std::uint32_t status) {
    switch (status) {
        case 10000: return "stopped";
        case 10001: return "starting";
        case 10002: return "ready";
        default: return "unknown";
    }
}

}  // namespace loomcan::tools
