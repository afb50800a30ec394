/*
 * Plays the converter's end of the link on loopback sockets, so that tests can script what the
 * engine meets. FakeGannet runs one thread that polls two listeners and the latest connection on
 * each, appends what arrives to one string per channel and answers recognised commands. The test
 * thread reads those strings, sets the replies and uses the data socket directly, so one mutex
 * guards the sockets and strings both sides touch. FakeAnnouncer works alone: its own thread
 * answers each UDP datagram with the whole list of replies.
 */
#pragma once
// A scripted Gannet converter for worker tests: listens on its own loopback address on the
// configuration (10000) and data (10003) ports, records what the engine writes and answers
// as told.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace loomcan::engine::gannet_testing {

class FakeGannet {
public:
    explicit FakeGannet(const std::string& address) : m_address(address) {
        // Both ports are listening before the thread starts, so a client may connect as soon as
        // the constructor returns; the connection waits in the backlog until run() accepts it.
        m_configListen = listenOn(10000);
        m_dataListen = listenOn(10003);
        m_thread = std::thread([this] { run(); });
    }
    ~FakeGannet() {
        // Both threads are joined before any descriptor is closed, since both use m_data. The wait
        // for run() is short because its poll times out after 20 ms.
        stopStreaming();
        m_stop = true;
        m_thread.join();
        for (int fd : {m_configListen, m_dataListen, m_config, m_data})
            if (fd >= 0) ::close(fd);
    }
    // False when either port could not be bound, because listenOn() then left -1 behind.
    bool listening() const { return m_configListen >= 0 && m_dataListen >= 0; }

    // Returns a copy made under the lock, as run() may append at any moment. The text builds up
    // across reads and reconnects until clearReceived().
    std::string configReceived() { std::lock_guard g(m_lock); return m_configIn; }
    std::string dataReceived() { std::lock_guard g(m_lock); return m_dataIn; }
    void clearReceived() { std::lock_guard g(m_lock); m_configIn.clear(); m_dataIn.clear(); }
    // Counts accepts since construction, not open connections. Neither clearReceived() nor
    // dropData() resets it, so a step from 1 to 2 shows a reconnect.
    int dataConnections() { std::lock_guard g(m_lock); return m_dataAccepts; }
    int configConnections() { std::lock_guard g(m_lock); return m_configAccepts; }
    // Applies from the next command on. An empty reply makes the converter stay silent, since
    // serveConfig() sends nothing then.
    void setModelReply(const std::string& reply) { std::lock_guard g(m_lock); m_modelReply = reply; }
    void setConfigReply(const std::string& reply) { std::lock_guard g(m_lock); m_configReply = reply; }
    // Sends raw bytes on the data connection (waits until one exists).
    bool sendData(const std::string& bytes) {
        // 500 tries 10 ms apart give the engine about 5 seconds to connect. The lock is released
        // between tries, or run() could not accept the connection being waited for.
        for (int i = 0; i < 500; ++i) {
            {
                std::lock_guard g(m_lock);
                // Sending under the lock keeps run() from closing or replacing m_data meanwhile.
                // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that
                // would end the test process.
                if (m_data >= 0) return ::send(m_data, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // A hostile converter: sends `chunk` on the data connection again and again, as fast as
    // the engine takes it, until stopStreaming(). Returns the bytes sent so far.
    void startStreaming(const std::string& chunk) {
        // Set before the thread starts, or its loop could see false and end at once. Call
        // stopStreaming() before starting again: assigning to a std::thread that is still joinable
        // terminates the process.
        m_streaming = true;
        m_streamer = std::thread([this, chunk] {
            while (m_streaming) {
                ssize_t n = -1;
                {
                    std::lock_guard g(m_lock);
                    // MSG_DONTWAIT makes a full socket buffer return at once. A blocking send
                    // would keep m_lock while the engine is not reading, and hold up run() and the
                    // accessors.
                    if (m_data >= 0) n = ::send(m_data, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                }
                // Adds what the socket really took, which may be less than a whole chunk. Without
                // a connection or buffer space, the 1 ms sleep keeps the loop from spinning on the
                // lock.
                if (n > 0) m_streamed += static_cast<std::size_t>(n);
                else std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    std::size_t stopStreaming() {
        m_streaming = false;
        // The joinable test allows a call without a stream, as the destructor makes. After the
        // join the total is final; it carries over into a later stream.
        if (m_streamer.joinable()) m_streamer.join();
        return m_streamed.load();
    }
    std::size_t streamed() const { return m_streamed.load(); }
    void dropData() {
        // Only the accepted connection is closed. The listener stays open, so the engine can
        // connect again.
        std::lock_guard g(m_lock);
        if (m_data >= 0) ::close(m_data);
        m_data = -1;
    }

private:
    int listenOn(int port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // SO_REUSEADDR lets the next test bind the same address and port while old connections
        // linger in TIME_WAIT.
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, m_address.c_str(), &a.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    void run() {
        while (!m_stop) {
            pollfd p[4];
            int n = 0;
            {
                // The descriptors are copied under the lock and polled without it, so test calls
                // need not wait out the poll. Slots keep fixed meanings: 0 and 1 are the
                // listeners, 2 configuration, 3 data. poll() ignores a slot holding -1.
                std::lock_guard g(m_lock);
                for (int fd : {m_configListen, m_dataListen, m_config, m_data}) p[n++] = pollfd{fd, POLLIN, 0};
            }
            if (::poll(p, 4, 20) <= 0) continue;
            std::lock_guard g(m_lock);
            if (p[0].revents & POLLIN) {
                // The newest connection wins: an engine that reconnects without closing its old
                // socket is still served.
                if (m_config >= 0) ::close(m_config);
                m_config = ::accept4(m_configListen, nullptr, nullptr, SOCK_CLOEXEC);
                ++m_configAccepts;
            }
            if (p[1].revents & POLLIN) {
                if (m_data >= 0) ::close(m_data);
                m_data = ::accept4(m_dataListen, nullptr, nullptr, SOCK_CLOEXEC);
                ++m_dataAccepts;
            }
            // The poll result belongs to the earlier copy. An accept above or dropData() may have
            // changed the member since, so a descriptor that no longer matches is skipped.
            if (p[2].fd >= 0 && p[2].fd == m_config && (p[2].revents & (POLLIN | POLLHUP))) serveConfig();
            if (p[3].fd >= 0 && p[3].fd == m_data && (p[3].revents & (POLLIN | POLLHUP))) {
                char buf[4096];
                const ssize_t r = ::recv(m_data, buf, sizeof buf, 0);
                // Zero means the peer closed and a negative value means an error; both free the
                // slot for the next connection.
                if (r <= 0) { ::close(m_data); m_data = -1; } else m_dataIn.append(buf, static_cast<size_t>(r));
            }
        }
    }
    // Runs with m_lock already held by run(). Taking it again here would deadlock, as std::mutex
    // is not recursive.
    void serveConfig() {
        char buf[512];
        const ssize_t r = ::recv(m_config, buf, sizeof buf, 0);
        if (r <= 0) { ::close(m_config); m_config = -1; return; }
        const std::string cmd(buf, static_cast<size_t>(r));
        m_configIn += cmd;
        std::string reply;
        // rfind at position 0 is a prefix test, so parameters may follow this command, while the
        // model query must match exactly. Other commands are recorded but get no answer.
        if (cmd.rfind("99$P114", 0) == 0) reply = m_configReply;
        else if (cmd == "99#PM") reply = m_modelReply;
        if (!reply.empty()) ::send(m_config, reply.data(), reply.size(), MSG_NOSIGNAL);
    }

    std::string m_address;
    std::mutex m_lock;
    int m_configListen = -1, m_dataListen = -1, m_config = -1, m_data = -1;
    int m_dataAccepts = 0, m_configAccepts = 0;
    std::string m_configIn, m_dataIn, m_configReply = "OK", m_modelReply = "Gannet";
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_streaming{false};
    std::atomic<std::size_t> m_streamed{0};
    std::thread m_streamer;
    std::thread m_thread;
};

// A loopback address of this test process's own (127.1.x.y), so tests run side by side.
inline std::string ownLoopbackAddress() {
    const unsigned pid = static_cast<unsigned>(::getpid());
    return "127.1." + std::to_string((pid >> 8) & 0xFF) + "." + std::to_string(1 + (pid & 0xFF) % 254);
}

}  // namespace loomcan::engine::gannet_testing

namespace loomcan::engine::gannet_testing {

// Answers announcement requests on UDP 57188 (or the port given) with the given datagrams (each sent once per
// request, from a socket of its own).
class FakeAnnouncer {
public:
    explicit FakeAnnouncer(std::vector<std::string> replies, std::uint16_t port = 57188) : m_replies(std::move(replies)) {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // The address stays zero, which is INADDR_ANY, so broadcast requests arrive as well as
        // direct ones.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        // A failed bind is only noted here and the thread starts regardless, so a test must check
        // bound() itself.
        m_bound = ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        m_thread = std::thread([this] { run(); });
    }
    ~FakeAnnouncer() {
        m_stop = true;
        m_thread.join();
        ::close(m_fd);
    }
    bool bound() const { return m_bound; }
    int requests() const { return m_requests.load(); }
    std::string lastRequest() { std::lock_guard g(m_lock); return m_last; }

private:
    void run() {
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            char buf[512];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = ::recvfrom(m_fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0) continue;
            { std::lock_guard g(m_lock); m_last.assign(buf, static_cast<size_t>(n)); }
            // Counted after m_last is stored, so a test that waits for the count to rise then
            // reads that request or a newer one.
            ++m_requests;
            if (from.sin_addr.s_addr == 0) from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            for (const auto& reply : m_replies) {
                const int out = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                ::sendto(out, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
                ::close(out);
            }
        }
    }
    std::vector<std::string> m_replies;
    int m_fd = -1;
    bool m_bound = false;
    std::mutex m_lock;
    std::string m_last;
    std::atomic<int> m_requests{0};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace loomcan::engine::gannet_testing
