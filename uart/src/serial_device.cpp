/*
 * Turns the library's operations on a COM port into ioctl, read, write and poll calls on one
 * descriptor. openExclusive() supplies it non-blocking and locked; the other functions take it as
 * a plain number and do not own it. Since reads and writes return at once, the waiting is done in
 * writeAll(), without a limit, and in waitForInput(), with one. No line state is kept here, so
 * applyLineSettings() reads the kernel's settings back before changing them.
 */
#include "serial_device.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <thread>

#include "loomcan/platform/file_lock.h"
#include "loomcan/platform/paths.h"
#include "serial_termios.h"

namespace loomcan::uart::device {

using platform::sysRetry;
using platform::systemError;

namespace {

// Errors that mean "this device has no modem lines" rather than a failure.
bool noModemLines(int error) { return error == ENOTTY || error == EINVAL; }

}  // namespace

Status setModemOutput(int fd, ModemOutput line, bool on) {
    int bits = line == ModemOutput::Dtr ? TIOCM_DTR : TIOCM_RTS;
    if (sysRetry([&] { return ::ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &bits); }) == 0 || noModemLines(errno))
        return {};
    return systemError("cannot set modem line");
}

std::string comPath(unsigned port) {
    return platform::environmentOr("LOOMCAN_COM_DIR", "/dev/loomcan") + "/COM" + std::to_string(port);
}

Result<UniqueFd> openExclusive(const std::string& path) {
    UniqueFd fd(sysRetry([&] { return ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); }));
    if (!fd.valid()) return systemError("cannot open " + path);
    if (!platform::tryLockFile(fd.get(), platform::FileLock::Exclusive)) return systemError(path + " is in use");
    return fd;
}

Status probeLine(int fd) {
    struct termios2 t {};
    if (sysRetry([&] { return ::ioctl(fd, TCGETS2, &t); }) != 0) return systemError("not a serial line");
    return {};
}

Status applyLineSettings(int fd, const LineSettings& settings) {
    struct termios2 t {};
    if (sysRetry([&] { return ::ioctl(fd, TCGETS2, &t); }) != 0) return systemError("cannot read line settings");
    encodeLineSettings(settings, t);
    if (sysRetry([&] { return ::ioctl(fd, TCSETS2, &t); }) != 0) return systemError("line settings refused");
    // The outputs are driven after TCSETS2, so refused settings return before either line is
    // touched.
    if (settings.dtr != DtrControl::Handshake) {
        if (auto s = setModemOutput(fd, ModemOutput::Dtr, settings.dtr == DtrControl::Enable); !s) return s;
    }
    // Toggle and Handshake skip this step; under handshake CRTSCTS leaves RTS to the driver.
    if (settings.rts == RtsControl::Enable || settings.rts == RtsControl::Disable) {
        if (auto s = setModemOutput(fd, ModemOutput::Rts, settings.rts == RtsControl::Enable); !s) return s;
    }
    return {};
}

Status discard(int fd, Queue queue) {
    const int which = queue == Queue::Input ? TCIFLUSH : queue == Queue::Output ? TCOFLUSH : TCIOFLUSH;
    if (sysRetry([&] { return ::ioctl(fd, TCFLSH, which); }) != 0) return systemError("cannot discard queue");
    return {};
}

Result<int> queuedBytes(int fd, Queue queue) {
    int count = 0;
    // Only Output selects the transmit count; Both reads the input queue, as Input does.
    if (sysRetry([&] { return ::ioctl(fd, queue == Queue::Output ? TIOCOUTQ : FIONREAD, &count); }) != 0)
        return systemError("cannot read queue size");
    return count;
}

Result<bool> modemInput(int fd, ModemInput line) {
    int bits = 0;
    if (sysRetry([&] { return ::ioctl(fd, TIOCMGET, &bits); }) != 0) return systemError("cannot read modem lines");
    // Indexed by the ModemInput values, so the two orders must stay the same: CarrierDetect is 3
    // and picks TIOCM_CD.
    static constexpr int kBits[] = {TIOCM_CTS, TIOCM_DSR, TIOCM_RI, TIOCM_CD};
    return (bits & kBits[static_cast<int>(line)]) != 0;
}

Status setBreak(int fd, bool on) {
    if (sysRetry([&] { return ::ioctl(fd, on ? TIOCSBRK : TIOCCBRK); }) != 0) return systemError("cannot set break");
    return {};
}

long readNow(int fd, std::uint8_t* buffer, std::size_t size) {
    const ssize_t n = sysRetry([&] { return ::read(fd, buffer, size); });
    if (n > 0) return static_cast<long>(n);
    // VMIN=1 makes an empty queue EAGAIN, so a plain 0 from read() can be taken as a hang-up.
    // `size` must be at least 1, as a zero-byte read would end in -1 too.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    return -1;  // an error, or end of file on a line that hung up
}

Status writeAll(int fd, const std::uint8_t* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = sysRetry([&] { return ::write(fd, data + done, size - done); });
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
        if (n == 0) break;
        pollfd p{fd, POLLOUT, 0};
        if (sysRetry([&] { return ::poll(&p, 1, -1); }) < 0) break;
        // Error or hang-up flags: the next write reports the failure.
    }
    if (done == size) return {};
    // Built before the flush, whose ioctl may change errno. `done` counts bytes the kernel
    // accepted, not bytes sent: a failure after 3 of 8 can leave up to 3 in the queue.
    auto error = systemError("write stopped after " + std::to_string(done) + " of " + std::to_string(size) + " bytes");
    // Without this, part of the block could still go out after the caller was told that it failed.
    sysRetry([&] { return ::ioctl(fd, TCFLSH, TCOFLUSH); });
    return error;
}

bool waitForInput(int fd, std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    const int n = sysRetry([&] { return ::poll(&p, 1, static_cast<int>(limit.count())); });
    // poll() reports errors and hang-ups unasked, so input that comes together with a hang-up also
    // yields false.
    if (n > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0) return true;
    // At 0 poll() has already used up the limit. Otherwise it returned early, and the sleep keeps
    // a caller's retry loop from spinning on a dead line.
    if (n != 0) std::this_thread::sleep_for(limit);
    return false;
}

}  // namespace loomcan::uart::device
