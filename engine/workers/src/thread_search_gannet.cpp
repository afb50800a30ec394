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

void Thread_Search_Gannet::trace(std::uint16_t id, const std::string& text) {
    if (m_context.trace.active()) m_context.trace.sendIfEnabled(id, text.c_str(), 1);
}

bool Thread_Search_Gannet::probe(const std::string& address) {
    platform::TcpClient client;
    if (!client.connect(address, 10000, milliseconds(5))) {
        client.disconnect();
        sleepMs(1000);
        if (terminated() || !client.connect(address, 10000, milliseconds(5))) return false;
    }
    client.write("99#PM");
    sleepMs(100);
    auto reply = client.readAvailable();
    return reply && *reply == "Gannet";
}

void Thread_Search_Gannet::execute() {
    // State 0: the request.
    trace(2900, "Gannet __SearchState : 0");
    const std::string target = platform::environmentOr("LOOMCAN_GANNET_BROADCAST", "255.255.255.255");
    auto socket = platform::UdpSocket::bindBroadcast(kLocalPort);
    if (!socket || !socket->sendTo(target, kAnnouncePort, kRequest)) {
        m_done.store(true, std::memory_order_release);
        return;
    }
    // State 1: collect announcements.
    const auto deadline = std::chrono::steady_clock::now() + milliseconds(m_collectMs);
    auto nextTrace = std::chrono::steady_clock::now();
    while (!terminated()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        if (now >= nextTrace) {
            trace(2900, "Gannet __SearchState : 1");
            nextTrace = now + milliseconds(100);
        }
        auto datagram = socket->receive(std::min(milliseconds(100), std::chrono::duration_cast<milliseconds>(deadline - now)),
                                        kMaxDatagram);
        if (!datagram) continue;
        trace(2, datagram->bytes);
        if (auto address = parseAnnouncement(datagram->bytes)) m_replies.push_back(*address);
    }
    // State 2: probe each announced address once, then sort.
    trace(2900, "Gannet __SearchState : 2");
    std::vector<std::uint32_t> found;
    for (std::size_t i = 0; i < m_replies.size() && !terminated(); ++i) {
        m_progress = static_cast<std::uint8_t>(m_replies.size() == 1 ? 100 : i * 100 / (m_replies.size() - 1));
        if (std::find(m_replies.begin(), m_replies.begin() + static_cast<std::ptrdiff_t>(i), m_replies[i]) !=
            m_replies.begin() + static_cast<std::ptrdiff_t>(i))
            continue;
        if (found.size() < kMaxFound && probe(m_replies[i])) {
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
