#include "access.h"

#include <charconv>

namespace loomcan::netd {

using platform::Error;
using platform::Ipv4Network;

namespace {

bool parseNumber(const std::string& text, unsigned max, unsigned& value) {
    if (text.empty() || text.size() > 5) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
    return r.ec == std::errc{} && value <= max;
}

}  // namespace

platform::Result<ListenAddress> parseListenAddress(const std::string& text) {
    ListenAddress out;
    const auto colon = text.rfind(':');
    const std::string host = colon == std::string::npos ? text : text.substr(0, colon);
    if (colon != std::string::npos) {
        unsigned port = 0;
        if (!parseNumber(text.substr(colon + 1), 65535, port))
            return Error{"listen address \"" + text + "\": port 0-65535 expected", 0};
        out.port = static_cast<std::uint16_t>(port);
    }
    if (!host.empty()) {
        const auto a = platform::parseIpv4(host);
        if (!a) return Error{"listen address \"" + text + "\": dotted IPv4 address expected", 0};
        out.address = *a;
    }
    return out;
}

platform::Result<Ipv4Network> parseAllowedNetwork(const std::string& text) {
    const auto slash = text.find('/');
    const auto a = platform::parseIpv4(text.substr(0, slash));
    unsigned bits = 32;
    if (!a || (slash != std::string::npos && !parseNumber(text.substr(slash + 1), 32, bits)))
        return Error{"network \"" + text + "\": ADDR or ADDR/BITS (IPv4) expected", 0};
    Ipv4Network n;
    n.mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    n.address = *a;
    if ((n.address & ~n.mask) != 0) return Error{"network \"" + text + "\": address bits beyond the prefix are set", 0};
    return n;
}

bool isLoopback(std::uint32_t hostOrder) { return hostOrder >> 24 == 127; }

platform::Result<AllowList> AllowList::make(const std::vector<Ipv4Network>& given, const ListenAddress& listen) {
    AllowList list;
    if (!given.empty()) {
        list.m_networks = given;
        return list;
    }
    if (!isLoopback(listen.address))
        return Error{"listening on " + platform::ipv4Text(listen.address) +
                         " needs --allow with the networks that may connect",
                     0};
    list.m_networks.push_back(Ipv4Network{0x7F000000, 0xFF000000, 0});
    return list;
}

bool AllowList::allows(std::uint32_t hostOrder) const {
    for (const auto& n : m_networks)
        if (n.contains(hostOrder)) return true;
    return false;
}

}  // namespace loomcan::netd
