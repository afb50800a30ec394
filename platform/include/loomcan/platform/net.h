#pragma once
// IPv4 sockets with the behaviour the converter protocols expect: a TCP client that
// connects with a time-out, writes whole texts, waits for readability and takes whatever
// has arrived so far; and a UDP socket for announcements. Errors carry texts of the form
// "Socket Error # <errno> <reason>", and a peer that closed its side is an error too.
//
// Bounded as a peer cannot be trusted: a client's socket buffers are 32768 bytes and one
// read takes at most that much; every wait has a time-out and, when a cancel check is set,
// ends within kCancelSliceMs of it turning true.
#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "loomcan/platform/result.h"
#include "loomcan/platform/sys_call.h"

namespace loomcan::platform {

// Parses a strict dotted IPv4 address ("a.b.c.d", each 0-255, digits only) into host
// order; nothing for any other text.
std::optional<std::uint32_t> parseIpv4(const std::string& text);
std::string ipv4Text(std::uint32_t hostOrder);

// An IPv4 network: address and mask in host order.
struct Ipv4Network {
    std::uint32_t address = 0;
    std::uint32_t mask = 0;
    std::uint32_t broadcast = 0;  // the interface's broadcast address, 0 when it has none
    bool contains(std::uint32_t a) const { return (a & mask) == (address & mask); }
};
// The networks of the local interfaces that are up (loopback included); empty when they
// cannot be read.
std::vector<Ipv4Network> localNetworks();

class TcpClient {
public:
    static constexpr int kBufferBytes = 32768;  // socket buffers, and the most one read takes
    static constexpr int kCancelSliceMs = 50;

    TcpClient() = default;
    TcpClient(TcpClient&&) noexcept = default;
    TcpClient& operator=(TcpClient&&) noexcept = default;

    // Asked between slices of every wait; true ends the wait with an error "Cancelled".
    void setCancel(std::function<bool()> cancelled) { m_cancelled = std::move(cancelled); }

    // Connects to a dotted IPv4 address; refused for any other host text, and for 0.0.0.0
    // (a converter's missing address, which Linux would take as this host): that address is
    // unreachable (EADDRNOTAVAIL), like a failed connect.
    Status connect(const std::string& host, std::uint16_t port, std::chrono::milliseconds limit);
    void disconnect() { m_fd.reset(); }
    bool connected() const { return m_fd.valid(); }
    const std::string& host() const { return m_host; }
    // The socket, for callers that wait on it together with other descriptors (-1 when
    // not connected).
    int nativeHandle() const { return m_fd.get(); }

    // Writes all of `text` (MSG_NOSIGNAL); an error when not connected.
    Status write(const std::string& text);
    // True when data (or the peer's close) is waiting; false after `limit` of silence.
    Result<bool> waitReadable(std::chrono::milliseconds limit);
    // What has been received so far, at most kBufferBytes, without waiting (possibly
    // empty). The peer's close and socket errors are errors.
    Result<std::string> readAvailable();
    // The same, but when nothing has arrived it waits up to `readTimeout` for something;
    // still nothing is the error "Read Timeout".
    Result<std::string> readCurrent(std::chrono::milliseconds readTimeout);

private:
    // poll() on the socket in slices, asking the cancel check between them: > 0 ready,
    // 0 time-out, < 0 error (errno set; ECANCELED when cancelled).
    int pollFor(short events, std::chrono::milliseconds limit);

    UniqueFd m_fd;
    std::string m_host;
    std::function<bool()> m_cancelled;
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
    // The port it is bound to (the one the system chose when bound to port 0).
    std::uint16_t localPort() const;
    // The next datagram, at most `maxBytes` of it, waiting at most `limit`.
    std::optional<Datagram> receive(std::chrono::milliseconds limit, std::size_t maxBytes);

private:
    explicit UdpSocket(UniqueFd fd) : m_fd(std::move(fd)) {}
    UniqueFd m_fd;
};

}  // namespace loomcan::platform
