/*
 * Plays the serial host against the simulated converter and watches the virtual bus from a monitor
 * port. Each test runs once for each of the two models, with the model's own speed, the other
 * model's speed and the expected probe answer as parameters. The fixture plugs the converter in as
 * COM 7 in a scratch directory and opens the link as a serial library would. Since accepted
 * commands and sent frames get no reply, several tests wait a fixed time to prove silence or to
 * let a command take effect.
 */
#include "loomcan/sim/serial_converter.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "loomcan/loomcan_uart.h"
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <thread>

#include "loomcan/platform/sys_call.h"
#include "loomcan/sim/frame_text.h"
#include "loomcan/sim/virtual_bus.h"
#include "test_support.h"

namespace loomcan::sim {
namespace {

using namespace std::chrono_literals;
using platform::UniqueFd;
using Clock = std::chrono::steady_clock;

// The host's end, as a serial library opens it: raw, 8N1 at the given speed.
UniqueFd openHost(const std::string& path, speed_t speed) {
    // Non-blocking, so a read with nothing waiting returns at once and readLines() keeps control
    // of its time limit.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return fd;
    termios t{};
    ::tcgetattr(fd.get(), &t);
    ::cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    ::cfsetspeed(&t, speed);
    ::tcsetattr(fd.get(), TCSANOW, &t);
    return fd;
}

// The pty is non-blocking and could take only part of a text, so the full count is checked. A
// failure leaves only this helper and the test goes on.
void write(int fd, const std::string& text) {
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// Reads until `count` CRs have arrived or `limit` passed.
std::string readLines(int fd, std::chrono::milliseconds limit, int count = 1) {
    std::string got;
    const auto deadline = Clock::now() + limit;
    // On a timeout whatever has arrived is returned, so comparing with an empty string shows that
    // nothing came during the whole limit.
    while (Clock::now() < deadline && std::count(got.begin(), got.end(), '\r') < count) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10) <= 0) continue;
        char buf[512];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

// Gives an empty string when the name is missing or is not a link.
std::string linkTarget(const std::string& link) {
    char buf[PATH_MAX] = {};
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

struct Model {
    SerialModel model;
    speed_t own;
    speed_t other;
    const char* probeAnswer;
};

class SerialTest : public ::testing::TestWithParam<Model> {
protected:
    void SetUp() override {
        m_comDir = testing::scratchDirectory() + "/com";
        ::mkdir(m_comDir.c_str(), 0700);
        m_bus = "serial-" + std::to_string(::getpid());
        m_converter = std::make_unique<SerialConverter>(SerialOptions{"s1", GetParam().model, 7, m_comDir, m_bus});
        auto plugged = m_converter->plugIn();
        ASSERT_TRUE(plugged) << plugged.error().text();
        auto monitor = joinBus(m_bus, "monitor");
        ASSERT_TRUE(monitor);
        m_monitor = std::move(*monitor);
        m_host = openHost(m_comDir + "/COM7", GetParam().own);
        ASSERT_TRUE(m_host.valid());
    }

    std::string m_comDir;
    std::string m_bus;
    std::unique_ptr<SerialConverter> m_converter;
    std::unique_ptr<BusPort> m_monitor;
    // Declared last, so it is closed first, before the converter is unplugged and destroyed.
    UniqueFd m_host;
};

TEST_P(SerialTest, AnswersTheProbeAtItsOwnSpeedOnly) {
    write(m_host.get(), "S\r");
    EXPECT_EQ(readLines(m_host.get(), 1s), GetParam().probeAnswer);
    // Line settings belong to the pty and not to one open descriptor, so this call changes the
    // speed for both. Opening it before the old descriptor is closed keeps the port open
    // throughout. At the wrong speed not even an error line may come back.
    UniqueFd wrongSpeed = openHost(m_comDir + "/COM7", GetParam().other);
    m_host.reset();
    write(wrongSpeed.get(), "S\r");
    EXPECT_EQ(readLines(wrongSpeed.get(), 300ms), "");
}

// The engine's serial library sets the rate as a number (termios2), not as a speed code.
TEST_P(SerialTest, AnswersAHostThatSetsItsRateAsANumber) {
    // Closed first, so that the library is the only one that has the port open and sets its speed.
    m_host.reset();
    ::setenv("LOOMCAN_COM_DIR", m_comDir.c_str(), 1);
    const std::uint32_t baud = GetParam().model == SerialModel::Dunlin ? 921600 : 115200;
    ASSERT_EQ(Open_Com(7, baud, 8, 0, 0), 0);
    char command[] = "S";
    ASSERT_EQ(Send_Cmd(7, command, 0), 0);
    char reply[1024] = {};
    std::uint16_t waits = 0;
    EXPECT_EQ(Receive_Cmd(7, reply, 500, 0, &waits), 0);
    EXPECT_EQ(reply[0], '!');
    Close_Com(7);
}

TEST_P(SerialTest, BitRateCodes) {
    struct Case {
        const char* command;
        const char* reply;
        std::uint32_t bitRate;
    };
    // The cases run in order on one converter, so a refused code must leave the rate of the case
    // before it: "P1B9" and "P1B10" both keep the 1'000'000 set by "P1B8". Only a single digit
    // from 0 to 8 is a code.
    const Case cases[] = {
        {"P1B4\r", "", 125'000},     {"P1B0\r", "", 10'000},       {"P1B8\r", "", 1'000'000},
        {"P1B9\r", "?\r", 1'000'000}, {"P1B10\r", "?\r", 1'000'000}, {"P1B\r", "?\r", 1'000'000},
        {"P1B-1\r", "?\r", 1'000'000}, {"RA\r", "", 0},
        {"XYZ\r", "?\r", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        write(m_host.get(), c.command);
        // An accepted command is silent, so an empty reply needs the full 150 ms to pass. That
        // wait also gives the converter time to set the rate checked next.
        EXPECT_EQ(readLines(m_host.get(), *c.reply ? 1s : 150ms), c.reply);
        EXPECT_EQ(m_converter->bitRate(), c.bitRate);
    }
    EXPECT_EQ(m_converter->resets(), 1U);
}

TEST_P(SerialTest, FramesTravelBothWays) {
    m_monitor->setBitRate(500'000);
    write(m_host.get(), "P1B6\r");
    // As the engine sends them: frame text, CR and a zero byte.
    write(m_host.get(), std::string("t1232AB01\r\0T7FF8\r\0", 19));
    // The length of 19 counts 10 characters, a zero, 6 characters, a zero and the literal's own
    // closing zero. None of the zeros may give an error line or spoil the next frame, which the
    // reads further down confirm.
    auto a = m_monitor->receive(1s), b = m_monitor->receive(1s);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(frameText(a->frame), "t1232AB01\r");
    EXPECT_EQ(frameText(b->frame), "T7FF8\r");
    CanFrame f;
    f.id = 0x55;
    f.length = 1;
    f.data[0] = 0xC3;
    ASSERT_TRUE(m_monitor->send(f));
    // "t", the identifier 055, the length 1, the data byte C3 and a CR.
    EXPECT_EQ(readLines(m_host.get(), 1s), "t0551C3\r");
    // Nothing is acknowledged: a frame sent produces no reply line.
    EXPECT_EQ(readLines(m_host.get(), 100ms), "");
}

TEST_P(SerialTest, FramesThatCannotBeSentAreRefused) {
    m_monitor->setBitRate(500'000);
    write(m_host.get(), "t1230\r");  // not configured yet
    EXPECT_EQ(readLines(m_host.get(), 1s), "?\r");
    write(m_host.get(), "P1B6\r");
    // The bit rate command may not have been handled yet, but that does not matter: setting a rate
    // does not end bus-off, only a reset does.
    m_converter->setBusOff(true);
    write(m_host.get(), "t1230\r");
    EXPECT_EQ(readLines(m_host.get(), 1s), "?\r");
    EXPECT_FALSE(m_monitor->receive(50ms));
    // The order counts: the reset clears the rate and any queued frames, so the rate has to be set
    // again before the frame. The converter handles the three in the order they were written.
    write(m_host.get(), "RA\rP1B6\rt1230\r");  // a reset recovers from bus-off
    EXPECT_TRUE(m_monitor->receive(1s));
}

TEST_P(SerialTest, PacedAtTheLineRate) {
    m_monitor->setBitRate(1'000'000);
    write(m_host.get(), "P1B8\r");
    // The rate command gives no reply to wait for, so this leaves time for it to take effect
    // before the first frame.
    std::this_thread::sleep_for(50ms);
    CanFrame f;
    f.id = 0x321;
    f.length = 8;
    const std::size_t textBytes = frameText(f).size();  // 22
    // 200 frames of 22 bytes take about 48 ms at 921600 baud, and 30 frames about 57 ms at 115200.
    // Both numbers stay below the converter's queue of 256 texts, so none may be lost.
    const int frames = GetParam().model == SerialModel::Dunlin ? 200 : 30;
    const auto start = Clock::now();
    for (int i = 0; i < frames; ++i) ASSERT_TRUE(m_monitor->send(f));
    const std::string got = readLines(m_host.get(), 5s, frames);
    const auto elapsed = Clock::now() - start;
    ASSERT_EQ(got.size(), frames * textBytes);
    const unsigned baud = m_converter->baud();
    const auto lineTime = std::chrono::nanoseconds(frames * textBytes * 10ULL * 1'000'000'000ULL / baud);
    // The bytes cannot arrive faster than the line carries them (the last frame's text is
    // written only once its last byte would have left the converter).
    EXPECT_GE(elapsed, lineTime);
    // The upper limit is loose, since a busy machine may delay the threads; it only catches pacing
    // that is far too slow.
    EXPECT_LT(elapsed, 3 * lineTime + 250ms);
}

TEST_P(SerialTest, NothingReachesAHostThatDoesNotHaveThePortOpen) {
    write(m_host.get(), "P1B6\r");
    m_monitor->setBitRate(500'000);
    std::this_thread::sleep_for(20ms);
    m_host.reset();
    std::this_thread::sleep_for(20ms);
    CanFrame f;
    f.id = 0x42;
    ASSERT_TRUE(m_monitor->send(f));
    // Long enough for the converter to take the text from its queue while the port is closed.
    // Opened too early, the port could still receive it.
    std::this_thread::sleep_for(50ms);
    m_host = openHost(m_comDir + "/COM7", GetParam().own);
    EXPECT_EQ(readLines(m_host.get(), 200ms), "");
    // The same frame again shows that the silence came from the closed port, and that the bit rate
    // outlasts closing it.
    ASSERT_TRUE(m_monitor->send(f));
    EXPECT_EQ(readLines(m_host.get(), 1s), "t0420\r");
}

TEST_P(SerialTest, UnplugRemovesTheLinkAndReplugPointsItAtANewPty) {
    const std::string link = m_comDir + "/COM7";
    const std::string first = m_converter->ptyPath();
    EXPECT_EQ(linkTarget(link), first);
    m_converter->unplug();
    struct stat st {};
    // lstat looks at the link itself. stat would follow it and also fail on a link left dangling.
    EXPECT_NE(::lstat(link.c_str(), &st), 0);
    // The host's open port is dead: reads report the hang-up.
    pollfd p{m_host.get(), POLLIN, 0};
    // A hang-up is reported even though only POLLIN was asked for.
    EXPECT_EQ(::poll(&p, 1, 500), 1);
    EXPECT_NE(p.revents & (POLLHUP | POLLERR), 0);
    m_host.reset();

    ASSERT_TRUE(m_converter->plugIn());
    // Compared with the present pty and not with the first one, because the system may hand out
    // the same name again.
    EXPECT_EQ(linkTarget(link), m_converter->ptyPath());
    EXPECT_EQ(m_converter->bitRate(), 0U);  // starts unconfigured
    m_host = openHost(link, GetParam().own);
    ASSERT_TRUE(m_host.valid());
    write(m_host.get(), "S\r");
    EXPECT_EQ(readLines(m_host.get(), 1s), GetParam().probeAnswer);
    (void)first;
}

TEST_P(SerialTest, ProbeQuirks) {
    m_converter->faults().setAnswerTwice(true);
    write(m_host.get(), "S\r");
    EXPECT_EQ(readLines(m_host.get(), 1s, 2), std::string(GetParam().probeAnswer) + GetParam().probeAnswer);
    m_converter->faults().setAnswerTwice(false);
    m_converter->faults().setAnySpeed(true);
    // This is the speed that got no answer in the probe test; with the speed check switched off it
    // must now work.
    UniqueFd other = openHost(m_comDir + "/COM7", GetParam().other);
    m_host.reset();
    write(other.get(), "S\r");
    EXPECT_EQ(readLines(other.get(), 1s), GetParam().probeAnswer);
    m_converter->faults().setRefuseConfig(true);
    write(other.get(), "P1B4\r");
    EXPECT_EQ(readLines(other.get(), 1s), "?\r");
    EXPECT_EQ(m_converter->bitRate(), 0U);
    m_converter->faults().setGarble(1);
    write(other.get(), "S\r");
    // Indexing an empty string at 0 gives a zero character, so a missing reply fails the
    // comparison and does not crash. Refusing configuration is still on here but does not touch
    // the probe.
    EXPECT_EQ(readLines(other.get(), 1s)[0], '~');
}

// The last argument names the runs after the model, so a failure shows up as Plover or Dunlin and
// not as a number.
INSTANTIATE_TEST_SUITE_P(Models, SerialTest,
                         ::testing::Values(Model{SerialModel::Plover, B115200, B921600, "!Plover 2.10\r"},
                                           Model{SerialModel::Dunlin, B921600, B115200, "!Dunlin 2.10\r"}),
                         [](const ::testing::TestParamInfo<Model>& p) { return p.param.model == SerialModel::Dunlin ? "Dunlin" : "Plover"; });

}  // namespace
}  // namespace loomcan::sim
