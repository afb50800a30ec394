/*
 * Turns the listen address, allowed networks and user names into checked values, and decides
 * whether a connection may be served. Parsing and the two make functions return an Error instead
 * of a partly filled value. For a connection, admit works out whether the peer is on this machine,
 * asks the kernel through tcpSocketInfo who owns the peer's socket, and puts that uid to the
 * UserPolicy. It does not consult the AllowList: a peer elsewhere passes admit, so the caller has
 * to apply AllowList::allows as well. Addresses are in host order in the lists and in network
 * order inside sockaddr_in.
 */
#include "access.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "loomcan/platform/sys_call.h"

namespace loomcan::netd {

using platform::Error;
using platform::Ipv4Network;

namespace {

// Takes one to five digits and nothing else, so the value stays below 100000 and cannot overflow.
// The digit check is needed because from_chars stops at the first other character and would read
// "8x" as 8. `value` is also written when it exceeds `max`, so use it only after a true result.
bool parseNumber(const std::string& text, unsigned max, unsigned& value) {
    if (text.empty() || text.size() > 5) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
    return r.ec == std::errc{} && value <= max;
}

std::size_t passwdBufferBytes() {
    // sysconf gives -1 when the system states no size, hence the fallback.
    const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    return size > 0 ? static_cast<std::size_t>(size) : 16384;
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
    // Without a slash, `slash` is npos and substr takes the whole text; `bits` then stays 32, a
    // single address.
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
        return Error{
            "listening on " + platform::ipv4Text(listen.address) + " needs --allow with the networks that may connect",
            0};
    list.m_networks.push_back(Ipv4Network{0x7F000000, 0xFF000000, 0});
    return list;
}

// Sends one request over a netlink socket of its own, then reads until a message answers it.
// Replies with another sequence number or type are skipped, and the loop goes back to poll.
platform::Result<TcpSocketInfo> tcpSocketInfo(const sockaddr_in& local, const sockaddr_in& remote) {
    platform::UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!fd.valid()) return platform::systemError("socket diagnostics");
    // The kernel expects the request straight after the header in one datagram. The empty braces
    // zero the fields not set below.
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } query{};
    query.header.nlmsg_len = sizeof query;
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    query.header.nlmsg_flags = NLM_F_REQUEST;  // one socket, by its addresses
    query.header.nlmsg_seq = 1;
    query.request.sdiag_family = AF_INET;
    query.request.sdiag_protocol = IPPROTO_TCP;
    query.request.idiag_states = ~0u;
    // Addresses and ports are copied without swapping bytes, because sockaddr_in and the
    // diagnostics request both use network order.
    query.request.id.idiag_src[0] = local.sin_addr.s_addr;
    query.request.id.idiag_sport = local.sin_port;
    query.request.id.idiag_dst[0] = remote.sin_addr.s_addr;
    query.request.id.idiag_dport = remote.sin_port;
    // Tells the kernel not to match a socket cookie, which the caller does not have.
    query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (platform::sysRetry([&] {
            return ::sendto(fd.get(), &query, sizeof query, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
        }) < 0)
        return platform::systemError("socket diagnostics");
    for (;;) {
        pollfd p{fd.get(), POLLIN, 0};
        const int ready = platform::sysRetry([&] { return ::poll(&p, 1, 1000); });
        if (ready < 0) return platform::systemError("socket diagnostics");
        if (ready == 0) return Error{"socket diagnostics: no answer", ETIMEDOUT};
        // Aligned because the bytes are read through an nlmsghdr pointer.
        alignas(nlmsghdr) char buffer[8192];
        const ssize_t got = platform::sysRetry([&] { return ::recv(fd.get(), buffer, sizeof buffer, 0); });
        if (got < 0) return platform::systemError("socket diagnostics");
        auto left = static_cast<unsigned>(got);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_seq != 1) continue;
            if (h->nlmsg_type == NLMSG_ERROR) {
                // The length is checked before the copy so that memcpy stays inside this message;
                // the same holds for the answer below.
                if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)))
                    return Error{"socket diagnostics: short answer", EPROTO};
                nlmsgerr e{};
                std::memcpy(&e, NLMSG_DATA(h), sizeof e);
                // Netlink reports errors as negative errno values, so -ENOENT becomes ENOENT. Zero
                // or a positive value is no failure the kernel would report here and becomes
                // EPROTO.
                const int code = e.error < 0 ? -e.error : EPROTO;
                // ENOENT also when the kernel lacks its tcp_diag module.
                return Error{code == ENOENT ? "socket diagnostics: no such socket (or no tcp_diag in the kernel)"
                                            : "socket diagnostics",
                             code};
            }
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
            if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                return Error{"socket diagnostics: short answer", EPROTO};
            inet_diag_msg m{};
            std::memcpy(&m, NLMSG_DATA(h), sizeof m);
            // The uid is used only if all four address fields match the query. A listener on the
            // same port, for instance, has no far end and would fail this test.
            if (m.id.idiag_src[0] != local.sin_addr.s_addr || m.id.idiag_sport != local.sin_port ||
                m.id.idiag_dst[0] != remote.sin_addr.s_addr || m.id.idiag_dport != remote.sin_port)
                return Error{"socket diagnostics: answer for another socket", EPROTO};
            TcpSocketInfo info;
            info.uid = m.idiag_uid;
            info.inode = m.idiag_inode;
            info.state = m.idiag_state;
            info.timer = m.idiag_timer;
            info.timerMs = m.idiag_expires;
            return info;
        }
    }
}

std::string userText(uid_t uid) {
    std::vector<char> buffer(passwdBufferBytes());
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r returns 0 with a null `found` for an unknown uid, so both are tested. The name
    // points into `buffer` and is copied into the returned string before the buffer goes.
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) return found->pw_name;
    return "uid " + std::to_string(uid);
}

platform::Result<UserPolicy> UserPolicy::make(uid_t self, const std::vector<std::string>& names, bool any) {
    UserPolicy policy;
    policy.m_any = any;
    policy.m_users = {self};
    for (const auto& name : names) {
        uid_t uid = 0;
        unsigned long number = 0;
        const bool numeric =
            !name.empty() && name.size() <= 10 && name.find_first_not_of("0123456789") == std::string::npos;
        // A number is taken as a uid without a lookup, so it needs no passwd entry. 4294967295 is
        // excluded because it is (uid_t)-1, which stands for "no user"; being numeric, it is then
        // refused without being tried as a name.
        if (numeric && std::from_chars(name.data(), name.data() + name.size(), number).ec == std::errc{} &&
            number < 0xFFFFFFFFul) {
            uid = static_cast<uid_t>(number);
        } else {
            std::vector<char> buffer(passwdBufferBytes());
            passwd entry{};
            passwd* found = nullptr;
            if (numeric || name.empty() ||
                ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
                return Error{"--allow-user " + name + ": no such user", 0};
            uid = found->pw_uid;
        }
        // Drops duplicates, so naming the server's own user again keeps one entry and text() keeps
        // the singular "user".
        if (std::find(policy.m_users.begin(), policy.m_users.end(), uid) == policy.m_users.end())
            policy.m_users.push_back(uid);
    }
    return policy;
}

bool UserPolicy::allows(uid_t uid) const {
    return m_any || std::find(m_users.begin(), m_users.end(), uid) != m_users.end();
}

std::string UserPolicy::text() const {
    if (m_any) return "every user";
    std::string out = m_users.size() == 1 ? "user " : "users ";
    for (std::size_t i = 0; i < m_users.size(); ++i) out += (i == 0 ? "" : ", ") + userText(m_users[i]);
    return out;
}

// Runs the cheap checks first: with any() set, or with a peer elsewhere, it returns without asking
// the kernel for a socket.
Admission admit(const UserPolicy& users, const sockaddr_in& local, const sockaddr_in& peer) {
    if (users.any()) return {true, {}, {}};
    const std::uint32_t address = ntohl(peer.sin_addr.s_addr);
    bool here = isLoopback(address);
    // A connection made to this machine's own network address comes from a non-loopback address,
    // so the local interfaces are compared too. Only an exact address counts, not a neighbour in
    // the same network.
    if (!here)
        for (const auto& n : platform::localNetworks())
            if (n.address == address) here = true;
    if (!here) return {true, {}, {}};
    // The far end's socket has the peer's address as its own.
    auto info = tcpSocketInfo(peer, local);
    // A failed query and a socket no process holds both end in refusal; the uid is not used unless
    // a live owner stands behind it.
    if (!info || info->inode == 0) {
        const std::string why = info ? "its socket is closed" : info.error().text();
        return {false, "the owner of its socket is unknown (" + why + ")",
                "not served: the owner of the connecting socket is unknown"};
    }
    if (users.allows(info->uid)) return {true, {}, {}};
    const std::string who = userText(info->uid);
    // The log text names the uid and the options that would change the outcome; the client's text
    // leaves those out.
    return {false,
            "its socket belongs to " + who + " (uid " + std::to_string(info->uid) + "); served: " + users.text() +
                " (--allow-user, --allow-any-user)",
            "not served: this server serves " + users.text() + ", not " + who};
}

// An empty list would allow nobody, but make always leaves at least one network in it.
bool AllowList::allows(std::uint32_t hostOrder) const {
    for (const auto& n : m_networks)
        if (n.contains(hostOrder)) return true;
    return false;
}

}  // namespace loomcan::netd
