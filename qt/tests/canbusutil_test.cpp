// Qt's own canbusutil, a program written by others, drives LoomCAN ports through the
// plugin on the default simulated plant: it finds the plugin and the mapped ports, sends
// from port 3 and listens on port 4 while LoomCAN clients on the other side check what
// went over the bus.
#include <gtest/gtest.h>

#include <QtSerialBus/QCanBusFrame>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "loomcan/loomcan.h"
#include "plant.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using loomcan::testing::Program;
using loomcan::testing::readFile;
using loomcan::testing::scratchDirectory;
using loomcan::testing::waitUntil;

// canbusutil with this build's plugin directory.
std::map<std::string, std::string> qtEnv() {
    return {{"QT_PLUGIN_PATH", LOOMCAN_TEST_QT_PLUGIN_PATH}, {"QT_QPA_PLATFORM", "offscreen"}};
}
// Runs canbusutil to its end (at most 30 s); its exit status, standard output and errors
// in `output`.
int canbusutil(const std::vector<std::string>& args, std::string* output) {
    const std::string log = scratchDirectory() + "/canbusutil.txt";
    Program program(LOOMCAN_TEST_CANBUSUTIL, args, log, qtEnv());
    const int status = program.wait(30s);
    *output = readFile(log);
    return status;
}

std::string simplified(const std::string& text) { return QString::fromStdString(text).simplified().toStdString(); }

// The frames of the cases, in canbusutil's notation: standard, extended and remote frames
// with 0-8 data bytes.
struct FrameCase {
    const char* text;
    std::uint32_t id;
    bool extended, remote;
    std::vector<std::uint8_t> data;  // remote: as many zero bytes as the length asked for
};
const FrameCase kFrames[] = {
    {"123#AB01", 0x123, false, false, {0xAB, 0x01}},
    {"7FF#", 0x7FF, false, false, {}},
    {"000#0102030405060708", 0x000, false, false, {1, 2, 3, 4, 5, 6, 7, 8}},
    {"1ABCDEF0#11", 0x1ABCDEF0, true, false, {0x11}},
    {"00000800#A1A2A3A4A5A6A7", 0x800, true, false, {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7}},
    {"321#R", 0x321, false, true, {}},
    {"321#R4", 0x321, false, true, {0, 0, 0, 0}},
    {"1FFFFFFF#R8", 0x1FFFFFFF, true, true, {0, 0, 0, 0, 0, 0, 0, 0}},
};

QCanBusFrame qtFrame(const FrameCase& c) {
    QCanBusFrame frame(c.remote ? QCanBusFrame::RemoteRequestFrame : QCanBusFrame::DataFrame);
    frame.setExtendedFrameFormat(c.extended);
    frame.setFrameId(c.id);
    frame.setPayload(QByteArray(reinterpret_cast<const char*>(c.data.data()), static_cast<qsizetype>(c.data.size())));
    return frame;
}

class Canbusutil : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_plant = new loomcan::qt::testing::Plant;
        s_problem = s_plant->start();
        if (s_problem.empty() && !s_plant->warmUp(3, 4)) s_problem = "no frame passed from port 3 to port 4\n" + s_plant->logs();
    }
    static void TearDownTestSuite() {
        EXPECT_TRUE(s_plant->stop()) << s_plant->logs();
        delete s_plant;
        s_plant = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(s_problem.empty()) << s_problem; }

    static inline loomcan::qt::testing::Plant* s_plant = nullptr;
    static inline std::string s_problem;
};

TEST_F(Canbusutil, ListsThePluginAndTheMappedPorts) {
    std::string out;
    ASSERT_EQ(canbusutil({"-L"}, &out), 0) << out;
    EXPECT_NE(out.find("loomcan"), std::string::npos) << out;

    ASSERT_EQ(canbusutil({"-d", "loomcan"}, &out), 0) << out;
    for (int p = 0; p < 12; ++p) EXPECT_NE(out.find("loomcan" + std::to_string(p)), std::string::npos) << p << "\n" << out;
    EXPECT_EQ(out.find("loomcan12"), std::string::npos) << out;
}

TEST_F(Canbusutil, SendsFromPort3AndAClientOnPort4ReceivesIt) {
    for (const auto& c : kFrames) {
        SCOPED_TRACE(c.text);
        LoomCAN_TapCursor tap;
        ASSERT_EQ(LoomCAN_TapOpen(4, &tap), BOBN_OK);
        std::string out;
        ASSERT_EQ(canbusutil({"loomcan", "loomcan3", c.text}, &out), 0) << out;
        LoomCAN_TapFrame f{};
        bool found = false;
        while (!found && LoomCAN_TapRead(&tap, 10'000, &f) == BOBN_OK)
            found = f.direction == BOBN_TAP_RECEIVED && f.identifier == c.id;
        ASSERT_TRUE(found) << "port 4 received nothing of it\n" << out;
        EXPECT_EQ(f.mode, c.extended ? 1 : 0);
        EXPECT_EQ(f.rtr, c.remote ? 1 : 0);
        EXPECT_EQ(f.length, c.data.size());
        if (!c.remote) {
            EXPECT_EQ(std::vector<std::uint8_t>(f.data, f.data + f.length), c.data);
        }
    }
}

TEST_F(Canbusutil, ListensOnPort4AndPrintsWhatPort3Sends) {
    const std::string output = scratchDirectory() + "/listen.txt";
    Program listen(LOOMCAN_TEST_CANBUSUTIL, {"-l", "loomcan", "loomcan4"}, output, qtEnv());
    ASSERT_TRUE(listen.started());
    // The listener sees the frames from the moment its device connected: probe until it
    // prints one.
    constexpr std::uint32_t kProbeId = 0x5A5;
    const std::uint8_t none[1] = {0};
    ASSERT_TRUE(waitUntil(
        [&] {
            LoomCAN_Send(3, kProbeId, 0, 0, 0, none);
            return readFile(output).find("5A5") != std::string::npos || !listen.running();
        },
        20s))
        << readFile(output);
    ASSERT_TRUE(listen.running()) << readFile(output);

    for (const auto& c : kFrames)
        ASSERT_EQ(LoomCAN_Send(3, c.id, c.extended ? 1 : 0, c.remote ? 1 : 0, static_cast<std::uint8_t>(c.data.size()),
                               c.data.data()),
                  BOBN_OK);
    const std::string last = simplified(qtFrame(kFrames[std::size(kFrames) - 1]).toString().toStdString());
    EXPECT_TRUE(waitUntil([&] { return simplified(readFile(output)).find(last) != std::string::npos; }, 20s))
        << readFile(output);
    listen.stop();

    // Every frame once, in the order sent, each printed as Qt prints it.
    std::vector<std::string> lines;
    std::istringstream in(readFile(output));
    for (std::string line; std::getline(in, line);) {
        const std::string s = simplified(line);
        if (!s.empty() && s.find("5A5") == std::string::npos) lines.push_back(s);
    }
    ASSERT_EQ(lines.size(), std::size(kFrames)) << readFile(output);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(kFrames[i].text);
        EXPECT_EQ(lines[i], simplified(qtFrame(kFrames[i]).toString().toStdString()));
    }
}

TEST_F(Canbusutil, SetsTheBitRateAndRefusesCanFdFramesAndUnknownPorts) {
    std::string out;
    ASSERT_EQ(canbusutil({"-b", "250000", "loomcan", "loomcan3", "123#AB01"}, &out), 0) << out;
    std::uint8_t code = 0;
    std::uint32_t acceptance = 0, mask = 0;
    ASSERT_EQ(BOBN_ReadLoomCANSetting(3, &code, &acceptance, &mask), BOBN_OK);
    EXPECT_EQ(code, 5) << "250 kbit/s";
    EXPECT_EQ(mask, 0xFFFFFFFFu) << "the acceptance filter is left as it was";

    EXPECT_NE(canbusutil({"loomcan", "loomcan3", "123##0AB01"}, &out), 0) << out;
    EXPECT_NE(out.find("CAN FD"), std::string::npos) << out;
    EXPECT_NE(canbusutil({"loomcan", "loomcan50", "123#AB01"}, &out), 0) << out;
    EXPECT_NE(out.find("loomcan50"), std::string::npos) << out;
}

}  // namespace
