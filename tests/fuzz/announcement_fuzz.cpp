// Fuzz target: the Ethernet converter announcement parser, which takes datagrams from
// anyone on the network. Whatever it accepts must be a strict dotted IPv4 address found
// in the datagram itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "loomcan/engine/thread_search_gannet.h"
#include "loomcan/platform/net.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    const std::string datagram(reinterpret_cast<const char*>(bytes), size);
    const auto address = loomcan::engine::Thread_Search_Gannet::parseAnnouncement(datagram);
    if (address) {
        if (!loomcan::platform::parseIpv4(*address)) std::abort();
        if (datagram.substr(0, 400).find("IP=" + *address) == std::string::npos) std::abort();
    }
    return 0;
}
