/*
 * Finds Ethernet converters by broadcasting one UDP request and checking over TCP who answered.
 * The broadcast target comes from an environment variable and also decides which networks an
 * announced address may lie in. Replies are gathered in m_replies until the collecting time ends,
 * then each address is probed in turn, and the confirmed ones are sorted and copied to the result
 * arrays. One time limit, counted from the start, covers both collecting and probing. The results
 * may be read once m_done is set, as it is stored after them.
 */
#include "loomcan/engine/thread_search_gannet.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "loomcan/engine/globals.h"
#include "loomcan/platform/net.h"
#include "loomcan/platform/paths.h"

namespace loomcan::engine {

using std::chrono::milliseconds;

const std::string Thread_Search_Gannet::kRequest = "ORVANEK2210,00\r";

Thread_Search_Gannet::Thread_Search_Gannet(EngineContext& context) : m_context(context) {}

Thread_Search_Gannet::~Thread_Search_Gannet() {
    // execute works on the members of this object, so the thread is stopped and joined before they
    // go.
    terminate();
    waitFor();
}

std::optional<std::string> Thread_Search_Gannet::parseAnnouncement(const std::string& datagram) {
    const std::string text = datagram.substr(0, kMaxDatagram);
    if (text.find("ORVANEK2210") == std::string::npos) return std::nullopt;
    const auto at = text.find("IP=");
    if (at == std::string::npos) return std::nullopt;
    const auto start = at + 3;
    const auto comma = text.find(',', start);
    std::string address = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!platform::parseIpv4(address)) return std::nullopt;
    return address;
}

std::optional<Thread_Search_Gannet::Target> Thread_Search_Gannet::parseTarget(const std::string& text) {
    Target target;
    const auto colon = text.find(':');
    // Without a colon the length is npos, so the whole text is taken as the address and the port
    // keeps Target's default.
    auto address = platform::parseIpv4(text.substr(0, colon));
    if (!address) return std::nullopt;
    target.address = *address;
    if (colon != std::string::npos) {
        const std::string port = text.substr(colon + 1);
        // Checking for one to five digits first means stoul can neither throw nor overflow: the
        // largest value it sees is 99999, which the range check below rejects.
        if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
        const unsigned long value = std::stoul(port);
        if (value == 0 || value > 65535) return std::nullopt;
        target.port = static_cast<std::uint16_t>(value);
    }
    return target;
}

std::vector<platform::Ipv4Network> Thread_Search_Gannet::acceptedNetworks(std::uint32_t target,
                                                                          const std::vector<platform::Ipv4Network>& local) {
    // The limited broadcast reaches no particular network, so an address from any local one is
    // accepted.
    if (target == 0xFFFFFFFFu) return local;
    for (const auto& n : local)
        if (n.broadcast != 0 && n.broadcast == target) return {n};
    // Otherwise the address class says where the host part is: a target whose host part is
    // all ones is that network's broadcast; any other address names only itself.
    const std::uint32_t classMask = (target >> 31) == 0 ? 0xFF000000u : (target >> 30) == 2 ? 0xFFFF0000u : 0xFFFFFF00u;
    const std::uint32_t mask = (target | classMask) == 0xFFFFFFFFu ? classMask : 0xFFFFFFFFu;
    return {platform::Ipv4Network{target & mask, mask, target}};
}

void Thread_Search_Gannet::trace(std::uint16_t id, const std::string& text) {
    if (m_context.trace.active()) m_context.trace.sendIfEnabled(id, text.c_str(), 1);
}

void Thread_Search_Gannet::collect(const platform::Datagram& datagram, const std::vector<platform::Ipv4Network>& networks) {
    trace(2, datagram.bytes);
    auto address = parseAnnouncement(datagram.bytes);
    if (!address) return;
    // Repeats are dropped before the checks below, so a converter that announces itself twice
    // takes one place and is probed once.
    if (std::find(m_replies.begin(), m_replies.end(), *address) != m_replies.end()) return;
    // Dereferenced without a check because parseAnnouncement returns only text that parseIpv4
    // accepted.
    const std::uint32_t value = *platform::parseIpv4(*address);
    if (std::none_of(networks.begin(), networks.end(), [&](const platform::Ipv4Network& n) { return n.contains(value); })) {
        trace(2, "Gannet IP(" + *address + ") outside the searched network: ignored");
        return;
    }
    if (m_replies.size() >= kMaxConverters) {
        // The flag limits this message to one per search, however many announcements follow.
        if (!m_tracedFull)
            trace(2, "Gannet IP(" + *address + ") and later: more than " + std::to_string(kMaxConverters) +
                         " converters announced, ignored");
        m_tracedFull = true;
        return;
    }
    m_replies.push_back(*address);
}

bool Thread_Search_Gannet::probe(const std::string& address, std::chrono::steady_clock::time_point deadline) {
    platform::TcpClient client;
    // The callback turns true on termination or at the deadline, so that a pending connect need
    // not outlast the search.
    client.setCancel([this, deadline] { return terminated() || std::chrono::steady_clock::now() >= deadline; });
    if (!client.connect(address, 10000, milliseconds(5))) {
        client.disconnect();
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        // A failed connect gets one more try after a second, or after the remaining time if that
        // is shorter. The deadline is checked again after the sleep.
        sleepMs(static_cast<int>(std::min<milliseconds::rep>(left.count(), 1000)));
        if (terminated() || std::chrono::steady_clock::now() >= deadline ||
            !client.connect(address, 10000, milliseconds(5)))
            return false;
    }
    client.write("99#PM");
    sleepMs(100);
    auto reply = client.readAvailable();
    // The reply must match exactly; "Gannet" followed by a carriage return does not count.
    return reply && *reply == "Gannet";
}

void Thread_Search_Gannet::execute() {
    const auto started = std::chrono::steady_clock::now();
    const auto limit = started + milliseconds(m_timeLimitMs);
    // State 0: the request.
    trace(2900, "Gannet __SearchState : 0");
    const std::string setting = platform::environmentOr("LOOMCAN_GANNET_BROADCAST", "255.255.255.255");
    const auto target = parseTarget(setting);
    if (!target) {
        trace(2900, "Gannet LOOMCAN_GANNET_BROADCAST(" + setting + ") is not an address[:port]: no search");
        m_progress = 100;
        m_done.store(true, std::memory_order_release);
        return;
    }
    const auto networks = acceptedNetworks(target->address, platform::localNetworks());
    auto socket = platform::UdpSocket::bindBroadcast(kLocalPort);
    // If the usual local port is taken, port 0 lets the system choose a free one.
    if (!socket) {
        socket = platform::UdpSocket::bindBroadcast(0);
        if (socket) trace(2900, "Gannet UDP " + std::to_string(kLocalPort) + " in use: requests from " +
                                    std::to_string(socket->localPort()));
    }
    if (!socket || !socket->sendTo(platform::ipv4Text(target->address), target->port, kRequest)) {
        m_done.store(true, std::memory_order_release);
        return;
    }
    // State 1: collect announcements.
    const auto deadline = std::min(limit, started + milliseconds(m_collectMs));
    auto nextTrace = std::chrono::steady_clock::now();
    while (!terminated()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        if (now >= nextTrace) {
            trace(2900, "Gannet __SearchState : 1");
            nextTrace = now + milliseconds(100);
        }
        // Waiting at most 100 ms at a time keeps the loop checking for termination, and the last
        // wait is shortened to end at the deadline.
        auto datagram = socket->receive(std::min(milliseconds(100), std::chrono::duration_cast<milliseconds>(deadline - now)),
                                        kMaxDatagram);
        if (datagram) collect(*datagram, networks);
    }
    socket = platform::Error{"closed", 0};  // port 54321 is free again for others
    // State 2: probe each announced address once, then sort.
    trace(2900, "Gannet __SearchState : 2");
    std::vector<std::uint32_t> found;
    for (std::size_t i = 0; i < m_replies.size() && !terminated(); ++i) {
        // Five replies give 0, 25, 50, 75 and 100. A single reply is handled apart because the
        // divisor would be zero.
        m_progress = static_cast<std::uint8_t>(m_replies.size() == 1 ? 100 : i * 100 / (m_replies.size() - 1));
        if (std::chrono::steady_clock::now() >= limit) {
            trace(2900, "Gannet search time limit reached: " + std::to_string(m_replies.size() - i) +
                            " addresses not probed");
            break;
        }
        // The size test comes first, so no further connections are made once kMaxFound converters
        // are confirmed. The copy into the result arrays below relies on that bound.
        if (found.size() < kMaxFound && probe(m_replies[i], limit)) {
            std::uint32_t value = 0;
            if (IpTextToNumber(m_replies[i], value)) found.push_back(value);
        }
    }
    std::sort(found.begin(), found.end());
    for (std::size_t i = 0; i < found.size(); ++i) {
        m_addresses[i] = found[i];
        m_texts[i] = NumberToIpText(found[i]);
    }
    m_count = static_cast<std::uint8_t>(found.size());
    m_progress = 100;
    m_done.store(true, std::memory_order_release);
}

}  // namespace loomcan::engine
