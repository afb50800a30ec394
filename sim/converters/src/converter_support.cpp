/*
 * Shared helpers for the simulated converters: the countdown of garbled texts, the acceptance
 * filter, an eventfd wake-up and small socket routines. The fault counter is an atomic that
 * several threads may use at once, while the filter works on its arguments alone. Descriptors here
 * are non-blocking, so a writer that finds no room polls against a deadline instead of stalling
 * its thread.
 */
#include "converter_support.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "loomcan/sim/sim_clock.h"
#include "loomcan/sim/sim_device.h"

namespace loomcan::sim {

bool DeviceFaults::takeGarble() {
    int left = m_garble.load();
    while (left != 0) {
        if (left < 0) return true;
        // A failed exchange reloads left, so the loop checks again for zero or -1, and two threads
        // can't both take the last garble.
        if (m_garble.compare_exchange_weak(left, left - 1)) return true;
    }
    return false;
}

void garbleText(std::string& text) {
    if (!text.empty()) text[0] = '~';
}

namespace detail {

using platform::sysRetry;
using platform::UniqueFd;

bool acceptancePasses(std::uint32_t code, std::uint32_t mask, const CanFrame& frame) {
    std::uint8_t bytes[4] = {};
    std::uint8_t compared[4] = {};
    // Data frame 0x123 gives byte 0 = 0x24 and byte 1 = 0x60; as a remote frame, byte 1 is 0x70.
    // The low four bits of byte 1 stay out of compared.
    if (!frame.extended) {
        bytes[0] = static_cast<std::uint8_t>(frame.id >> 3);
        bytes[1] = static_cast<std::uint8_t>(((frame.id & 7U) << 5) | (frame.remote ? 0x10U : 0U));
        compared[0] = 0xFF;
        compared[1] = 0xF0;
        if (!frame.remote) {
            if (frame.length >= 1) {
                bytes[2] = frame.data[0];
                compared[2] = 0xFF;
            }
            if (frame.length >= 2) {
                bytes[3] = frame.data[1];
                compared[3] = 0xFF;
            }
        }
    } else {
        bytes[0] = static_cast<std::uint8_t>(frame.id >> 21);
        bytes[1] = static_cast<std::uint8_t>(frame.id >> 13);
        bytes[2] = static_cast<std::uint8_t>(frame.id >> 5);
        bytes[3] = static_cast<std::uint8_t>(((frame.id & 0x1FU) << 3) | (frame.remote ? 0x04U : 0U));
        compared[0] = compared[1] = compared[2] = 0xFF;
        compared[3] = 0xFC;
    }
    // A bit rejects the frame only if it differs, its mask bit is 0 and compared has it set. Code
    // 00006024 with mask FFFF0000 takes data frames 0x123 whatever their data, but not remote
    // ones.
    for (int i = 0; i < 4; ++i) {
        const auto c = static_cast<std::uint8_t>(code >> (8 * i));
        const auto m = static_cast<std::uint8_t>(mask >> (8 * i));
        if (((bytes[i] ^ c) & static_cast<std::uint8_t>(~m) & compared[i]) != 0) return false;
    }
    return true;
}

Waker::Waker() : m_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void Waker::wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = sysRetry([&] { return ::write(m_fd.get(), &one, sizeof one); });
}

// One read zeroes the counter, so several wakes before it collapse into one; with none pending it
// returns at once.
void Waker::drain() {
    std::uint64_t value = 0;
    [[maybe_unused]] auto n = sysRetry([&] { return ::read(m_fd.get(), &value, sizeof value); });
}

std::optional<in_addr> parseAddress(const std::string& text) {
    in_addr a{};
    if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
    return a;
}

std::string addressText(in_addr address) {
    char buf[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, buf, sizeof buf);
    return buf;
}

platform::Result<UniqueFd> listenTcp(in_addr address, std::uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return platform::systemError("cannot make a TCP socket");
    const int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr = address;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
        return platform::systemError("cannot bind " + addressText(address) + ":" + std::to_string(port));
    if (::listen(fd.get(), 8) != 0)
        return platform::systemError("cannot listen on " + addressText(address) + ":" + std::to_string(port));
    return fd;
}

// The deadline covers the whole text, not each write. On false, part of the text may already have
// gone out.
bool writeAll(int fd, const std::string& text, std::chrono::milliseconds limit, bool socket) {
    const std::uint64_t deadline = monotonicNs() + static_cast<std::uint64_t>(limit.count()) * 1'000'000ULL;
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = sysRetry([&] {
            // MSG_NOSIGNAL turns a vanished peer into an error return instead of SIGPIPE; send
            // works only on sockets, so a pty needs write.
            return socket ? ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL)
                          : ::write(fd, text.data() + done, text.size() - done);
        });
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
        const std::uint64_t now = monotonicNs();
        if (now >= deadline) return false;
        pollfd p{fd, POLLOUT, 0};
        // Rounded up: with 0.4 ms left, a plain division would give a zero timeout and spin.
        sysRetry([&] { return ::poll(&p, 1, static_cast<int>((deadline - now) / 1'000'000 + 1)); });
        if ((p.revents & (POLLERR | POLLHUP)) != 0) return false;
    }
    return true;
}

void resetConnection(UniqueFd& fd) {
    if (!fd.valid()) return;
    // Linger on with zero seconds makes the close discard unsent data and send RST, so it must be
    // set before the descriptor is closed.
    linger l{1, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    fd.reset();
}

}  // namespace detail
}  // namespace loomcan::sim
