// loomcan-netd's bounds, run as users run it on a hub where the test plays the engine (it
// publishes status and mapping and writes the port's tap journal itself): the client
// limit, the allow-list, the users served, the handshake and idle time-outs, the unsent
// backlog, half-closed and hostile clients beside a good one, and the frames' times. Every
// client connects from loopback; loomcan-netd is stopped and reaped by its pid.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "loomcan/bobbin.h"
#include "loomcan/bobbin_events.h"
#include "access.h"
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

// A frame the port's worker received (or sent), as the worker journals it (23-byte record:
// timestamp u64 @0, mode @8, identifier u32 @9, RTR @13, length @14, data @15); data bytes
// 0-3 carry `sequence`.
void journalFrame(std::uint32_t port, std::uint32_t sequence, std::uint64_t stamp,
                  std::uint32_t direction = BOBN_TAP_RECEIVED) {
    std::array<std::uint8_t, 23> record{};
    record[9] = 0x23;
    record[10] = 0x01;
    record[14] = 8;
    for (int i = 0; i < 4; ++i) record[15 + i] = static_cast<std::uint8_t>(sequence >> (8 * i));
    BOBN_TapAppend(port, direction, record.data(), stamp);
}
void journalReceived(std::uint32_t port, std::uint32_t sequence) { journalFrame(port, sequence, 1'000'000 + sequence); }

std::uint64_t monotonicUs() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count());
}

// The sequence number a frame element carries ("< frame 123 <time> <data> >"), -1 for others.
long long sequenceOf(const std::string& element) {
    std::smatch m;
    static const std::regex frame("< frame 123 [0-9]+\\.[0-9]{6} ([0-9A-F]{16}) >");
    if (!std::regex_match(element, m, frame)) return -1;
    const std::string data = m[1];
    long long v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | std::stoll(data.substr(2 * i, 2), nullptr, 16);
    return v;
}
// Its time, seconds since the epoch.
double timeOf(const std::string& element) {
    std::smatch m;
    static const std::regex frame("< (?:frame|rtr) [0-9A-F]+ ([0-9]+\\.[0-9]{6}) .*");
    return std::regex_match(element, m, frame) ? std::stod(m[1]) : -1;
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
    bool send(const std::string& text) {
        return ::send(m_fd.get(), text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    }
    void shutdownSending() { ::shutdown(m_fd.get(), SHUT_WR); }
    void close() { m_fd.reset(); }
    sockaddr_in address() const {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        ::getsockname(m_fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
        return a;
    }
    // "< hi >", then the bus opened and raw mode on.
    bool follow(const std::string& bus) {
        if (element() != "< hi >") return false;
        send("< open " + bus + " >");
        if (element() != "< ok >") return false;
        send("< rawmode >");
        return element() == "< ok >";
    }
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
            const auto left = std::max<long long>(
                0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
            pollfd p{m_fd.get(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) {
                if (left == 0) return "(none)";
                continue;
            }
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
            const std::string e =
                element(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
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
             })) << greeting
                 << "\n"
                 << t.log();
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

// A client in raw mode that shuts its sending side (as `nc -N` does at the end of its input)
// still gets every frame until it closes; then its place is free again.
TEST_F(NetdBounds, AHalfClosedClientIsServedUntilItCloses) {
    const std::string port = start({"--max-clients", "2"});
    ASSERT_FALSE(port.empty()) << log();
    // One shuts after raw mode is on; one sends its commands and shuts at once, as `nc -N`
    // does with its input.
    auto stepwise = std::make_unique<Client>(port);
    ASSERT_TRUE(stepwise->follow("loomcan0")) << log();
    stepwise->shutdownSending();
    auto atOnce = std::make_unique<Client>(port);
    atOnce->send("< open loomcan0 >< rawmode >");
    atOnce->shutdownSending();
    for (const char* e : {"< hi >", "< ok >", "< ok >"}) ASSERT_EQ(atOnce->element(), e) << log();
    ASSERT_TRUE(waitUntil([&] {
        const std::string text = log();
        std::size_t n = 0;
        for (auto at = text.find("shut its sending side"); at != std::string::npos;
             at = text.find("shut its sending side", at + 1))
            ++n;
        return n == 2;
    })) << log();
    for (std::uint32_t i = 1; i <= 50; ++i) journalReceived(0, i);
    for (Client* c : {stepwise.get(), atOnce.get()}) {
        for (long long i = 1; i <= 50; ++i) {
            const std::string e = c->element();
            ASSERT_EQ(sequenceOf(e), i) << e << "\n" << log();
        }
    }
    // Its end is noticed at the next frame written to it; its place is free again.
    stepwise->close();
    atOnce->close();
    std::uint32_t next = 100;
    EXPECT_TRUE(waitUntil([&] {
        journalReceived(0, ++next);
        const std::string text = log();
        const auto first = text.find("closed: by the client");
        return first != std::string::npos && text.find("closed: by the client", first + 1) != std::string::npos;
    })) << log();
    Client after(port);
    EXPECT_EQ(after.element(), "< hi >") << log();
}

// --idle-timeout closes a client that sent nothing and took no frame for that long; one
// that takes frames or sends commands stays.
TEST_F(NetdBounds, AnIdleClientIsClosedAnActiveOneStays) {
    const std::string port = start({"--idle-timeout", "2"});
    ASSERT_FALSE(port.empty()) << log();
    Client silent(port), listening(port), talking(port);
    ASSERT_TRUE(silent.follow("loomcan1")) << log();
    ASSERT_TRUE(listening.follow("loomcan0")) << log();
    ASSERT_EQ(talking.element(), "< hi >");
    talking.send("< open loomcan1 >");
    ASSERT_EQ(talking.element(), "< ok >");
    const auto begin = Clock::now();
    std::uint32_t sent = 0;
    bool silentClosed = false;
    while (Clock::now() - begin < 5s) {
        journalReceived(0, ++sent);
        ASSERT_EQ(sequenceOf(listening.element()), sent) << log();
        talking.send("< echo >");
        ASSERT_EQ(talking.element(), "< echo >") << log();
        if (!silentClosed) {
            const std::string e = silent.element(0ms);
            if (e != "(none)") {
                EXPECT_EQ(e, "< error idle for 2 s >");
                EXPECT_GE(Clock::now() - begin, 1900ms);
                silentClosed = true;
            }
        }
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_TRUE(silentClosed) << log();
    EXPECT_TRUE(silent.closedWithin(5s));
    EXPECT_TRUE(logSays("closed: idle for 2 s")) << log();
}

// Accepted connections probe a vanished peer within minutes, not after the system's two hours.
TEST_F(NetdBounds, ConnectionsAreKeptAliveByProbes) {
    const std::string port = start({});
    ASSERT_FALSE(port.empty()) << log();
    Client c(port);
    ASSERT_EQ(c.element(), "< hi >");
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
    auto info = loomcan::netd::tcpSocketInfo(server, c.address());
    ASSERT_TRUE(info.ok()) << info.error().text();
    EXPECT_EQ(info->timer, 2) << "keep-alive timer";
    EXPECT_LE(info->timerMs, 60'000u);
}

// The frames' times are wall-clock seconds since the epoch, the same text for every client
// of the port, and never going back in the journal's order (a received frame's stamp may
// precede that of a frame sent just before it).
TEST_F(NetdBounds, FramesCarryWallClockTimesSharedByEveryClient) {
    const std::string port = start({});
    ASSERT_FALSE(port.empty()) << log();
    Client a(port), b(port);
    ASSERT_TRUE(a.follow("loomcan0")) << log();
    ASSERT_TRUE(b.follow("loomcan0")) << log();
    const double wallBefore =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    const std::uint64_t now = monotonicUs();
    journalFrame(0, 1, now - 500'000);
    journalFrame(0, 2, now - 200'000, BOBN_TAP_SENT);
    journalFrame(0, 3, now - 200'040);           // received, stamped 40 us before the sent one
    journalFrame(0, 4, 0);                       // no time known: when it is read
    journalFrame(0, 5, now + 3'600'000'000ull);  // a hardware clock of its own
    std::vector<std::string> seenA, seenB;
    for (int i = 0; i < 5; ++i) {
        seenA.push_back(a.element());
        seenB.push_back(b.element());
    }
    EXPECT_EQ(seenA, seenB);
    double previous = 0;
    for (std::size_t i = 0; i < seenA.size(); ++i) {
        SCOPED_TRACE(seenA[i]);
        EXPECT_EQ(sequenceOf(seenA[i]), static_cast<long long>(i + 1));
        const double t = timeOf(seenA[i]);
        EXPECT_GT(t, wallBefore - 60);
        EXPECT_LT(t, wallBefore + 60);
        EXPECT_GE(t, previous);
        previous = t;
    }
    EXPECT_NEAR(timeOf(seenA[1]) - timeOf(seenA[0]), 0.3, 0.000002);
}

// A client that floods commands without reading, one that stays silent and clients that
// come and close at random run beside a good client in raw mode: the good one gets every
// frame in order and in time.
TEST_F(NetdBounds, HostileClientsDoNotDisturbAGoodOne) {
    const std::string port = start({"--max-backlog", "65536", "--handshake-timeout", "2000"});
    ASSERT_FALSE(port.empty()) << log();
    Client good(port);
    ASSERT_TRUE(good.follow("loomcan0")) << log();
    std::uint32_t sent = 0;
    // Frame to arrival, one frame at a time: alone first, then beside the bad clients.
    auto latencies = [&](int frames) {
        std::vector<double> ms;
        for (int i = 0; i < frames; ++i) {
            const auto before = Clock::now();
            journalFrame(0, ++sent, monotonicUs());
            if (sequenceOf(good.element(10s)) != static_cast<long long>(sent)) break;
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - before).count());
            std::this_thread::sleep_for(5ms);
        }
        std::sort(ms.begin(), ms.end());
        return ms;
    };
    const std::vector<double> alone = latencies(100);
    ASSERT_EQ(alone.size(), 100u) << log();
    std::atomic<bool> done{false};
    std::thread flooder([&] {
        std::string burst;
        for (int i = 0; i < 512; ++i) burst += "< echo >";
        while (!done) {
            Client f(port);
            if (f.element(2s) == "< hi >") f.send("< open loomcan1 >");
            while (!done && f.send(burst)) {
            }
        }
    });
    std::thread silent([&] {
        while (!done) {
            Client s(port);
            while (!done && !s.closedWithin(100ms)) {
            }
        }
    });
    std::thread random([&] {
        std::mt19937 rng(27);
        while (!done) {
            Client r(port);
            const int steps = static_cast<int>(rng() % 4);
            if (steps > 0 && r.element(1s) == "< hi >") r.send("< open loomcan0 >");
            if (steps > 1) r.send("< rawmode >");
            if (steps > 2) r.shutdownSending();
            std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 50));
        }
    });
    constexpr std::uint32_t kFrames = 5000;
    const std::uint32_t first = sent + 1;
    long long expected = first;
    bool inOrder = true;
    const auto deadline = Clock::now() + 60s;
    const std::uint32_t last = first + kFrames - 1;
    while (expected <= last && Clock::now() < deadline) {
        if (sent < last && sent < expected + 200) {
            for (int i = 0; i < 10 && sent < last; ++i) journalFrame(0, ++sent, monotonicUs());
        }
        const std::string e = good.element(50ms);
        if (e == "(none)") continue;
        if (e.empty()) break;
        const long long seq = sequenceOf(e);
        if (seq != expected) {
            inOrder = false;
            break;
        }
        ++expected;
    }
    // Latency on a quiet pace, with the bad clients still at it.
    const std::vector<double> beside = inOrder ? latencies(100) : std::vector<double>{};
    EXPECT_TRUE(logSays("closed: more than 65536 bytes unsent", 30s)) << "the flooder was never dropped\n" << log();
    done = true;
    flooder.join();
    silent.join();
    random.join();
    EXPECT_TRUE(inOrder) << "frame " << expected << "\n" << log();
    EXPECT_EQ(expected, static_cast<long long>(last) + 1) << log();
    ASSERT_EQ(beside.size(), 100u) << log();
    std::printf(
        "good client: %u frames in order beside the bad clients; latency alone median %.2f ms, max %.2f ms; "
        "beside them median %.2f ms, max %.2f ms\n",
        kFrames, alone[50], alone.back(), beside[50], beside.back());
    // Generous: the machine is shared; a stalled good client would wait for ever.
    EXPECT_LT(beside.back(), 5000.0);
    good.send("< echo >");
    EXPECT_EQ(good.element(), "< echo >");
}

// Connections from this machine are served only when their socket belongs to loomcan-netd's
// own user, or to a user it was told to serve. Needs root (to be another user).
TEST_F(NetdBounds, AnotherUsersConnectionIsServedOnlyWhenAllowed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is missing";
    // As nobody: connects, sends `commands`, prints what came until the server closed or
    // `count` elements came.
    const std::string client =
        "import socket, sys\n"
        "s = socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=5)\n"
        "s.sendall(sys.argv[2].encode())\n"
        "out = b''\n"
        "try:\n"
        "    while out.count(b'>') < int(sys.argv[3]):\n"
        "        c = s.recv(4096)\n"
        "        if not c: break\n"
        "        out += c\n"
        "except OSError: pass\n"
        "print(out.decode(), end='')\n";
    auto asNobody = [&](const std::string& port) {
        std::string out;
        const int status =
            loomcan::testing::runProgram("/usr/bin/setpriv",
                                         {"--reuid=nobody", "--regid=nogroup", "--clear-groups", "/usr/bin/python3",
                                          "-c", client, port, "< open loomcan0 >< echo >", "3"},
                                         {}, &out);
        return status == 0 ? out : "exit status " + std::to_string(status) + ": " + out;
    };
    struct Case {
        const char* what;
        std::vector<std::string> args;
        bool served;
    };
    const Case cases[] = {
        {"by default only root is served", {}, false},
        {"--allow-user nobody", {"--allow-user", "nobody"}, true},
        {"--allow-user for another user", {"--allow-user", "12345"}, false},
        {"--allow-any-user", {"--allow-any-user"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string port = start(c.args);
        ASSERT_FALSE(port.empty()) << log();
        const std::string got = asNobody(port);
        if (c.served) {
            EXPECT_EQ(got, "< hi >< ok >< echo >") << log();
        } else {
            EXPECT_EQ(got.rfind("< error not served: this server serves user", 0), 0u) << got;
            EXPECT_NE(got.find("not nobody >"), std::string::npos) << got;
            EXPECT_TRUE(logSays("refused: its socket belongs to nobody (uid 65534)")) << log();
        }
        // Its own user is served in every case.
        Client own(port);
        EXPECT_EQ(own.element(), "< hi >") << log();
        EXPECT_EQ(stop(), 0) << log();
    }
}

}  // namespace
