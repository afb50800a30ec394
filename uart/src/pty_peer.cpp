/*
 * Plays the far end of a COM port in tests: it opens a pseudo-terminal, links its slave into the
 * scratch COM directory and exchanges bytes through the master. The constructor stores the master
 * descriptor last, so ok() tells whether the whole setup worked. The transfers with a time limit
 * try the non-blocking call first and poll when it gives nothing, against one deadline taken at
 * the start, so arriving bytes do not extend it.
 */
#include "pty_peer.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>

#include "loomcan/loomcan_uart.h"
#include "test_support.h"

namespace loomcan::uart::testing {

namespace {

using Clock = std::chrono::steady_clock;

int remainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

std::string useScratchComDirectory() {
    const std::string dir = loomcan::testing::scratchDirectory();
    ::setenv("LOOMCAN_COM_DIR", dir.c_str(), 1);
    return dir;
}

// The port table lasts as long as the process, so a port left open here would still be open in the
// next test.
void UartTest::TearDown() {
    for (uint32_t port = 0; port < LOOMCAN_UART_PORT_ENTRIES; ++port) Close_Com(port);
}

PtyPeer::PtyPeer(unsigned comNumber) {
    const int fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return;
    char name[128];
    if (::grantpt(fd) != 0 || ::unlockpt(fd) != 0 || ::ptsname_r(fd, name, sizeof name) != 0) {
        ::close(fd);
        return;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    m_slave = name;
    m_link = useScratchComDirectory() + "/COM" + std::to_string(comNumber);
    ::unlink(m_link.c_str());
    // symlink() fails on an existing name, hence the unlink() before it.
    if (::symlink(m_slave.c_str(), m_link.c_str()) != 0) {
        ::close(fd);
        return;
    }
    m_master = fd;
}

PtyPeer::~PtyPeer() {
    closeMaster();
    if (!m_link.empty()) ::unlink(m_link.c_str());
}

void PtyPeer::closeMaster() {
    if (m_master >= 0) ::close(m_master);
    m_master = -1;
}

bool PtyPeer::send(std::string_view bytes) {
    const auto deadline = Clock::now() + 5s;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(m_master, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        // A full pty (EAGAIN) or an interrupted call goes on to the poll, where 0 means the time
        // is used up.
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        pollfd p{m_master, POLLOUT, 0};
        if (::poll(&p, 1, remainingMs(deadline)) == 0) return false;
    }
    return true;
}

std::string PtyPeer::receive(std::size_t count, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    std::string got;
    while (got.size() < count) {
        char buf[4096];
        // Capped at what is still missing, so later bytes stay in the pty for the next call: with
        // a count of 5000, a full first read of 4096 leaves at most 904 for the second.
        const ssize_t n = ::read(m_master, buf, std::min(sizeof buf, count - got.size()));
        if (n > 0) {
            got.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
        pollfd p{m_master, POLLIN, 0};
        if (::poll(&p, 1, remainingMs(deadline)) == 0) break;
    }
    return got;
}

std::string PtyPeer::receiveUntil(std::string_view end, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    std::string got;
    // One byte per read, so nothing behind `end` is consumed. An empty `end` matches at once and
    // nothing is read.
    while (!std::string_view(got).ends_with(end)) {
        char c = 0;
        const ssize_t n = ::read(m_master, &c, 1);
        if (n == 1) {
            got.push_back(c);
            continue;
        }
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
        pollfd p{m_master, POLLIN, 0};
        if (::poll(&p, 1, remainingMs(deadline)) == 0) break;
    }
    return got;
}

std::string PtyPeer::receiveUntilQuiet(std::chrono::milliseconds quiet) {
    std::string got;
    for (;;) {
        pollfd p{m_master, POLLIN, 0};
        // Each arrival starts a new quiet period. There is no overall limit, so a sender that
        // never pauses keeps this running.
        if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) return got;
        char buf[4096];
        const ssize_t n = ::read(m_master, buf, sizeof buf);
        if (n <= 0) return got;
        got.append(buf, static_cast<std::size_t>(n));
    }
}

PtyPeer::KernelLine PtyPeer::kernelLine() const {
    struct termios2 t {};
    KernelLine line;
    // On failure the zeroed defaults go back, which a test sees as speed 0.
    if (::ioctl(m_master, TCGETS2, &t) != 0) return line;
    line.speed = t.c_ospeed;
    line.cflag = t.c_cflag;
    line.iflag = t.c_iflag;
    line.lflag = t.c_lflag;
    line.startChar = t.c_cc[VSTART];
    line.stopChar = t.c_cc[VSTOP];
    return line;
}

}  // namespace loomcan::uart::testing
