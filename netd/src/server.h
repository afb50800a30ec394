#pragma once
// loomcan-netd's server: offers every mapped LoomCAN port as bus "loomcan<N>" to TCP
// clients speaking the element protocol of protocol.h.
//
// Threads: the caller's thread accepts clients (and sends the beacon); one thread per
// client reads its commands and puts its frames into the port's CAN Out ring, waiting
// while the ring is full; one tap thread follows the tap journals of all ports for the
// clients in raw mode and writes to them. A client never takes frames from CAN In. The
// tap thread reads each followed port's journal once and formats each entry once; the
// text goes to every client of the port. While frames stream, they go out in batches (at
// most a millisecond later).
//
// Who: clients from the allowed networks; from this machine only those whose socket
// belongs to one of the users served (access.h).
//
// Bounds: at most maxClients clients; a client's unsent output above maxBacklogBytes
// drops that client; an element above kMaxElementBytes or bytes outside elements close
// that client; a client that has not opened a bus within handshakeTimeout is closed, and
// one that sent nothing and took no output for idleTimeout is closed. A client that shuts
// its sending side in raw mode is served until it closes (or falls idle). TCP keep-alive
// finds peers that vanished.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "access.h"
#include "loomcan/platform/result.h"

namespace loomcan::netd {

struct ServerOptions {
    ListenAddress listen;
    AllowList allow;
    UserPolicy users;
    unsigned maxClients = 16;
    std::size_t maxBacklogBytes = 1 << 20;
    std::chrono::milliseconds handshakeTimeout{10'000};
    std::chrono::seconds idleTimeout{600};  // 0: no limit
    bool beacon = false;                    // UDP beacon to port 42000 of the listening network, every 2 s
};

class Server {
public:
    explicit Server(ServerOptions options);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds and listens.
    platform::Status start();
    // Serves until `stop` returns true (asked at least every 200 ms); then closes every
    // client and joins every thread.
    void run(const std::function<bool()>& stop);

    struct Shared;

private:
    std::unique_ptr<Shared> m_shared;
};

}  // namespace loomcan::netd
