#pragma once
// A converter on a pseudo-terminal for serial worker and search tests: the test holds the
// master side; the library opens "<COM dir>/COM<n>", a symlink to the slave.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace loomcan::engine::serial_testing {

// The kernel's line settings with numeric rates (what the serial library sets).
struct KernelTermios2 {
    tcflag_t c_iflag, c_oflag, c_cflag, c_lflag;
    cc_t c_line;
    cc_t c_cc[19];
    speed_t c_ispeed, c_ospeed;
};

inline unsigned lineRate(int fd) {
    KernelTermios2 t{};
    if (::ioctl(fd, _IOR('T', 0x2A, KernelTermios2), &t) != 0) return 0;
    return t.c_ospeed;
}

class PtyConverter {
public:
    // Answers every complete command line with `answer(line, baud)` (nothing when empty).
    using Answer = std::function<std::string(const std::string& line, unsigned baud)>;

    PtyConverter(const std::string& comDir, int comPort, Answer answer = nullptr)
        : m_link(comDir + "/COM" + std::to_string(comPort)), m_answer(std::move(answer)) {
        int slave = -1;
        char name[128];
        termios raw{};
        cfmakeraw(&raw);
        if (::openpty(&m_master, &slave, name, &raw, nullptr) != 0) return;
        // Kept to read the line settings the library applied (the master has its own).
        m_slave = slave;
        ::fcntl(m_master, F_SETFL, O_NONBLOCK);
        ::unlink(m_link.c_str());
        if (::symlink(name, m_link.c_str()) != 0) return;
        m_thread = std::thread([this] { run(); });
    }
    ~PtyConverter() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        unplug();
    }
    // The converter disappears: its COM link goes and its master closes.
    void unplug() {
        std::lock_guard g(m_lock);
        ::unlink(m_link.c_str());
        if (m_master >= 0) ::close(m_master);
        if (m_slave >= 0) ::close(m_slave);
        m_master = m_slave = -1;
    }
    std::string received() { std::lock_guard g(m_lock); return m_in; }
    void clearReceived() { std::lock_guard g(m_lock); m_in.clear(); }
    void send(const std::string& bytes) {
        std::lock_guard g(m_lock);
        if (m_master >= 0) [[maybe_unused]] auto n = ::write(m_master, bytes.data(), bytes.size());
    }

private:
    void run() {
        std::string line;
        while (!m_stop) {
            int fd;
            { std::lock_guard g(m_lock); fd = m_master; }
            if (fd < 0) return;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 10) <= 0) continue;
            char buf[256];
            std::lock_guard g(m_lock);
            if (m_master < 0) return;
            const ssize_t n = ::read(m_master, buf, sizeof buf);
            if (n <= 0) continue;
            m_in.append(buf, static_cast<size_t>(n));
            if (!m_answer) continue;
            const unsigned rate = lineRate(m_slave);
            for (ssize_t i = 0; i < n; ++i) {
                if (buf[i] != '\r') { line += buf[i]; continue; }
                const std::string reply = m_answer(line, rate);
                line.clear();
                if (!reply.empty()) [[maybe_unused]] auto w = ::write(m_master, reply.data(), reply.size());
            }
        }
    }
    std::string m_link;
    Answer m_answer;
    int m_master = -1;
    int m_slave = -1;
    std::mutex m_lock;
    std::string m_in;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace loomcan::engine::serial_testing
