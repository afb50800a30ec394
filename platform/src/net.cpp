#include "loomcan/platform/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace loomcan::platform {

namespace {

Error socketError(int code) { return Error{"Socket Error # " + std::to_string(code) + " " + std::strerror(code), code}; }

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

Status TcpClient::connect(const std::string& host, std::uint16_t port, std::chrono::milliseconds limit) {
    disconnect();
    m_host = host;
    sockaddr_in addr{};
    if (!fillAddress(host, port, addr)) return Error{"Socket Error # 0 not an IPv4 address: " + host, EINVAL};
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return socketError(errno);
    const int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, 1 /* TCP_NODELAY */, &one, sizeof one);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EINPROGRESS) return socketError(errno);
        pollfd p{fd.get(), POLLOUT, 0};
        const int ready = sysRetry([&] { return ::poll(&p, 1, static_cast<int>(limit.count())); });
        if (ready == 0) return Error{"Socket Error # 110 Connect Timeout", ETIMEDOUT};
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
        if (ready < 0 || err != 0) return socketError(err != 0 ? err : errno);
    }
    m_fd = std::move(fd);
    return {};
}

Status TcpClient::write(const std::string& text) {
    if (!m_fd.valid()) return Error{"Socket Error # 107 Not connected", ENOTCONN};
    std::size_t sent = 0;
    while (sent < text.size()) {
        const ssize_t n = sysRetry([&] { return ::send(m_fd.get(), text.data() + sent, text.size() - sent, MSG_NOSIGNAL); });
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{m_fd.get(), POLLOUT, 0};
            if (sysRetry([&] { return ::poll(&p, 1, 1000); }) <= 0) return Error{"Socket Error # 110 Write Timeout", ETIMEDOUT};
            continue;
        }
        return socketError(n < 0 ? errno : EPIPE);
    }
    return {};
}

Result<bool> TcpClient::waitReadable(std::chrono::milliseconds limit) {
    if (!m_fd.valid()) return socketError(ENOTCONN);
    pollfd p{m_fd.get(), POLLIN, 0};
    const int ready = sysRetry([&] { return ::poll(&p, 1, static_cast<int>(limit.count())); });
    if (ready < 0) return socketError(errno);
    return ready > 0;
}

Result<std::string> TcpClient::readAvailable() {
    if (!m_fd.valid()) return socketError(ENOTCONN);
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = sysRetry([&] { return ::recv(m_fd.get(), buf, sizeof buf, 0); });
        if (n > 0) {
            text.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) {
            if (!text.empty()) return text;  // the close is reported on the next read
            return Error{"Socket Error # 104 Connection closed by peer", ECONNRESET};
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) return text;
        return socketError(errno);
    }
}

Result<UdpSocket> UdpSocket::bindBroadcast(std::uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return socketError(errno);
    const int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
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

std::optional<Datagram> UdpSocket::receive(std::chrono::milliseconds limit, std::size_t maxBytes) {
    pollfd p{m_fd.get(), POLLIN, 0};
    if (sysRetry([&] { return ::poll(&p, 1, static_cast<int>(limit.count())); }) <= 0) return std::nullopt;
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
