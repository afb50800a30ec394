// The whole road of a message, every part a program of its own: the simulated plant, the
// engine on it, vestrel-rudido serving two of its ports on this test's bus, and loomcan-opc.
// A text written to one port's "CAN Out" tag crosses the bus into the other port's "CAN In"
// tag, in both directions, and a frame sent by a plain LoomCAN client shows in a "CAN In" tag.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "bus_support.h"
#include "loomcan/loomcan.h"
#include "loomcan/opc/document/doc.h"
#include "loomcan/opc/tagdb/doc.h"
#include "loomcan/opc/tagdb/ranges.h"
#include "plant_support.h"
#include "test_support.h"

namespace loomcan::opc::client {
namespace {

using namespace std::chrono_literals;
using loomcan::testing::readFile;
using loomcan::testing::waitUntil;

// Devices LoomCAN_Port_00 and LoomCAN_Port_01, each with "In" (CAN In) and "Out" (CAN Out).
std::string writeConfiguration(const std::string& dir) {
    document::CDoc doc;
    for (std::uint8_t port : {0, 1}) {
        auto dev = std::make_unique<tagdb::OLoomCANDevice>();
        dev->name = "LoomCAN_Port_0" + std::to_string(port);
        dev->portNo = port;
        dev->baudIndex = 6;
        dev->accMask = {0xFF, 0xFF, 0xFF, 0xFF};
        dev->params.nID = tagdb::kLoomCANDeviceId;
        dev->params.deviceKind = tagdb::kLoomCANDeviceKind;
        dev->parent = &doc.root;
        for (const auto range : {tagdb::kRangeCanIn, tagdb::kRangeCanOut}) {
            auto t = std::make_unique<tagdb::OLoomCANTag>();
            t->name = range == tagdb::kRangeCanIn ? "In" : "Out";
            t->m_CANCH = range;
            t->strRange = t->strRange2 = std::string(tagdb::RangeName(range));
            t->canonicalType = com::VT_BSTR;
            t->_whichDeviceType = 3;
            t->LoomCANPortNo = port;
            dev->InsertTagByName(std::move(t));
        }
        doc.root.groups.push_back(std::move(dev));
    }
    const std::string path = dir + "/two-ports.tdb";
    EXPECT_TRUE(tagdb::SaveDocumentFile(doc, path));
    return path;
}

class OpcProgramsOnThePlant : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = loomcan::testing::scratchDirectory();
        ASSERT_TRUE(m_plant.start());
        const std::string address = startBus({"--session"}, m_busPid);
        ASSERT_FALSE(address.empty());
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        m_server = std::make_unique<plant::Program>(
            "vestrel-rudido", std::vector<std::string>{"--headless", writeConfiguration(m_dir)}, m_dir + "/server.log");
        ASSERT_TRUE(waitUntil([&] { return opc({"status"}) == 0; }, 20s)) << readFile(m_dir + "/server.log");
    }
    void TearDown() override {
        stopWatch();
        if (m_server) {
            EXPECT_EQ(m_server->stop(), 0) << readFile(m_dir + "/server.log");
        }
        stopBus(m_busPid);
        EXPECT_EQ(m_plant.stopEngine(), 0) << m_plant.logs();
        EXPECT_EQ(m_plant.stopPlant(), 0) << m_plant.logs();
    }
    int opc(const std::vector<std::string>& args, std::string* output = nullptr) {
        return loomcan::testing::runProgram(loomcan::testing::programDirectory() + "/loomcan-opc", args, {}, output,
                                            20s);
    }
    // Starts `loomcan-opc watch ITEM` and waits for its first line.
    void watch(const std::string& item) {
        stopWatch();
        m_watchOut = m_dir + "/watch-" + item + ".txt";
        loomcan::testing::ProgramStart how;
        how.outputPath = m_watchOut;
        how.endWithTest = true;
        m_watch = loomcan::testing::startProgram(loomcan::testing::programDirectory() + "/loomcan-opc",
                                                 {"watch", "--rate", "50", item}, how);
        ASSERT_TRUE(waitUntil([&] { return readFile(m_watchOut).find(" " + item + " ") != std::string::npos; }, 10s))
            << readFile(m_watchOut);
    }
    bool watched(const std::string& text, std::chrono::milliseconds within) {
        return waitUntil([&] { return readFile(m_watchOut).find(text) != std::string::npos; }, within);
    }
    void stopWatch() {
        if (m_watch <= 0) return;
        ::kill(m_watch, SIGINT);
        EXPECT_EQ(loomcan::testing::waitChild(m_watch, 5s), 0);
        m_watch = -1;
    }
    // Writes `text` to `item` until the watched tag shows `shown`: the workers set up a port
    // shortly after the server opened it, and a message before that is not sent.
    ::testing::AssertionResult writeUntilWatched(const std::string& item, const std::string& text,
                                                 const std::string& shown) {
        for (int attempt = 0; attempt < 20; ++attempt) {
            std::string output;
            if (const int status = opc({"write", item, text}, &output); status != 0) {
                return ::testing::AssertionFailure() << "write exited " << status << ": " << output;
            }
            if (watched(shown, 500ms)) return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << "not shown: " << shown << "\n"
                                             << readFile(m_watchOut) << readFile(m_dir + "/server.log");
    }

    std::string m_dir, m_watchOut;
    plant::TwoPortPlant m_plant;
    pid_t m_busPid = -1, m_watch = -1;
    std::unique_ptr<plant::Program> m_server;
};

TEST_F(OpcProgramsOnThePlant, AMessageWrittenToCanOutArrivesInTheOtherPortsCanInBothWays) {
    watch("LoomCAN_Port_01.In");
    EXPECT_TRUE(writeUntilWatched("LoomCAN_Port_00.Out", "t1238C0FFEE0012345678", "t1238C0FFEE0012345678\n"));
    watch("LoomCAN_Port_00.In");
    EXPECT_TRUE(writeUntilWatched("LoomCAN_Port_01.Out", "e1ABCDEF02BEEF", "e1ABCDEF02BEEF000000000000\n"));
}

TEST_F(OpcProgramsOnThePlant, AFrameOfAPlainClientShowsInTheCanInTag) {
    watch("LoomCAN_Port_00.In");
    // Port 1 is open already: the server opened both ports of its configuration.
    bool shown = false;
    const std::uint8_t data[2] = {0xAB, 0xCD};
    for (int attempt = 0; attempt < 20 && !shown; ++attempt) {
        ASSERT_EQ(LoomCAN_Send(1, 0x321, 0, 0, 2, data), 0u);
        shown = watched("t3212ABCD000000000000\n", 500ms);
    }
    EXPECT_TRUE(shown) << readFile(m_watchOut);
}

}  // namespace
}  // namespace loomcan::opc::client
