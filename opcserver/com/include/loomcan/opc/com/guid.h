/*
 * Gives the COM-like layer its 128-bit ids as plain comparable values, with conversion from the
 * braced text form and a hash for unordered containers. Each non-null id constant is parsed from
 * its text by guidLiteral during compilation, so the constants cost no start-up work and do not
 * depend on initialization order. Text met at run time goes through the same parseGuid, which
 * reports bad input as an empty optional instead of throwing.
 */
#pragma once
// Interface, class and category ids. Text form is the braced registry form
// "{63D5F430-CFE4-11D1-B2C8-0060083BA1FB}"; reading ignores case, writing uses upper case.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace loomcan::com {

// The first three fields hold numbers while Data4 holds bytes in text order. On a little-endian
// machine the memory image of the numeric fields is therefore not the order of the digits in the
// text. Every field defaults to zero, so GUID{} equals IID_NULL.
struct GUID {
    std::uint32_t Data1 = 0;
    std::uint16_t Data2 = 0;
    std::uint16_t Data3 = 0;
    std::array<std::uint8_t, 8> Data4{};
    friend constexpr bool operator==(const GUID&, const GUID&) = default;
};
using IID = GUID;
using CLSID = GUID;
using CATID = GUID;

namespace detail {
// Returns 0 to 15, or -1 for anything that is not a hex digit; callers must test for -1 before
// combining digits. For example 'b' and 'B' both give 11.
constexpr int hexDigit(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace detail

// The braced form, exactly 38 characters; any other text gives nothing.
constexpr std::optional<GUID> parseGuid(std::string_view text) noexcept {
    // The length test must come first: front() and back() are undefined on an empty view, and the
    // fixed offsets used below reach index 36.
    if (text.size() != 38 || text.front() != '{' || text.back() != '}') return std::nullopt;
    // Offsets of the 16 bytes in the text (each two hex digits).
    constexpr std::size_t kByteAt[16] = {1, 3, 5, 7, 10, 12, 15, 17, 20, 22, 25, 27, 29, 31, 33, 35};
    // These four positions are skipped by kByteAt, so a wrong separator would go unnoticed without
    // this check.
    for (std::size_t dash : {9u, 14u, 19u, 24u}) {
        if (text[dash] != '-') return std::nullopt;
    }
    std::uint8_t bytes[16]{};
    for (std::size_t i = 0; i < 16; ++i) {
        const int hi = detail::hexDigit(text[kByteAt[i]]);
        const int lo = detail::hexDigit(text[kByteAt[i] + 1]);
        // Both digits are checked before the byte is formed, since a -1 would otherwise blend into
        // a plausible value. For "63", hi is 6 and lo is 3, giving 6 * 16 + 3 = 99, which is 0x63.
        if (hi < 0 || lo < 0) return std::nullopt;
        bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    GUID g;
    // The text puts the most significant byte first, so bytes 63 D5 F4 30 become 0x63D5F430 on any
    // host. Widening to 32 bits unsigned before the shift keeps a top byte of 0x80 or more out of
    // the sign bit of int.
    g.Data1 =
        (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) | bytes[3];
    g.Data2 = static_cast<std::uint16_t>((bytes[4] << 8) | bytes[5]);
    g.Data3 = static_cast<std::uint16_t>((bytes[6] << 8) | bytes[7]);
    // The last eight bytes are copied one by one, with no byte swapping; the dash after the first
    // two of them exists only in the text.
    for (std::size_t i = 0; i < 8; ++i) g.Data4[i] = bytes[8 + i];
    return g;
}

// For the constants below: a malformed literal does not compile.
consteval GUID guidLiteral(std::string_view text) {
    const auto g = parseGuid(text);
    // Reaching a throw is not allowed in a constant expression, and a consteval call must be one,
    // so this line turns a bad literal into a compile error and never runs.
    if (!g) throw "malformed GUID literal";
    return *g;
}

std::string formatGuid(const GUID& guid);  // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"

// COM
inline constexpr IID IID_NULL{};
inline constexpr IID IID_IUnknown = guidLiteral("{00000000-0000-0000-C000-000000000046}");
inline constexpr IID IID_IClassFactory = guidLiteral("{00000001-0000-0000-C000-000000000046}");
inline constexpr IID IID_IEnumUnknown = guidLiteral("{00000100-0000-0000-C000-000000000046}");
inline constexpr IID IID_IEnumString = guidLiteral("{00000101-0000-0000-C000-000000000046}");
inline constexpr IID IID_IEnumFORMATETC = guidLiteral("{00000103-0000-0000-C000-000000000046}");
inline constexpr IID IID_IEnumSTATDATA = guidLiteral("{00000105-0000-0000-C000-000000000046}");
inline constexpr IID IID_IDataObject = guidLiteral("{0000010E-0000-0000-C000-000000000046}");
inline constexpr IID IID_IAdviseSink = guidLiteral("{0000010F-0000-0000-C000-000000000046}");
inline constexpr IID IID_IConnectionPointContainer = guidLiteral("{B196B284-BAB4-101A-B69C-00AA00341D07}");
inline constexpr IID IID_IEnumConnectionPoints = guidLiteral("{B196B285-BAB4-101A-B69C-00AA00341D07}");
inline constexpr IID IID_IConnectionPoint = guidLiteral("{B196B286-BAB4-101A-B69C-00AA00341D07}");
inline constexpr IID IID_IEnumConnections = guidLiteral("{B196B287-BAB4-101A-B69C-00AA00341D07}");

// OPC Data Access 1.0/2.0 and OPC Common
inline constexpr IID IID_IOPCServer = guidLiteral("{39C13A4D-011E-11D0-9675-0020AFD8ADB3}");
inline constexpr IID IID_IOPCServerPublicGroups = guidLiteral("{39C13A4E-011E-11D0-9675-0020AFD8ADB3}");
inline constexpr IID IID_IOPCBrowseServerAddressSpace = guidLiteral("{39C13A4F-011E-11D0-9675-0020AFD8ADB3}");
inline constexpr IID IID_IOPCGroupStateMgt = guidLiteral("{39C13A50-011E-11D0-9675-0020AFD8ADB3}");
inline constexpr IID IID_IOPCPublicGroupStateMgt = guidLiteral("{39C13A51-011E-11D0-9675-0020AFD8ADB3}");
inline constexpr IID IID_IOPCSyncIO = guidLiteral("{39C13A52-011E-11D0-9675-0020AFD8ADB3}");
inline constexpr IID IID_IOPCAsyncIO = guidLiteral("{39C13A53-011E-11D0-9675-0020AFD8ADB3}");
inline constexpr IID IID_IOPCItemMgt = guidLiteral("{39C13A54-011E-11D0-9675-0020AFD8ADB3}");
inline constexpr IID IID_IEnumOPCItemAttributes = guidLiteral("{39C13A55-011E-11D0-9675-0020AFD8ADB3}");
inline constexpr IID IID_IOPCDataCallback = guidLiteral("{39C13A70-011E-11D0-9675-0020AFD8ADB3}");
inline constexpr IID IID_IOPCAsyncIO2 = guidLiteral("{39C13A71-011E-11D0-9675-0020AFD8ADB3}");
inline constexpr IID IID_IOPCItemProperties = guidLiteral("{39C13A72-011E-11D0-9675-0020AFD8ADB3}");
inline constexpr IID IID_IOPCShutdown = guidLiteral("{F31DFDE1-07B6-11D2-B2D8-0060083BA1FB}");
inline constexpr IID IID_IOPCCommon = guidLiteral("{F31DFDE2-07B6-11D2-B2D8-0060083BA1FB}");
inline constexpr IID IID_IOPCServerList = guidLiteral("{13486D50-4821-11D2-A494-3CB306C10000}");

// Component categories "OPC Data Access Servers Version 1.0" and "... Version 2.0".
inline constexpr CATID CATID_OPCDAServer10 = guidLiteral("{63D5F430-CFE4-11D1-B2C8-0060083BA1FB}");
inline constexpr CATID CATID_OPCDAServer20 = guidLiteral("{63D5F432-CFE4-11D1-B2C8-0060083BA1FB}");

}  // namespace loomcan::com

template <>
struct std::hash<loomcan::com::GUID> {
    // Data1, Data2 and Data3 occupy separate bit ranges (32-63, 16-31 and 0-15), so the XOR packs
    // them without loss. Each Data4 byte is then mixed in after a multiplication whose unsigned
    // wrap-around is well defined. All fields that operator== compares take part, and equal ids
    // give equal hashes; a field added to GUID should be added here too.
    std::size_t operator()(const loomcan::com::GUID& g) const noexcept {
        std::uint64_t h = (std::uint64_t{g.Data1} << 32) ^ (std::uint64_t{g.Data2} << 16) ^ g.Data3;
        for (auto b : g.Data4) h = h * 1099511628211ULL ^ b;
        return static_cast<std::size_t>(h);
    }
};
