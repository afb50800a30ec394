// loomcan-netd's bounds, run as users run it on a hub where the test plays the engine (it
// publishes status and mapping and writes the port's tap journal itself): the client
// limit, the allow-list, the handshake time-out and the unsent backlog. Every client
// connects from loopback; loomcan-netd is stopped and reaped by its pid.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "loomcan/bobbin.h"
#include "loomcan/bobbin_events.h"
#include "loomcan/platform/sys_call.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using loomcan::platform::UniqueFd;
using loomcan::testing::readFile;
using loomcan::testing::waitUntil;
using Clock = std::chrono::steady_clock;

// The engine's part at the end of its start-up: one two-port board mapped, then "ready".
void publishEngine() {
    std::int32_t types[2] = {2002, 2002}, ids[2] = {0, 0};
    std::uint8_t local[2] = {1, 2}, counts[2] = {2, 2};
    BOBN_WriteVer(512);
    BOBN_WriteModuleInfo(2, types, ids, counts);
    BOBN_WriteLoomCANMapping(2, types, ids, local);
    BOBN_WriteStatus(10002);
}

// A frame the port's worker received, as the worker journals it (23-byte record:
// timestamp u64 @0, mode @8, identifier u32 @9, RTR @13, length @14, data @15).
void journalReceived(std::uint32_t port, std::uint32_t sequence) {
    std::array<std::uint8_t, 23> record{};
    record[9] = 0x23;
    record[10] = 0x01;
    record[14] = 8;
    for (int i = 0; i < 4; ++i) record[15 + i] = static_cast<std::uint8_t>(sequence >> (8 * i));
    BOBN_TapAppend(port, BOBN_TAP_RECEIVED, record.data(), 1'000'000 + sequence);
}

// A client that speaks the protocol itself.
class Client {
public:
    explicit Client(const std::string& port) : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = ::connect(m_fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    bool connected() const { return m_connected; }
    void send(const std::string& text) { ::send(m_fd.get(), text.data(), text.size(), MSG_NOSIGNAL); }
    // The next element; "" once the server closed the connection, "(none)" when nothing
    // came within `limit`.
    std::string element(std::chrono::milliseconds limit = 5s) {
        const auto deadline = Clock::now() + limit;
        for (;;) {
            if (const auto end = m_buffer.find('>'); end != std::string::npos) {
                std::string e = m_buffer.substr(0, end + 1);
                m_buffer.erase(0, end + 1);
                const auto first = e.find('<');
                return first == std::string::npos ? e : e.substr(first);
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return "(none)";
            pollfd p{m_fd.get(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char chunk[4096];
            const ssize_t n = ::recv(m_fd.get(), chunk, sizeof chunk, 0);
            if (n <= 0) return "";
            m_buffer.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // Reads everything until the server closes the connection (true) or `limit` passes.
    bool closedWithin(std::chrono::milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            const std::string e = element(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
            if (e.empty()) return true;
        }
        return false;
    }

private:
    UniqueFd m_fd;
    bool m_connected = false;
    std::string m_buffer;
};

// Peak and current resident memory of a process, kB.
long statusKb(pid_t pid, const char* field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
    return -1;
}

// Public: the cases of the table below work through it.
class NetdBounds : public ::testing::Test {
public:
    void SetUp() override {
        m_dir = loomcan::testing::scratchDirectory();
        publishEngine();
    }
    void TearDown() override { stop(); }

    // Starts loomcan-netd on a port of the system's choosing with `args`; its port.
    std::string start(const std::vector<std::string>& args) {
        stop();
        m_log = m_dir + "/netd" + std::to_string(++m_runs) + ".log";
        std::vector<std::string> all{"--listen", "127.0.0.1:0"};
        all.insert(all.end(), args.begin(), args.end());
        loomcan::testing::ProgramStart how;
        how.outputPath = m_log + ".out";
        how.errorPath = m_log;
        how.inputFromNull = true;
        how.endWithTest = true;
        m_pid = loomcan::testing::startProgram(loomcan::testing::programDirectory() + "/loomcan-netd", all, how);
        const std::regex listening("listening on 127\\.0\\.0\\.1:([0-9]+)");
        std::string port;
        waitUntil([&] {
            std::smatch m;
            const std::string log = readFile(m_log);
            if (std::regex_search(log, m, listening)) port = m[1];
            return !port.empty();
        });
        return port;
    }
    int stop() {
        if (m_pid <= 0) return -1;
        ::kill(m_pid, SIGTERM);
        const int status = loomcan::testing::waitChild(m_pid, 10s);
        m_pid = -1;
        return status;
    }
    std::string log() const { return readFile(m_log); }
    bool logSays(const std::string& text, std::chrono::milliseconds limit = 5s) {
        return waitUntil([&] { return log().find(text) != std::string::npos; }, limit);
    }

    std::string m_dir, m_log;
    pid_t m_pid = -1;
    int m_runs = 0;
};

TEST_F(NetdBounds, EachBoundClosesOnlyTheClientBeyondIt) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::function<void(NetdBounds&, const std::string& port)> check;
    };
    const Case cases[] = {
        {"a client beyond --max-clients is refused; its place frees when a client leaves",
         {"--max-clients", "1"},
         [](NetdBounds& t, const std::string& port) {
             auto first = std::make_unique<Client>(port);
             ASSERT_EQ(first->element(), "< hi >");
             Client second(port);
             EXPECT_EQ(second.element(), "< error too many clients >");
             EXPECT_TRUE(second.closedWithin(5s));
             first->send("< echo >");
             EXPECT_EQ(first->element(), "< echo >");
             first.reset();
             std::string greeting;
             EXPECT_TRUE(waitUntil([&] {
                 Client next(port);
                 greeting = next.element(2s);
                 return greeting == "< hi >";
             }))
                 << greeting << "\n" << t.log();
         }},
        {"a client outside the allowed networks is closed unanswered",
         {"--allow", "192.0.2.0/24"},
         [](NetdBounds& t, const std::string& port) {
             Client c(port);
             ASSERT_TRUE(c.connected());
             EXPECT_EQ(c.element(), "");
             EXPECT_TRUE(t.logSays("refused: not in the allowed networks")) << t.log();
         }},
        {"a client that opens no bus within --handshake-timeout is closed; one that did stays",
         {"--handshake-timeout", "300"},
         [](NetdBounds& t, const std::string& port) {
             const auto begin = Clock::now();
             Client silent(port), opened(port);
             ASSERT_EQ(silent.element(), "< hi >");
             ASSERT_EQ(opened.element(), "< hi >");
             opened.send("< open loomcan1 >");
             ASSERT_EQ(opened.element(), "< ok >") << t.log();
             EXPECT_EQ(silent.element(), "< error no bus opened in time >");
             EXPECT_TRUE(silent.closedWithin(5s));
             EXPECT_GE(Clock::now() - begin, 250ms);
             std::this_thread::sleep_for(300ms);
             opened.send("< echo >");
             EXPECT_EQ(opened.element(), "< echo >");
         }},
        {"a client in raw mode that does not read is dropped at --max-backlog; memory stays bounded",
         {"--max-backlog", "4096"},
         [](NetdBounds& t, const std::string& port) {
             Client stalled(port), other(port);
             for (Client* c : {&stalled, &other}) {
                 ASSERT_EQ(c->element(), "< hi >");
                 c->send("< open loomcan0 >");
                 ASSERT_EQ(c->element(), "< ok >") << t.log();
             }
             stalled.send("< rawmode >");
             ASSERT_EQ(stalled.element(), "< ok >");
             const long rssBefore = statusKb(t.m_pid, "VmRSS:");
             // Frames flow (36 bytes each as text) until loomcan-netd gives up on the
             // client: after the socket buffers are full, at most 4096 bytes more.
             std::uint32_t sent = 0;
             bool dropped = false;
             const auto deadline = Clock::now() + 30s;
             while (!dropped && Clock::now() < deadline && sent < 2'000'000) {
                 for (int i = 0; i < 200; ++i) journalReceived(0, ++sent);
                 std::this_thread::sleep_for(1ms);
                 if (sent % 10'000 == 0) dropped = t.log().find("bytes unsent") != std::string::npos;
             }
             ASSERT_TRUE(t.logSays("closed: more than 4096 bytes unsent")) << sent << " frames\n" << t.log();
             EXPECT_TRUE(stalled.closedWithin(20s));
             const long peak = statusKb(t.m_pid, "VmHWM:");
             EXPECT_LT(peak - rssBefore, 16 * 1024) << "kB; " << sent << " frames";
             other.send("< echo >");
             EXPECT_EQ(other.element(), "< echo >") << t.log();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string port = start(c.args);
        ASSERT_FALSE(port.empty()) << log();
        c.check(*this, port);
        EXPECT_EQ(stop(), 0) << log();
    }
}

}  // namespace
