/*
 * Implements a one-line request channel over a Unix socket, with a lock file deciding which
 * process may listen. listen() takes the lock, then binds the socket; clients connect without
 * blocking and write one line, which takeRequest() reads from a fresh connection under a time
 * limit. No reply is sent, so a successful send means only that the line was queued, not that it
 * was acted on.
 */
#include "loomcan/platform/control_endpoint.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "loomcan/platform/file_lock.h"

namespace loomcan::platform {

namespace {

bool fillAddress(const std::string& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // The terminator must fit too: with Linux's 108-byte sun_path, 107 characters pass and 108 are
    // refused.
    if (path.size() + 1 > sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Never waits: a listener whose backlog is full (an engine that is stopped, hung or
// closing) refuses at once with EAGAIN, which `busy` reports.
UniqueFd connectTo(const std::string& path, bool* busy = nullptr) {
    if (busy != nullptr) *busy = false;
    sockaddr_un addr{};
    if (!fillAddress(path, addr)) return UniqueFd();
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return fd;
    if (sysRetry([&] { return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr); }) != 0) {
        if (busy != nullptr) *busy = errno == EAGAIN || errno == EINPROGRESS;
        return UniqueFd();
    }
    return fd;
}

}  // namespace

Result<std::string> endpointPath(const std::string& runtimeDir, const std::string& windowName) {
    std::string path = runtimeDir + "/" + windowName + ".sock";
    if (path.size() + 1 > sizeof(sockaddr_un::sun_path))
        return Error{"socket path " + path + " is longer than a socket address allows", ENAMETOOLONG};
    return path;
}

bool endpointExists(const std::string& socketPath) {
    bool busy = false;
    // A full backlog still proves that a listener is there, so busy counts as existing though no
    // connection was made.
    return connectTo(socketPath, &busy).valid() || busy;
}

bool sendEndpointRequest(const std::string& socketPath, const std::string& request) {
    UniqueFd fd = connectTo(socketPath);
    if (!fd.valid()) return false;
    const std::string line = request + "\n";
    std::size_t sent = 0;
    while (sent < line.size()) {
        const ssize_t n = sysRetry(
            [&] { return ::send(fd.get(), line.data() + sent, line.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT); });
        // A peer that has closed gives an error here, not SIGPIPE, and a full socket buffer fails
        // at once instead of blocking.
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

Result<ControlEndpoint> ControlEndpoint::listen(const std::string& runtimeDir, const std::string& windowName) {
    auto path = endpointPath(runtimeDir, windowName);
    if (!path) return path.error();
    auto lock = openLockFile(runtimeDir + "/" + windowName + ".lock");
    if (!lock) return lock.error();
    // This must come before the unlink below: without the lock, a second instance would remove the
    // socket of a running one. EBUSY lets the caller tell this case from other failures.
    if (!tryLockFile(lock->get(), FileLock::Exclusive))
        return Error{"another instance already owns " + *path, EBUSY};

    sockaddr_un addr{};
    fillAddress(*path, addr);
    ::unlink(path->c_str());  // a stale socket of a dead instance; we hold the instance lock
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return systemError("cannot create socket for " + *path);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return systemError("cannot bind " + *path);
    ::chmod(path->c_str(), 0600);
    if (::listen(fd.get(), 16) != 0) return systemError("cannot listen on " + *path);
    return ControlEndpoint(std::move(*lock), std::move(fd), std::move(*path));
}

ControlEndpoint::~ControlEndpoint() { close(); }

void ControlEndpoint::close() {
    // A moved-from endpoint holds no descriptor, so its destructor leaves the socket file to the
    // new owner; a second close() likewise does nothing.
    if (m_listen.valid()) {
        ::unlink(m_path.c_str());
        m_listen.reset();
    }
}

std::optional<std::string> ControlEndpoint::takeRequest(std::chrono::milliseconds readLimit) {
    if (!m_listen.valid()) return std::nullopt;
    UniqueFd conn(sysRetry([&] { return ::accept4(m_listen.get(), nullptr, nullptr, SOCK_CLOEXEC); }));
    if (!conn.valid()) return std::nullopt;
    std::string line;
    // One deadline covers the whole request: with a 50 ms limit, a first piece after 30 ms leaves
    // 20 ms for the rest.
    const auto deadline = std::chrono::steady_clock::now() + readLimit;
    char buf[128];
    // The size is tested before each read, so 255 bytes held plus a full 128-byte read can give
    // 383.
    while (line.find('\n') == std::string::npos && line.size() < 256) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{conn.get(), POLLIN, 0};
        if (sysRetry([&] { return ::poll(&p, 1, static_cast<int>(left.count())); }) <= 0) break;
        const ssize_t n = sysRetry([&] { return ::read(conn.get(), buf, sizeof buf); });
        if (n <= 0) break;
        line.append(buf, static_cast<std::size_t>(n));
    }
    if (auto nl = line.find('\n'); nl != std::string::npos) line.resize(nl);
    return line;
}

}  // namespace loomcan::platform
