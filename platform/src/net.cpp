/*
 * Provides IPv4 text conversion, a list of local networks, a cancellable TCP client and a UDP
 * socket. Addresses are held in host byte order and swapped only where they enter or leave a
 * sockaddr_in. The TCP socket is non-blocking: calls try the operation first and go through
 * pollFor when they have to wait, so time limits and cancellation are handled in one place.
 * Failures come back as Error values built from errno, which therefore has to be read before
 * another call can change it.
 */
#include "loomcan/platform/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace loomcan::platform {

namespace {

Error socketError(int code) { return Error{"Socket Error # " + std::to_string(code) + " " + std::strerror(code), code}; }

// Takes dotted numbers only, with no name lookup; on failure addr is left as it was.
bool fillAddress(const std::string& host, std::uint16_t port, sockaddr_in& addr) {
    auto ip = parseIpv4(host);
    if (!ip) return false;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(*ip);
    return true;
}

}  // namespace

// Accepts exactly four decimal parts with nothing before or after them. Leading zeros don't mean
// octal, so "010" counts as 10, but a fourth digit is refused even in "0001".
std::optional<std::uint32_t> parseIpv4(const std::string& text) {
    std::uint32_t value = 0;
    int parts = 0;
    std::size_t i = 0;
    while (parts < 4) {
        if (i >= text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
        unsigned part = 0;
        int digits = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            part = part * 10 + static_cast<unsigned>(text[i++] - '0');
            if (++digits > 3 || part > 255) return std::nullopt;
        }
        value = (value << 8) | part;
        if (++parts < 4) {
            if (i >= text.size() || text[i] != '.') return std::nullopt;
            ++i;
        }
    }
    if (i != text.size()) return std::nullopt;
    return value;
}

std::string ipv4Text(std::uint32_t v) {
    return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 0xFF) + "." + std::to_string((v >> 8) & 0xFF) +
           "." + std::to_string(v & 0xFF);
}

std::vector<Ipv4Network> localNetworks() {
    std::vector<Ipv4Network> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        // An interface without an address is listed with a null ifa_addr, so the pointers are
        // tested before the family is read.
        if (i->ifa_addr == nullptr || i->ifa_netmask == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
        if ((i->ifa_flags & IFF_UP) == 0) continue;
        Ipv4Network n;
        n.address = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
        n.mask = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr);
        // The broadcast field shares its storage with the peer address of point-to-point links, so
        // only the flag tells which of them it holds.
        if ((i->ifa_flags & IFF_BROADCAST) != 0 && i->ifa_broadaddr != nullptr)
            n.broadcast = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_broadaddr)->sin_addr.s_addr);
        out.push_back(n);
    }
    ::freeifaddrs(list);
    return out;
}

// Returns a positive number when the socket is ready, 0 when the limit has passed and -1 with
// errno set, to ECANCELED if the callback asked to stop. Ready includes error and hang-up states,
// so the caller's next socket call must still be checked.
int TcpClient::pollFor(short events, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (m_cancelled && m_cancelled()) {
            errno = ECANCELED;
            return -1;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Clamped at zero because poll takes a negative timeout as endless; an expired limit still
        // gets one immediate poll. With a cancel callback the wait is cut into slices so that the
        // callback is asked again between them.
        const int slice = static_cast<int>(std::max<std::chrono::milliseconds::rep>(
            0, std::min<std::chrono::milliseconds::rep>(left.count(), m_cancelled ? kCancelSliceMs : left.count())));
        pollfd p{m_fd.get(), events, 0};
        const int ready = sysRetry([&] { return ::poll(&p, 1, slice); });
        if (ready != 0) return ready;
        // The time left was measured before the poll, so a slice that covered it has used it up. A
        // shorter slice goes round again.
        if (left.count() <= slice) return 0;
    }
}

namespace {

Error waitError(int code) {
    return code == ECANCELED ? Error{"Cancelled", ECANCELED} : socketError(code);
}

}  // namespace

// Drops the old connection first, so after a failure the client is unconnected and not still tied
// to the previous host.
Status TcpClient::connect(const std::string& host, std::uint16_t port, std::chrono::milliseconds limit) {
    disconnect();
    m_host = host;
    sockaddr_in addr{};
    if (!fillAddress(host, port, addr)) return Error{"Socket Error # 0 not an IPv4 address: " + host, EINVAL};
    if (addr.sin_addr.s_addr == htonl(INADDR_ANY)) return socketError(EADDRNOTAVAIL);
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return socketError(errno);
    const int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, 1 /* TCP_NODELAY */, &one, sizeof one);
    // Buffer sizes are set before connecting because the TCP window scale is agreed during the
    // handshake.
    const int buffer = kBufferBytes;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EINPROGRESS) return socketError(errno);
        // pollFor waits on m_fd, so the socket is lent to the member for the wait and taken back
        // afterwards. The early returns below then close it through the local owner.
        m_fd = std::move(fd);
        const int ready = pollFor(POLLOUT, limit);
        // Saved before the move below, so that nothing it does can alter the reason for a failed
        // wait.
        const int pollErrno = errno;
        fd = std::move(m_fd);
        if (ready == 0) return Error{"Socket Error # 110 Connect Timeout", ETIMEDOUT};
        if (ready < 0) return waitError(pollErrno);
        // A refused connection also makes the socket writable; SO_ERROR tells whether the
        // handshake succeeded.
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) return socketError(err);
    }
    m_fd = std::move(fd);
    return {};
}

// Returns success only when the whole text has been handed to the kernel. After an error a part of
// it may already have been sent.
Status TcpClient::write(const std::string& text) {
    if (!m_fd.valid()) return Error{"Socket Error # 107 Not connected", ENOTCONN};
    std::size_t sent = 0;
    while (sent < text.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into EPIPE instead of a SIGPIPE that
        // would by default end the process.
        const ssize_t n = sysRetry([&] { return ::send(m_fd.get(), text.data() + sent, text.size() - sent, MSG_NOSIGNAL); });
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The second applies to each wait for buffer space, not to the whole text, so a slow
            // peer that keeps reading doesn't run into it.
            const int ready = pollFor(POLLOUT, std::chrono::milliseconds(1000));
            if (ready < 0) return waitError(errno);
            if (ready == 0) return Error{"Socket Error # 110 Write Timeout", ETIMEDOUT};
            continue;
        }
        return socketError(n < 0 ? errno : EPIPE);
    }
    return {};
}

Result<bool> TcpClient::waitReadable(std::chrono::milliseconds limit) {
    if (!m_fd.valid()) return socketError(ENOTCONN);
    const int ready = pollFor(POLLIN, limit);
    if (ready < 0) return waitError(errno);
    return ready > 0;
}

// Collects what has already arrived without waiting. An empty string means nothing is pending,
// while a closed connection is an error; data beyond kBufferBytes stays queued for the next call.
Result<std::string> TcpClient::readAvailable() {
    if (!m_fd.valid()) return socketError(ENOTCONN);
    std::string text(static_cast<std::size_t>(kBufferBytes), '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = sysRetry([&] { return ::recv(m_fd.get(), text.data() + got, text.size() - got, 0); });
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) {
            if (got > 0) break;  // the close is reported on the next read
            return Error{"Socket Error # 104 Connection closed by peer", ECONNRESET};
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        return socketError(errno);
    }
    text.resize(got);
    return text;
}

Result<std::string> TcpClient::readCurrent(std::chrono::milliseconds readTimeout) {
    auto text = readAvailable();
    // Returns at once on data or an error; only an empty result leads to the wait.
    if (!text || !text->empty()) return text;
    const int ready = pollFor(POLLIN, readTimeout);
    if (ready < 0) return waitError(errno);
    if (ready == 0) return Error{"Read Timeout", ETIMEDOUT};
    return readAvailable();
}

Result<UdpSocket> UdpSocket::bindBroadcast(std::uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return socketError(errno);
    // Without SO_BROADCAST the kernel refuses sends to broadcast addresses with EACCES.
    const int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // With port 0 the kernel picks a free port, which localPort then reports.
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return socketError(errno);
    return UdpSocket(std::move(fd));
}

Status UdpSocket::sendTo(const std::string& host, std::uint16_t port, const std::string& bytes) {
    sockaddr_in addr{};
    if (!fillAddress(host, port, addr)) return Error{"Socket Error # 0 not an IPv4 address: " + host, EINVAL};
    const ssize_t n = sysRetry(
        [&] { return ::sendto(m_fd.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr); });
    if (n != static_cast<ssize_t>(bytes.size())) return socketError(errno);
    return {};
}

std::uint16_t UdpSocket::localPort() const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(m_fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    return ntohs(addr.sin_port);
}

// Gives nothing on a timeout and on an error alike.
std::optional<Datagram> UdpSocket::receive(std::chrono::milliseconds limit, std::size_t maxBytes) {
    pollfd p{m_fd.get(), POLLIN, 0};
    if (sysRetry([&] { return ::poll(&p, 1, static_cast<int>(limit.count())); }) <= 0) return std::nullopt;
    // Larger than any UDP payload over IPv4, so the kernel never cuts a datagram; maxBytes
    // shortens it only afterwards.
    std::string buf(65536, '\0');
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = sysRetry(
        [&] { return ::recvfrom(m_fd.get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len); });
    if (n < 0) return std::nullopt;
    buf.resize(std::min(static_cast<std::size_t>(n), maxBytes));
    return Datagram{std::move(buf), ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)};
}

}  // namespace loomcan::platform
