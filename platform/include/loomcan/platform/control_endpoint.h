#pragma once
// The control endpoint of a program's main window: a Unix-domain stream socket
// "<runtime dir>/<Name>.sock" (0600). A window "exists" while a connect to it succeeds.
// A request is one line of text: "close", or "show <command>" (5 shows, 0 hides).
#include <chrono>
#include <optional>
#include <string>

#include "loomcan/platform/result.h"
#include "loomcan/platform/sys_call.h"

namespace loomcan::platform {

// Full socket path for a window name, or an error when it would not fit a socket address.
Result<std::string> endpointPath(const std::string& runtimeDir, const std::string& windowName);

// True when a program listens on the endpoint, also when it is too busy to accept (its
// backlog is full). Never waits.
bool endpointExists(const std::string& socketPath);

// Sends one request line without waiting; false when nobody listens, the listener's
// backlog is full, or the write failed.
bool sendEndpointRequest(const std::string& socketPath, const std::string& request);

// The listening side, held by the program that owns the window.
class ControlEndpoint {
public:
    // Takes "<runtime dir>/<Name>.lock" exclusively (refused while another instance holds
    // it), then replaces a stale socket file and listens.
    static Result<ControlEndpoint> listen(const std::string& runtimeDir, const std::string& windowName);

    ControlEndpoint(ControlEndpoint&&) noexcept = default;
    ControlEndpoint& operator=(ControlEndpoint&&) noexcept = default;
    ~ControlEndpoint();

    // The listening socket, for poll() or a QSocketNotifier.
    int fd() const { return m_listen.get(); }
    const std::string& path() const { return m_path; }

    // Accepts one waiting connection and reads its request line (empty for a bare
    // existence check). Returns nothing when no connection is waiting.
    std::optional<std::string> takeRequest(std::chrono::milliseconds readLimit = std::chrono::milliseconds(200));

    // Stops listening and removes the socket file; the instance lock stays held until
    // destruction.
    void close();

private:
    ControlEndpoint(UniqueFd lock, UniqueFd listen, std::string path)
        : m_lock(std::move(lock)), m_listen(std::move(listen)), m_path(std::move(path)) {}
    UniqueFd m_lock;
    UniqueFd m_listen;
    std::string m_path;
};

}  // namespace loomcan::platform
