#pragma once
// Where loomcan-netd listens and whom it lets in.
//
// Clients are let in only from the networks of the allow-list. Without --allow the list
// is 127.0.0.0/8 (this machine only); a server listening on any other address must be
// given its list, so that opening the port to a network is always said out loud.
//
// A connection from this machine is served only when the socket at its far end belongs to
// one of the users the server serves: its own user, and those named with --allow-user (or
// every user with --allow-any-user). The kernel's socket diagnostics (NETLINK_SOCK_DIAG)
// tell the owner of that socket. Connections from other machines cannot be told apart by
// user; the allow-list decides for them.
#include <netinet/in.h>
#include <sys/types.h>
#include <unistd.h>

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
    static platform::Result<AllowList> make(const std::vector<platform::Ipv4Network>& given,
                                            const ListenAddress& listen);
    bool allows(std::uint32_t hostOrder) const;
    const std::vector<platform::Ipv4Network>& networks() const { return m_networks; }

private:
    std::vector<platform::Ipv4Network> m_networks;
};

// What the kernel tells of one TCP socket of this machine (its network namespace).
struct TcpSocketInfo {
    uid_t uid = 0;
    std::uint64_t inode = 0;    // 0: no process holds the socket (closed, or in TIME_WAIT)
    std::uint8_t state = 0;     // TCP_ESTABLISHED = 1, ...
    std::uint8_t timer = 0;     // 0 none, 1 retransmit, 2 keep-alive, 3 TIME_WAIT, 4 window probe
    std::uint32_t timerMs = 0;  // until the timer fires
};

// The TCP socket of this machine whose own address is `local` and whose far end is
// `remote` (addresses in network order, as the socket calls give them). An error with code
// ENOENT when there is none; other errors when the kernel does not answer (it waits at most
// a second).
platform::Result<TcpSocketInfo> tcpSocketInfo(const sockaddr_in& local, const sockaddr_in& remote);

// "root", or "uid 1234" for a uid without a name.
std::string userText(uid_t uid);

class UserPolicy {
public:
    // This process's own user only.
    UserPolicy() : m_users{::geteuid()} {}
    // Serves `self` and the users named in `names` (names or decimal uids); every user when
    // `any`. An error for a name the system does not know.
    static platform::Result<UserPolicy> make(uid_t self, const std::vector<std::string>& names, bool any);
    bool any() const { return m_any; }
    bool allows(uid_t uid) const;
    // "user root", "users root, alice", "every user".
    std::string text() const;

private:
    bool m_any = false;
    std::vector<uid_t> m_users;  // the server's own user first
};

// Whether a connection whose far end is `peer` may be served, and why not; `local` is the
// accepted socket's own address. A peer on this machine (a loopback address or one of this
// machine's addresses) is served when the owner of its socket is allowed: one whose socket
// cannot be found (it is gone already) or whose owner cannot be learned is refused. A peer
// on another machine is left to the allow-list.
struct Admission {
    bool served = false;
    std::string reason;  // why not, for the log
    std::string reply;   // why not, for the client
};
Admission admit(const UserPolicy& users, const sockaddr_in& local, const sockaddr_in& peer);

}  // namespace loomcan::netd
