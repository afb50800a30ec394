#pragma once
// Where loomcan-netd listens and whom it lets in.
//
// Clients are let in only from the networks of the allow-list. Without --allow the list
// is 127.0.0.0/8 (this machine only); a server listening on any other address must be
// given its list, so that opening the port to a network is always said out loud.
#include <cstdint>
#include <string>
#include <vector>

#include "loomcan/platform/net.h"
#include "loomcan/platform/result.h"

namespace loomcan::netd {

inline constexpr std::uint16_t kDefaultPort = 29536;

struct ListenAddress {
    std::uint32_t address = 0x7F000001;  // host order
    std::uint16_t port = kDefaultPort;
};

// "ADDR:PORT", "ADDR" (the usual port) or ":PORT" (127.0.0.1); dotted IPv4 only. Port 0
// lets the system choose (the server logs the port it listens on).
platform::Result<ListenAddress> parseListenAddress(const std::string& text);
// "10.1.0.0/16", or one address ("10.1.2.3" = /32). Host bits must be zero.
platform::Result<platform::Ipv4Network> parseAllowedNetwork(const std::string& text);

bool isLoopback(std::uint32_t hostOrder);

class AllowList {
public:
    // The networks given, or loopback only when none is given; an error when none is
    // given and `listen` is not a loopback address.
    static platform::Result<AllowList> make(const std::vector<platform::Ipv4Network>& given, const ListenAddress& listen);
    bool allows(std::uint32_t hostOrder) const;
    const std::vector<platform::Ipv4Network>& networks() const { return m_networks; }

private:
    std::vector<platform::Ipv4Network> m_networks;
};

}  // namespace loomcan::netd
