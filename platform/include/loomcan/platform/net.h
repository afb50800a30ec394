#pragma once
// IPv4 sockets with the behaviour the converter protocols expect: a TCP client that
// connects with a time-out, writes whole texts, waits for readability and takes whatever
// has arrived so far; and a UDP socket for announcements. Errors carry texts of the form
// "Socket Error # <errno> <reason>", and a peer that closed its side is an error too.
#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "loomcan/platform/result.h"
#include "loomcan/platform/sys_call.h"

namespace loomcan::platform {

// Parses a strict dotted IPv4 address ("a.b.c.d", each 0-255, digits only) into host
// order; nothing for any other text.
std::optional<std::uint32_t> parseIpv4(const std::string& text);
std::string ipv4Text(std::uint32_t hostOrder);

class TcpClient {
public:
    TcpClient() = default;
    TcpClient(TcpClient&&) noexcept = default;
    TcpClient& operator=(TcpClient&&) noexcept = default;

    // Connects to a dotted IPv4 address; refused for any other host text.
    Status connect(const std::string& host, std::uint16_t port, std::chrono::milliseconds limit);
    void disconnect() { m_fd.reset(); }
    bool connected() const { return m_fd.valid(); }
    const std::string& host() const { return m_host; }

    // Writes all of `text` (MSG_NOSIGNAL); an error when not connected.
    Status write(const std::string& text);
    // True when data (or the peer's close) is waiting; false after `limit` of silence.
    Result<bool> waitReadable(std::chrono::milliseconds limit);
    // Everything received so far, without waiting (possibly empty). The peer's close and
    // socket errors are errors.
    Result<std::string> readAvailable();

private:
    UniqueFd m_fd;
    std::string m_host;
};

struct Datagram {
    std::string bytes;
    std::uint32_t from = 0;  // host order
    std::uint16_t fromPort = 0;
};

class UdpSocket {
public:
    // Binds 0.0.0.0:port with broadcast enabled.
    static Result<UdpSocket> bindBroadcast(std::uint16_t port);
    Status sendTo(const std::string& host, std::uint16_t port, const std::string& bytes);
    // The next datagram, at most `maxBytes` of it, waiting at most `limit`.
    std::optional<Datagram> receive(std::chrono::milliseconds limit, std::size_t maxBytes);

private:
    explicit UdpSocket(UniqueFd fd) : m_fd(std::move(fd)) {}
    UniqueFd m_fd;
};

}  // namespace loomcan::platform
