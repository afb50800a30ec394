#include "server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "loomcan/loomcan.h"
#include "loomcan/platform/sys_call.h"
#include "loomcan/tools/engine_link.h"
#include "protocol.h"

namespace loomcan::netd {

using platform::Error;
using platform::Status;
using platform::sysRetry;
using platform::UniqueFd;
using Clock = std::chrono::steady_clock;

namespace {

// Frames that arrive between the "< ok >" of rawmode and this much later wait in the tap
// journal: clients read that reply on its own before they look for frames.
constexpr auto kRawGrace = std::chrono::milliseconds(20);
// A client's own frames are not sent back to it (other senders' frames on the port are):
// the tap shows them as sent, in the order of the transmit ring. Remembered this long, at
// most this many.
constexpr auto kOwnFrameMemory = std::chrono::seconds(2);
constexpr std::size_t kOwnFrameLimit = 2048;
// After a turn of the tap thread that found frames, it waits this long before the next.
constexpr auto kStreamPause = std::chrono::milliseconds(1);
constexpr std::uint16_t kBeaconPort = 42000;
// TCP keep-alive on every client's connection: the first probe after this many seconds of
// silence, then one every interval; a peer that answers none of them is gone.
constexpr int kKeepAliveIdleS = 60;
constexpr int kKeepAliveIntervalS = 10;
constexpr int kKeepAliveProbes = 6;

void logLine(const std::string& text) { std::fprintf(stderr, "loomcan-netd: %s\n", text.c_str()); }

// "loomcan<N>": N in decimal without leading zeros.
std::optional<unsigned> busPort(const std::string& name) {
    constexpr std::string_view prefix = "loomcan";
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    const std::string digits = name.substr(prefix.size());
    if (digits.size() > 2 || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
    unsigned n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    if (n >= BOBN_PORT_COUNT) return std::nullopt;
    return n;
}

Frame frameOf(const LoomCAN_TapFrame& t) {
    Frame f;
    f.id = t.identifier;
    f.extended = t.mode != 0;
    f.remote = t.rtr != 0;
    f.length = t.length;
    if (!f.remote)
        for (unsigned i = 0; i < 8 && i < t.length; ++i) f.data[i] = t.data[i];
    return f;
}

// Moves a port's tap stamps onto the wall clock, in microseconds since the epoch. The
// engine stamps a frame with the hardware's receive time where the hardware gives one (the
// Tarrock converters and the boards; the simulated plant's stand-in drivers count
// CLOCK_MONOTONIC) and otherwise with its own CLOCK_MONOTONIC. A stamp not ahead of our
// CLOCK_MONOTONIC is that clock and is moved by the distance of the two clocks, taken once
// (so that distances between frames stay exactly those of their stamps); a stamp ahead of
// it counts on a hardware clock of its own, placed at the time its first frame is read
// (again when that clock goes back); 0 is "now". The times given never go back on one
// port: the journal's order is the order the frames went by, and a received frame's
// hardware stamp may precede the engine's stamp of a frame sent just before it.
class WallClock {
public:
    WallClock() : m_wallMinusMono(wallMicros() - monotonicMicros()) {}

    std::uint64_t wallOf(std::uint64_t stamp) {
        const std::int64_t mono = monotonicMicros();
        std::int64_t wall = mono + m_wallMinusMono;
        const auto s = static_cast<std::int64_t>(stamp);
        if (stamp != 0 && s <= mono + 1'000'000) {
            wall = s + m_wallMinusMono;
        } else if (stamp != 0) {
            if (!m_anchored || stamp < m_lastHardware) {
                m_offset = wall - s;
                m_anchored = true;
            }
            m_lastHardware = stamp;
            wall = s + m_offset;
        }
        m_last = std::max(m_last, wall);
        return static_cast<std::uint64_t>(m_last);
    }

private:
    static std::int64_t monotonicMicros() {
        return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
    }
    static std::int64_t wallMicros() {
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }

    std::int64_t m_wallMinusMono;
    bool m_anchored = false;
    std::int64_t m_offset = 0;
    std::uint64_t m_lastHardware = 0;
    std::int64_t m_last = 0;
};

// The entries the tap thread read from one port's journal in one turn, each formatted once
// for every client of the port.
struct TapBatch {
    struct Entry {
        std::uint64_t sequence = 0;
        std::uint64_t missed = 0;
        Frame frame;
        bool sent = false;
        std::size_t textBegin = 0, textEnd = 0;
    };
    std::vector<Entry> entries;
    std::string text;

    void clear() {
        entries.clear();
        text.clear();
    }
    std::string_view textOf(const Entry& e) const {
        return std::string_view(text).substr(e.textBegin, e.textEnd - e.textBegin);
    }
};

class Session;

}  // namespace

struct Server::Shared {
    ServerOptions options;
    UniqueFd listener;
    std::atomic<bool> stopping{false};
    // Serialises "is there room in the CAN Out ring, then write" among this server's clients.
    std::array<std::mutex, BOBN_PORT_COUNT> portLocks;
    std::mutex sessionsLock;
    std::vector<std::shared_ptr<Session>> sessions;  // guarded by sessionsLock
};

namespace {

class Session {
public:
    Session(Server::Shared& shared, UniqueFd fd, std::string peer)
        : m_shared(shared),
          m_fd(std::move(fd)),
          m_peer(std::move(peer)),
          m_wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
          m_lastActive(Clock::now()) {}
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    const std::string& peer() const { return m_peer; }
    bool done() const { return m_done.load(); }

    void run() {
        std::string reason = serve();
        {
            std::lock_guard lock(m_mutex);
            flushLocked();
            m_closed = true;
            ::shutdown(m_fd.get(), SHUT_RDWR);
            m_fd.reset();
            if (m_missed != 0) reason += ", " + std::to_string(m_missed) + " tap entries missed";
        }
        logLine(m_peer + " closed: " + reason);
        m_done = true;
    }

    // Tap thread: the port this client follows in raw mode and the first journal entry it
    // is owed; nothing before raw mode.
    std::optional<std::pair<unsigned, std::uint64_t>> tapInterest() {
        std::lock_guard lock(m_mutex);
        if (m_closed || !m_raw || m_overflow) return std::nullopt;
        return std::make_pair(m_tapPort, m_tapFrom);
    }

    // Tap thread: adds the entries of `batch` (read from `port`'s journal) that this client
    // is owed to its output and writes as much as the socket takes. Called every turn, with
    // an empty batch too: frames that came in the grace time after rawmode go out after it.
    void deliver(unsigned port, const TapBatch& batch, Clock::time_point now) {
        std::lock_guard lock(m_mutex);
        if (m_closed || !m_raw || m_overflow || m_tapPort != port) return;
        const bool held = now < m_rawFrom;
        if (!held && !m_held.empty()) {
            m_out += m_held;
            m_held.clear();
        }
        std::string& sink = held ? m_held : m_out;
        const std::size_t before = sink.size();
        for (const auto& e : batch.entries) {
            if (e.sequence < m_tapFrom) continue;
            m_missed += std::min<std::uint64_t>(e.missed, e.sequence - m_tapFrom);
            if (e.sent && takeOwn(e.frame, now)) continue;
            sink += batch.textOf(e);
            if (pendingLocked() + m_held.size() > m_shared.options.maxBacklogBytes) {
                m_overflow = true;
                break;
            }
        }
        if (held || (sink.size() == before && pendingLocked() == 0 && !m_overflow)) return;
        flushLocked();
        if (pendingLocked() != 0 || m_overflow) wake();
    }

private:
    enum class State { NoBus, Bus, Raw };

    // Until the client leaves, breaks the protocol, falls idle or must be dropped; the reason.
    std::string serve() {
        reply(kHello);
        const auto deadline = Clock::now() + m_shared.options.handshakeTimeout;
        const auto idleLimit = m_shared.options.idleTimeout;
        ElementReader reader;
        std::vector<std::string> elements;
        char buffer[4096];
        // After the client shut its sending side (a client in raw mode that only listens),
        // its socket is no longer read: it is served until it closes.
        bool readClosed = false;
        while (!m_shared.stopping) {
            bool pending = false;
            Clock::time_point lastActive;
            {
                std::lock_guard lock(m_mutex);
                if (m_overflow)
                    return "more than " + std::to_string(m_shared.options.maxBacklogBytes) + " bytes unsent";
                if (m_failed) return lostText(m_failedErrno);
                pending = pendingLocked() != 0;
                lastActive = m_lastActive;
            }
            int timeoutMs = 200;
            const auto now = Clock::now();
            if (m_state == State::NoBus) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
                if (left <= 0) {
                    reply(formatError("no bus opened in time"));
                    return "no bus opened in time";
                }
                timeoutMs = static_cast<int>(std::min<long long>(left, timeoutMs));
            }
            if (idleLimit.count() > 0 && now - lastActive >= idleLimit) {
                const std::string what = "idle for " + std::to_string(idleLimit.count()) + " s";
                reply(formatError(what));
                return what;
            }
            const short events = static_cast<short>((readClosed ? 0 : POLLIN) | (pending ? POLLOUT : 0));
            pollfd fds[2] = {{m_fd.get(), events, 0}, {m_wake.get(), POLLIN, 0}};
            if (sysRetry([&] { return ::poll(fds, 2, timeoutMs); }) < 0) return "poll failed";
            if (fds[1].revents & POLLIN) {
                std::uint64_t n = 0;
                [[maybe_unused]] auto r = ::read(m_wake.get(), &n, sizeof n);
            }
            if (pending || (fds[1].revents & POLLIN)) {
                std::lock_guard lock(m_mutex);
                flushLocked();
            }
            if (readClosed) {
                if (fds[0].revents & (POLLERR | POLLHUP)) return lostText(socketError());
                continue;
            }
            if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            const ssize_t got = sysRetry([&] { return ::recv(m_fd.get(), buffer, sizeof buffer, MSG_DONTWAIT); });
            if (got == 0) {
                if (m_state != State::Raw) return "by the client";
                readClosed = true;
                logLine(m_peer + " shut its sending side; served until it closes");
                continue;
            }
            if (got < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
                return lostText(errno);
            }
            {
                std::lock_guard lock(m_mutex);
                m_lastActive = Clock::now();
            }
            elements.clear();
            const auto fault = reader.feed(std::string_view(buffer, static_cast<std::size_t>(got)), elements);
            for (const auto& e : elements) {
                if (auto reason = handle(e); !reason.empty()) return reason;
            }
            if (fault != ElementReader::Fault::None) {
                const char* what = fault == ElementReader::Fault::TooLong ? "element too long" : "malformed element";
                reply(formatError(what));
                return what;
            }
        }
        return "server stopping";
    }

    static std::string lostText(int error) {
        if (error == EPIPE || error == ECONNRESET || error == 0) return "by the client";
        return std::string("connection lost: ") + std::strerror(error);
    }
    int socketError() const {
        int error = 0;
        socklen_t len = sizeof error;
        ::getsockopt(m_fd.get(), SOL_SOCKET, SO_ERROR, &error, &len);
        return error;
    }

    // One command; a non-empty reason ends the session.
    std::string handle(const std::string& element) {
        const Command c = parseCommand(element);
        switch (c.kind) {
            case Command::Kind::Open: {
                if (m_state != State::NoBus) {
                    reply(formatError("a bus is open already"));
                    return {};
                }
                const auto port = busPort(c.text);
                std::string refusal;
                if (!port)
                    refusal = "no such bus " + c.text;
                else if (auto engine = tools::requireEngineReady(); !engine)
                    refusal = engine.error().text();
                else if (auto mapped = tools::requirePortMapped(*engine, *port); !mapped)
                    refusal = mapped.error().text();
                else if (auto opened = tools::openPort(*port, {}); !opened)
                    refusal = opened.error().text();
                if (!refusal.empty()) {
                    reply(formatError("could not open bus " + c.text));
                    return "open " + c.text + " refused: " + refusal;
                }
                m_port = *port;
                m_state = State::Bus;
                reply(kOk);
                logLine(m_peer + " opened " + c.text);
                return {};
            }
            case Command::Kind::RawMode: {
                if (m_state == State::NoBus) {
                    reply(formatError("no bus open"));
                    return {};
                }
                if (m_state == State::Bus) {
                    std::uint64_t head = 0;
                    if (BOBN_TapHead(m_port, &head) != BOBN_OK) {
                        reply(formatError("could not follow the bus"));
                        return "tap refused";
                    }
                    std::lock_guard lock(m_mutex);
                    m_tapPort = m_port;
                    m_tapFrom = head + 1;
                    appendLocked(kOk);
                    m_raw = true;
                    m_rawFrom = Clock::now() + kRawGrace;
                    flushLocked();
                    m_state = State::Raw;
                    return {};
                }
                reply(kOk);
                return {};
            }
            case Command::Kind::Echo:
                reply(kEcho);
                return {};
            case Command::Kind::Send:
                if (m_state == State::NoBus) {
                    reply(formatError("no bus open"));
                    return {};
                }
                return send(c.frame);
            case Command::Kind::Unsupported:
                reply(formatError(c.text + " is not supported"));
                return {};
            case Command::Kind::Unknown:
                reply(formatError("unknown command " + c.text));
                return {};
            case Command::Kind::Malformed:
                reply(formatError(c.text));
                return {};
        }
        return {};
    }

    // Into the port's CAN Out ring, waiting while it is full (never over its oldest record).
    // Meanwhile this client's socket is not read: a fast sender is held back by TCP.
    std::string send(const Frame& f) {
        tools::EngineWatch watch;
        for (;;) {
            std::uint32_t seen = 0;
            {
                std::lock_guard portLock(m_shared.portLocks[m_port]);
                // The CAN Out bell rings when the engine takes a record: read it before
                // looking, so a record taken in between ends the wait at once.
                BOBN_BellSequence(m_port, BOBN_BELL_CANOUT, &seen);
                std::uint16_t waiting = 0;
                if (const auto r = BOBN_GetCAN_Out_TotalCount(m_port, &waiting); r != BOBN_OK) {
                    reply(formatError("send refused: " + tools::hubResultText(r)));
                    return "hub refused";
                }
                if (waiting < BOBN_RING_SLOTS) {
                    {
                        std::lock_guard lock(m_mutex);
                        rememberOwn(f);
                    }
                    // Stored only into room, in one step with the ring's own look: another
                    // program may have taken the slot since the count, and then this frame
                    // waits on instead of overwriting that program's oldest frame.
                    const std::uint8_t ext = f.extended ? 1 : 0, rtr = f.remote ? 1 : 0;
                    auto r = LoomCAN_SendWait(m_port, f.id, ext, rtr, f.length, f.data.data(), 0);
                    // While the engine starts or stops the frame is stored as ever; the watch
                    // below tells the client when the engine is gone.
                    if (r == LOOMCAN_ENGINE_NOT_RUNNING) r = LoomCAN_Send(m_port, f.id, ext, rtr, f.length, f.data.data());
                    if (r != BOBN_WAIT_TIMED_OUT) {
                        if (r != BOBN_OK) reply(formatError("send refused: " + tools::hubResultText(r)));
                        return {};
                    }
                    std::lock_guard lock(m_mutex);
                    forgetNewestOwn(f);
                }
            }
            if (m_shared.stopping) return "server stopping";
            if (auto st = watch.check(); !st) {
                reply(formatError("the engine stopped"));
                return st.error().text();
            }
            BOBN_WaitBell(m_port, BOBN_BELL_CANOUT, seen, 50'000);
            std::lock_guard lock(m_mutex);
            flushLocked();
        }
    }

    void rememberOwn(const Frame& f) {
        m_own.push_back({f, Clock::now()});
        if (m_own.size() > kOwnFrameLimit) m_own.pop_front();
    }
    void forgetNewestOwn(const Frame& f) {
        if (!m_own.empty() && m_own.back().first == f) m_own.pop_back();
    }
    bool takeOwn(const Frame& f, Clock::time_point now) {
        while (!m_own.empty() && now - m_own.front().second > kOwnFrameMemory) m_own.pop_front();
        if (m_own.empty() || !(m_own.front().first == f)) return false;
        m_own.pop_front();
        return true;
    }

    void reply(std::string_view text) {
        std::lock_guard lock(m_mutex);
        appendLocked(text);
        flushLocked();
    }
    void appendLocked(std::string_view text) {
        m_out.append(text);
        if (pendingLocked() > m_shared.options.maxBacklogBytes) m_overflow = true;
    }
    std::size_t pendingLocked() const { return m_out.size() - m_outSent; }
    void flushLocked() {
        while (!m_closed && !m_failed && pendingLocked() != 0) {
            const ssize_t n = sysRetry([&] {
                return ::send(m_fd.get(), m_out.data() + m_outSent, pendingLocked(), MSG_NOSIGNAL | MSG_DONTWAIT);
            });
            if (n < 0) {
                if (errno != EAGAIN && errno != EWOULDBLOCK) {
                    m_failed = true;
                    m_failedErrno = errno;
                }
                break;
            }
            m_outSent += static_cast<std::size_t>(n);
            if (n > 0) m_lastActive = Clock::now();
        }
        if (m_outSent == m_out.size()) {
            m_out.clear();
            m_outSent = 0;
        } else if (m_outSent > 65536 && m_outSent > m_out.size() / 2) {
            m_out.erase(0, m_outSent);
            m_outSent = 0;
        }
    }
    void wake() {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto r = ::write(m_wake.get(), &one, sizeof one);
    }

    Server::Shared& m_shared;
    UniqueFd m_fd;  // closed under m_mutex
    const std::string m_peer;
    UniqueFd m_wake;
    std::atomic<bool> m_done{false};
    // Session thread only.
    State m_state = State::NoBus;
    unsigned m_port = 0;

    std::mutex m_mutex;  // guards everything below (the tap thread writes to the client too)
    std::string m_out;
    std::size_t m_outSent = 0;
    std::string m_held;  // frames of the grace time after rawmode
    bool m_closed = false;
    bool m_failed = false;
    int m_failedErrno = 0;
    bool m_overflow = false;
    bool m_raw = false;
    Clock::time_point m_rawFrom;
    // The last command read or output taken by the client.
    Clock::time_point m_lastActive;
    unsigned m_tapPort = 0;
    std::uint64_t m_tapFrom = 0;  // the first journal entry after rawmode
    std::uint64_t m_missed = 0;
    std::deque<std::pair<Frame, Clock::time_point>> m_own;
};

std::string addressText(const sockaddr_in& a) {
    return platform::ipv4Text(ntohl(a.sin_addr.s_addr)) + ":" + std::to_string(ntohs(a.sin_port));
}

void sendBeacon(const ServerOptions& options) {
    std::uint8_t count = 0;
    std::array<std::int32_t, BOBN_PORT_COUNT> types{}, ids{};
    std::array<std::uint8_t, BOBN_PORT_COUNT> locals{};
    if (LoomCAN_TotalCANPort(&count, types.data(), ids.data(), locals.data()) != BOBN_OK) count = 0;
    char host[256] = "loomcan";
    ::gethostname(host, sizeof host - 1);
    auto socket = platform::UdpSocket::bindBroadcast(0);
    if (!socket) return;
    for (const auto& n : platform::localNetworks()) {
        // Only the listening network (every network but loopback when listening on all).
        if (n.broadcast == 0 || isLoopback(n.address)) continue;
        if (options.listen.address != 0 && n.address != options.listen.address) continue;
        std::string xml =
            "<CANBeacon name=\"" + std::string(host) + "\" type=\"SocketCAN\" description=\"LoomCAN ports\">";
        xml += "<URL>can://" + platform::ipv4Text(n.address) + ":" + std::to_string(options.listen.port) + "</URL>";
        for (unsigned p = 0; p < count; ++p) xml += "<Bus name=\"loomcan" + std::to_string(p) + "\"/>";
        xml += "</CANBeacon>";
        socket->sendTo(platform::ipv4Text(n.broadcast), kBeaconPort, xml);
    }
}

// The tap thread: each port that clients follow is read once, each frame formatted once,
// and the text shared among those clients.
void followTaps(Server::Shared& shared) {
    struct PortFeed {
        bool open = false;
        LoomCAN_TapCursor cursor{};
        WallClock clock;
    };
    std::vector<PortFeed> feeds(BOBN_PORT_COUNT);
    TapBatch batch;
    std::vector<std::shared_ptr<Session>> sessions;
    std::vector<std::pair<std::shared_ptr<Session>, unsigned>> following;
    while (!shared.stopping) {
        std::uint32_t seen = 0;
        BOBN_BellSequence(0, BOBN_BELL_ANY_TAP, &seen);
        bool streaming = false;
        {
            std::lock_guard lock(shared.sessionsLock);
            sessions = shared.sessions;
        }
        // Which ports are followed, from which entry on.
        following.clear();
        std::array<std::uint64_t, BOBN_PORT_COUNT> from{};
        for (auto& s : sessions) {
            const auto interest = s->tapInterest();
            if (!interest) continue;
            const auto [port, first] = *interest;
            following.emplace_back(s, port);
            if (from[port] == 0 || first < from[port]) from[port] = first;
        }
        for (unsigned port = 0; port < BOBN_PORT_COUNT; ++port) {
            PortFeed& feed = feeds[port];
            if (from[port] == 0) {
                feed.open = false;
                continue;
            }
            if (!feed.open) {
                feed.cursor = LoomCAN_TapCursor{port, 0, from[port], 0};
                feed.open = true;
            }
            batch.clear();
            LoomCAN_TapFrame t{};
            while (batch.entries.size() < BOBN_TAP_ENTRIES && LoomCAN_TapRead(&feed.cursor, 0, &t) == BOBN_OK) {
                TapBatch::Entry e;
                e.sequence = t.sequence;
                e.missed = t.missed;
                e.frame = frameOf(t);
                e.sent = t.direction == BOBN_TAP_SENT;
                e.textBegin = batch.text.size();
                appendFrame(batch.text, e.frame, feed.clock.wallOf(t.timestamp));
                e.textEnd = batch.text.size();
                batch.entries.push_back(e);
            }
            streaming = streaming || !batch.entries.empty();
            const auto now = Clock::now();
            for (auto& [s, p] : following)
                if (p == port) s->deliver(port, batch, now);
        }
        // While frames stream, they go out in batches: one write per client for the frames
        // of a pause instead of one per frame. A frame after a quiet turn goes out at once.
        if (streaming) std::this_thread::sleep_for(kStreamPause);
        BOBN_WaitBell(0, BOBN_BELL_ANY_TAP, seen, 20'000);
    }
}

}  // namespace

Server::Server(ServerOptions options) : m_shared(std::make_unique<Shared>()) { m_shared->options = std::move(options); }
Server::~Server() = default;

Status Server::start() {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return platform::systemError("socket");
    const int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(m_shared->options.listen.port);
    addr.sin_addr.s_addr = htonl(m_shared->options.listen.address);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return platform::systemError("listening on " + addressText(addr));
    if (::listen(fd.get(), 16) != 0) return platform::systemError("listen");
    socklen_t len = sizeof addr;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    m_shared->listener = std::move(fd);
    logLine("listening on " + addressText(addr));
    logLine("serving, on this machine, " + m_shared->options.users.text());
    return {};
}

void Server::run(const std::function<bool()>& stop) {
    Shared& shared = *m_shared;
    std::vector<std::pair<std::shared_ptr<Session>, std::thread>> running;

    std::thread tapThread([&shared] { followTaps(shared); });

    auto nextBeacon = Clock::now();
    while (!stop()) {
        pollfd pfd{shared.listener.get(), POLLIN, 0};
        sysRetry([&] { return ::poll(&pfd, 1, 200); });
        // Finished clients leave.
        for (auto it = running.begin(); it != running.end();) {
            if (it->first->done()) {
                it->second.join();
                std::lock_guard lock(shared.sessionsLock);
                std::erase(shared.sessions, it->first);
                it = running.erase(it);
            } else {
                ++it;
            }
        }
        if (shared.options.beacon && Clock::now() >= nextBeacon) {
            sendBeacon(shared.options);
            nextBeacon = Clock::now() + std::chrono::seconds(2);
        }
        if ((pfd.revents & POLLIN) == 0) continue;
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        UniqueFd fd(sysRetry([&] {
            return ::accept4(shared.listener.get(), reinterpret_cast<sockaddr*>(&peer), &len,
                             SOCK_CLOEXEC | SOCK_NONBLOCK);
        }));
        if (!fd.valid()) continue;
        const std::string who = addressText(peer);
        if (!shared.options.allow.allows(ntohl(peer.sin_addr.s_addr))) {
            logLine(who + " refused: not in the allowed networks");
            continue;
        }
        sockaddr_in local{};
        socklen_t localLen = sizeof local;
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &localLen);
        if (const auto admission = admit(shared.options.users, local, peer); !admission.served) {
            const std::string refusal = formatError(admission.reply);
            [[maybe_unused]] auto r = ::send(fd.get(), refusal.data(), refusal.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            logLine(who + " refused: " + admission.reason);
            continue;
        }
        if (running.size() >= shared.options.maxClients) {
            const std::string refusal = formatError("too many clients");
            [[maybe_unused]] auto r = ::send(fd.get(), refusal.data(), refusal.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            logLine(who + " refused: " + std::to_string(shared.options.maxClients) + " clients connected");
            continue;
        }
        const int one = 1;
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // A peer that vanished without a word (its machine off, the cable out) is dropped
        // after about two minutes of silence on its connection.
        ::setsockopt(fd.get(), SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_KEEPIDLE, &kKeepAliveIdleS, sizeof kKeepAliveIdleS);
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_KEEPINTVL, &kKeepAliveIntervalS, sizeof kKeepAliveIntervalS);
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_KEEPCNT, &kKeepAliveProbes, sizeof kKeepAliveProbes);
        logLine(who + " connected");
        auto session = std::make_shared<Session>(shared, std::move(fd), who);
        {
            std::lock_guard lock(shared.sessionsLock);
            shared.sessions.push_back(session);
        }
        running.emplace_back(session, std::thread([session] { session->run(); }));
    }
    shared.stopping = true;
    for (auto& [session, thread] : running) thread.join();
    tapThread.join();
    std::lock_guard lock(shared.sessionsLock);
    shared.sessions.clear();
}

}  // namespace loomcan::netd
