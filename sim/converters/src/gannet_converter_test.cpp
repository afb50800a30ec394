/*
 * Drives a simulated network CAN converter through real sockets, as a host program would, and
 * checks the result from both ends. The fixture plugs one converter into a virtual bus and joins
 * the same bus as a monitor, so a test can send text over TCP and see the frame on the bus, or the
 * reverse. Most tests first send a configuration command through configure(), then open the data
 * connection. Replies on the configuration connection carry no terminator, so receiveText() takes
 * silence as their end, while data lines end in a CR that can be waited for.
 */
#include "loomcan/sim/gannet_converter.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "loomcan/platform/sys_call.h"
#include "loomcan/sim/frame_text.h"
#include "loomcan/sim/virtual_bus.h"
#include "test_support.h"

namespace loomcan::sim {
namespace {

using namespace std::chrono_literals;
using platform::UniqueFd;

// Returns an empty descriptor when the connection is refused, which is how the unplug test sees
// that nobody listens any more.
UniqueFd connectTo(const std::string& address, std::uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return UniqueFd();
    return fd;
}

// ASSERT_EQ needs a void function and leaves only this helper, so the calling test goes on after a
// failed send. MSG_NOSIGNAL makes a send to a closed peer return an error; without it SIGPIPE
// would end the whole test program.
void sendText(int fd, const std::string& text) {
    ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// What arrives within `limit`, read until the peer has been quiet for 50 ms after the first
// byte (or, with `until`, until that text has arrived).
std::string receiveText(int fd, std::chrono::milliseconds limit, const std::string& until = "") {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!until.empty() && got.find(until) != std::string::npos) break;
        pollfd p{fd, POLLIN, 0};
        // Until the first byte, and whenever a text is awaited, the wait is a short 20 ms slice so
        // that the deadline is looked at often. Otherwise it is the 50 ms of silence that ends a
        // reply.
        const int wait = got.empty() || !until.empty() ? 20 : 50;
        if (::poll(&p, 1, wait) <= 0) {
            // Silence ends the read only after something has arrived and no particular text is
            // awaited. In the other cases the loop runs on to the deadline, so an empty result
            // means nothing came within the whole limit.
            if (!got.empty() && until.empty()) break;
            continue;
        }
        char buf[1024];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

// True when the peer closed (or reset) the connection within `limit`.
bool closedByPeer(int fd, std::chrono::milliseconds limit, int* error = nullptr) {
    pollfd p{fd, POLLIN, 0};
    // An orderly close and a reset both make the socket readable, so poll wakes for either; only
    // recv tells them from data. Unread bytes still waiting make the function return false, so
    // callers read pending replies first.
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char buf[256];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (error != nullptr) *error = n < 0 ? errno : 0;
    return n <= 0;
}

class GannetTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test programs that run at the same time on separate buses.
        m_bus = "gannet-" + std::to_string(::getpid());
        m_converter = std::make_unique<GannetConverter>(GannetOptions{"g1", "auto", m_bus});
        auto plugged = m_converter->plugIn();
        ASSERT_TRUE(plugged) << plugged.error().text();
        // The converter was asked for an "auto" address, so the one it really has can be read only
        // after plugIn() has succeeded.
        m_address = m_converter->address();
        auto monitor = joinBus(m_bus, "monitor");
        ASSERT_TRUE(monitor);
        m_monitor = std::move(*monitor);
    }

    // Sends one command on a new connection and hands that connection back still open, for the
    // caller to keep or drop. The checks are EXPECT because gtest's ASSERT macros cannot be used
    // in a function that returns a value.
    UniqueFd configure(const std::string& command, const std::string& expected = "OK") {
        UniqueFd cfg = connectTo(m_address, kGannetConfigPort);
        EXPECT_TRUE(cfg.valid());
        sendText(cfg.get(), command);
        EXPECT_EQ(receiveText(cfg.get(), 1s), expected) << command;
        return cfg;
    }

    std::string m_bus;
    std::unique_ptr<GannetConverter> m_converter;
    std::string m_address;
    std::unique_ptr<BusPort> m_monitor;
};

TEST_F(GannetTest, AnswersTheAnnouncementRequestFromItsOwnAddress) {
    UniqueFd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // Linux refuses a send to a broadcast address on a socket without SO_BROADCAST.
    const int one = 1;
    ::setsockopt(udp.get(), SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(udp.get(), reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(kGannetDiscoveryPort);
    ::inet_pton(AF_INET, "127.255.255.255", &target.sin_addr);

    // Every answer from our converter within 500 ms, one after the other.
    auto ask = [&](const std::string& request) {
        ::sendto(udp.get(), request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&target), sizeof target);
        // Other converters on this machine may answer too: keep ours, by its source address.
        std::string answer;
        const auto deadline = std::chrono::steady_clock::now() + 500ms;
        // The loop always runs its full 500 ms instead of stopping at the first answer. That is
        // what lets one call prove silence, and lets it catch a second answer.
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{udp.get(), POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char buf[512];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = ::recvfrom(udp.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            char text[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
            if (n > 0 && text == m_address) {
                EXPECT_EQ(ntohs(from.sin_port), kGannetDiscoveryPort);
                answer.append(buf, static_cast<std::size_t>(n));
            }
        }
        return answer;
    };
    const std::string answer = ask(std::string("ORVANEK2210,00\r"));
    EXPECT_NE(answer.find("ORVANEK2210"), std::string::npos) << answer;
    EXPECT_NE(answer.find("IP=" + m_address + ","), std::string::npos) << answer;
    EXPECT_EQ(ask("ORVANEK2210,00"), "") << "a request without its CR is not one";
    EXPECT_EQ(ask("HELLO"), "");
    m_converter->faults().setAnswerTwice(true);
    // Both datagrams are appended to one string, so a doubled answer equals the first answer
    // written twice.
    EXPECT_EQ(ask(std::string("ORVANEK2210,00\r")), answer + answer);
}

TEST_F(GannetTest, ConfigurationProtocol) {
    struct Case {
        const char* command;
        const char* reply;
        std::uint32_t bitRate;  // after the command
    };
    // The cases share one connection and run in order, so the bit rate column carries over: after
    // code 8 sets 1'000'000, each refused command must leave it there. In
    // "99$P1140300000000FFFFFFFF11" the 0 after "114" is the channel and the 3 is the rate code,
    // here 100'000. The last case joins two commands in one send without a separator and expects
    // both replies back to back.
    const Case cases[] = {
        {"99#PM", "Gannet", 0},
        {"99$P1140300000000FFFFFFFF11", "OK", 100'000},
        {"99$P1140800000000FFFFFFFF11", "OK", 1'000'000},
        {"99$P1140900000000FFFFFFFF11", "ERR", 1'000'000},   // codes stop at 8
        {"99$P11401200000000FFFFFFFF11", "ERR", 1'000'000},  // a two-digit code
        {"99$P1141300000000FFFFFFFF11", "ERR", 1'000'000},   // channel 1 does not exist
        {"99$P1140300000000FFFFFFFG11", "?", 1'000'000},
        {"99$P11403", "?", 1'000'000},
        {"ABCD", "?", 1'000'000},
        {"99$P1140000000000FFFFFFFF1199#PM", "OKGannet", 10'000},
    };
    UniqueFd cfg = connectTo(m_address, kGannetConfigPort);
    ASSERT_TRUE(cfg.valid());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        sendText(cfg.get(), c.command);
        EXPECT_EQ(receiveText(cfg.get(), 1s), c.reply);
        // Read only after the reply has arrived, when the converter has dealt with the command.
        EXPECT_EQ(m_converter->bitRate(), c.bitRate);
    }
}

TEST_F(GannetTest, FramesTravelBothWaysOnTheDataConnection) {
    UniqueFd cfg = configure("99$P1140800000000FFFFFFFF11");
    m_monitor->setBitRate(1'000'000);
    UniqueFd data = connectTo(m_address, kGannetDataPort);
    ASSERT_TRUE(data.valid());

    // Two frames in one segment, the first with the zero byte a host puts behind its CR.
    sendText(data.get(), std::string("t1232AB01\r\0E000001238\r", 23));
    // The explicit length of 23 keeps the zero in the middle, where a plain C string would end. It
    // counts 10 characters, the zero, 11 characters and the literal's own closing zero, so the
    // second frame has a zero behind it too.
    auto first = m_monitor->receive(1s);
    auto second = m_monitor->receive(1s);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(frameText(first->frame), "t1232AB01\r");
    EXPECT_EQ(frameText(second->frame), "E000001238\r");

    CanFrame f;
    f.id = 0x1ABCDEF5;
    f.extended = true;
    f.length = 3;
    f.data[0] = 1;
    f.data[1] = 2;
    f.data[2] = 3;
    ASSERT_TRUE(m_monitor->send(f));
    // The expected text is "e", eight hex digits of identifier (1ABCDEF5), the length 3, the data
    // 01 02 03 and a CR.
    EXPECT_EQ(receiveText(data.get(), 1s, "\r"), "e1ABCDEF53010203\r");
}

TEST_F(GannetTest, KeepAliveGetsAnErrorLineAndTrafficGoesOn) {
    UniqueFd cfg = configure("99$P1140600000000FFFFFFFF11");
    m_monitor->setBitRate(500'000);
    UniqueFd data = connectTo(m_address, kGannetDataPort);
    sendText(data.get(), "ABCD");
    EXPECT_EQ(receiveText(data.get(), 1s, "\r"), "?\r");
    std::this_thread::sleep_for(20ms);  // keep-alives come seconds apart, not in one run
    // The keep-alive runs straight into a frame here. The converter must report the four letters
    // and still find the frame that starts at "t".
    sendText(data.get(), "ABCDt7FF0\r");
    EXPECT_EQ(receiveText(data.get(), 1s, "\r"), "?\r");
    auto got = m_monitor->receive(1s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->frame.id, 0x7FFU);
}

TEST_F(GannetTest, FramesBeforeConfigurationAreRefused) {
    UniqueFd data = connectTo(m_address, kGannetDataPort);
    m_monitor->setBitRate(500'000);
    sendText(data.get(), "t1230\r");
    EXPECT_EQ(receiveText(data.get(), 1s, "\r"), "?\r");
    // The error line alone would not show that the frame was kept off the bus, so the monitor is
    // checked as well.
    EXPECT_FALSE(m_monitor->receive(100ms));
}

// The filter word 00006024, taken from its last byte, starts 24 60, which is 0x123 shifted left by
// 5; 0x124 would give 24 80. In the mask FFFF0F00, taken the same way, a set bit means "don't
// care", so 00 0F still compares the identifier.
TEST_F(GannetTest, AcceptanceFilterSelectsFramesToTheHost) {
    // Only identifier 0x123 (standard, data frame); data bytes are don't-care.
    UniqueFd cfg = configure("99$P1140600006024FFFF0F0011");
    m_monitor->setBitRate(500'000);
    UniqueFd data = connectTo(m_address, kGannetDataPort);
    // A frame from the host shows the converter has taken the connection.
    sendText(data.get(), "t0010\r");
    ASSERT_TRUE(m_monitor->receive(1s));
    // The unwanted identifier goes first. Had it passed the filter, its line would stand before
    // "t1230" in the text read below.
    for (std::uint32_t id : {0x124U, 0x123U}) {
        CanFrame f;
        f.id = id;
        ASSERT_TRUE(m_monitor->send(f));
    }
    // No awaited text is given, so reading goes on until the line is quiet and an extra frame
    // would show up.
    EXPECT_EQ(receiveText(data.get(), 500ms), "t1230\r");
}

TEST_F(GannetTest, ResetLeavesTheBusAndClosesConnections) {
    UniqueFd cfg = configure("99$P1140600000000FFFFFFFF11");
    UniqueFd data = connectTo(m_address, kGannetDataPort);
    m_monitor->setBitRate(500'000);
    sendText(cfg.get(), "99RA");
    EXPECT_TRUE(closedByPeer(data.get(), 1s));
    EXPECT_TRUE(closedByPeer(cfg.get(), 1s));
    EXPECT_EQ(m_converter->bitRate(), 0U);
    EXPECT_EQ(m_converter->resets(), 1U);
    // Configured again from scratch, it works again.
    UniqueFd again = configure("99$P1140600000000FFFFFFFF11");
    UniqueFd data2 = connectTo(m_address, kGannetDataPort);
    sendText(data2.get(), "t0010\r");
    EXPECT_TRUE(m_monitor->receive(1s));
    // A host that writes the reset and hangs up at once still resets the converter.
    UniqueFd brief = connectTo(m_address, kGannetConfigPort);
    sendText(brief.get(), "99RA");
    brief.reset();
    // No connection is left to watch for a close, so the reset counter is polled instead.
    EXPECT_TRUE(testing::waitUntil([&] { return m_converter->resets() == 2; }, 1s));
    EXPECT_EQ(m_converter->bitRate(), 0U);
}

TEST_F(GannetTest, InjectedFaults) {
    UniqueFd cfg = connectTo(m_address, kGannetConfigPort);
    m_converter->faults().setRefuseConfig(true);
    sendText(cfg.get(), "99$P1140600000000FFFFFFFF11");
    EXPECT_EQ(receiveText(cfg.get(), 1s), "ERR");
    m_converter->faults().setRefuseConfig(false);

    // One garbled reply is ordered: "Gannet" comes back as "~annet", and the next reply is intact
    // again.
    m_converter->faults().setGarble(1);
    sendText(cfg.get(), "99#PM");
    EXPECT_EQ(receiveText(cfg.get(), 1s), "~annet");
    sendText(cfg.get(), "99#PM");
    EXPECT_EQ(receiveText(cfg.get(), 1s), "Gannet");

    sendText(cfg.get(), "99$P1140600000000FFFFFFFF11");
    EXPECT_EQ(receiveText(cfg.get(), 1s), "OK");
    m_monitor->setBitRate(500'000);
    UniqueFd data = connectTo(m_address, kGannetDataPort);
    m_converter->setBusOff(true);
    sendText(data.get(), "t1230\r");
    EXPECT_EQ(receiveText(data.get(), 1s, "\r"), "?\r");
    EXPECT_FALSE(m_monitor->receive(50ms));
    m_converter->setBusOff(false);

    m_converter->dropConnections(Connections::Data);
    // The refusal line has been read already, so the next thing on this socket is the drop itself.
    // It must be a reset and not an orderly close, hence the check of the error code.
    int error = 0;
    EXPECT_TRUE(closedByPeer(data.get(), 1s, &error));
    EXPECT_EQ(error, ECONNRESET);
    // The configuration connection survives a data drop.
    sendText(cfg.get(), "99#PM");
    EXPECT_EQ(receiveText(cfg.get(), 1s), "Gannet");

    m_converter->unplug();
    // The address is still the one read in SetUp, and the last line of the test uses it again, so
    // the converter must come back at the same address.
    EXPECT_FALSE(connectTo(m_address, kGannetConfigPort).valid());
    ASSERT_TRUE(m_converter->plugIn());
    EXPECT_EQ(m_converter->bitRate(), 0U);
    configure("99#PM", "Gannet");
}

}  // namespace
}  // namespace loomcan::sim
