/*
 * Decides which frames a port selection lets through, and parses such selections from text like
 * "3,123:7FF,200~7FF". parsePortSelection takes the port part and hands each piece after a comma
 * to parseIdFilter. The resulting PortSelection takes a frame when any one of its filters does.
 */
#include "loomcan/tools/id_filter.h"

#include <string>

#include "loomcan/tools/port_info.h"

namespace loomcan::tools {

namespace {

using platform::Error;
using platform::Result;

bool parseHex(std::string_view text, std::uint32_t& value) {
    // Eight digits fill 32 bits exactly; more would push the first ones out unnoticed.
    if (text.empty() || text.size() > 8) return false;
    value = 0;
    for (const char c : text) {
        int v = -1;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        if (v < 0) return false;
        value = (value << 4) | static_cast<std::uint32_t>(v);
    }
    return true;
}

}  // namespace

bool IdFilter::takes(const CanFrame& frame) const {
    // XOR leaves the bits that differ, and the mask keeps those that matter: 123 against 124
    // differs in 007, which mask 7FF keeps, so there is no match. kMaxExtendedId removes the flag
    // bits tested below.
    bool match = ((frame.id ^ id) & mask & kMaxExtendedId) == 0;
    if ((mask & kFormatBit) != 0) match = match && frame.extended == extended;
    if ((mask & kRemoteBit) != 0) match = match && !frame.remote;
    // Inversion comes last and turns the whole result around, format and remote conditions
    // included.
    return match != inverted;
}

bool PortSelection::takes(const CanFrame& frame) const {
    // Without filters the selection takes all frames; the loop alone would take none.
    if (filters.empty()) return true;
    for (const auto& f : filters)
        if (f.takes(frame)) return true;
    return false;
}

Result<IdFilter> parseIdFilter(std::string_view text) {
    const auto sep = text.find_first_of(":~");
    const auto bad = [&](const std::string& why) {
        return Error{"malformed filter \"" + std::string(text) + "\": " + why, 0};
    };
    if (sep == std::string_view::npos) return bad("expected <id>:<mask> or <id>~<mask>");
    const std::string_view idText = text.substr(0, sep), maskText = text.substr(sep + 1);
    IdFilter filter;
    filter.inverted = text[sep] == '~';
    // Short identifiers may drop leading zeros here, unlike in parseFrameText. Lengths 4 to 7 are
    // refused, as they name neither format.
    if (idText.size() != 8 && (idText.empty() || idText.size() > 3))
        return bad("the identifier takes 1-3 hex digits (11-bit) or 8 (29-bit)");
    if (!parseHex(idText, filter.id)) return bad("identifier \"" + std::string(idText) + "\" is not hexadecimal");
    // The mask gets no range check like the identifier's, because its bits above the identifier
    // carry the format and remote flags.
    if (!parseHex(maskText, filter.mask)) return bad("mask \"" + std::string(maskText) + "\" is not 1-8 hex digits");
    filter.extended = idText.size() == 8;
    if (filter.id > (filter.extended ? kMaxExtendedId : kMaxStandardId))
        return bad(filter.extended ? "a 29-bit identifier is at most 1FFFFFFF" : "an 11-bit identifier is at most 7FF");
    return filter;
}

Result<PortSelection> parsePortSelection(std::string_view text) {
    PortSelection selection;
    const auto comma = text.find(',');
    const std::string_view portText = text.substr(0, comma);
    // For "any" the port stays unset.
    if (portText != "any") {
        auto port = parsePort(portText);
        if (!port) return port.error();
        selection.port = *port;
    }
    std::string_view rest = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    // A comma promises a filter: "3," hands an empty piece to parseIdFilter, which refuses it.
    while (comma != std::string_view::npos) {
        const auto next = rest.find(',');
        auto filter = parseIdFilter(rest.substr(0, next));
        if (!filter) return filter.error();
        selection.filters.push_back(*filter);
        if (next == std::string_view::npos) break;
        rest.remove_prefix(next + 1);
    }
    return selection;
}

}  // namespace loomcan::tools
