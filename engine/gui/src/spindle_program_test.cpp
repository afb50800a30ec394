// The spindle program as a process on this test's own hub, with its window on Qt's
// offscreen platform or headless: the hub's version and status words from start to close,
// every way of closing it, and the refusal of a second engine.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "loomcan/bobbin.h"
#include "loomcan/engine/engine_core.h"
#include "loomcan/engine/searched_devices.h"
#include "loomcan/loomcan.h"
#include "loomcan/platform/control_endpoint.h"
#include "loomcan/platform/paths.h"
#include "test_support.h"

namespace loomcan::engine {
namespace {

using loomcan::testing::readFile;
using loomcan::testing::scratchDirectory;
using loomcan::testing::waitChild;
using loomcan::testing::waitUntil;

// Starts spindle with `args`; its standard error goes to `errorFile`. The test's sandbox
// keeps whatever it looks for inside the test: data and COM directories, and a device
// search that announces itself on loopback only.
pid_t startSpindle(const std::vector<std::string>& args, const std::string& errorFile) {
    loomcan::testing::ProgramStart how;
    how.env = {{"QT_QPA_PLATFORM", "offscreen"}};
    how.outputPath = "/dev/null";
    how.errorPath = errorFile;
    return loomcan::testing::startProgram(loomcan::testing::programDirectory() + "/spindle", args, how);
}

// One spindle process; killed and reaped should the test end before the process does.
class Spindle {
public:
    Spindle(const std::vector<std::string>& args, const std::string& errorFile) : m_pid(startSpindle(args, errorFile)) {}
    Spindle(const Spindle&) = delete;
    Spindle& operator=(const Spindle&) = delete;
    ~Spindle() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            waitChild(m_pid, std::chrono::seconds(5));
        }
    }
    pid_t pid() const { return m_pid; }
    // Its exit status, or -1 when it did not end within `limit` (it is then killed).
    int wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        const int status = waitChild(m_pid, limit);
        m_pid = -1;
        return status;
    }

private:
    pid_t m_pid;
};

bool engineWindowExists() {
    return platform::endpointExists(*platform::endpointPath(*platform::runtimeDirectory(), "TForm_Main_Spindle"));
}

std::pair<std::uint32_t, std::uint32_t> versionAndStatus() {
    std::uint32_t version = 0, status = 0;
    BOBN_ReadVer(&version);
    BOBN_ReadStatus(&status);
    return {version, status};
}

bool engineReady() { return versionAndStatus() == std::make_pair(kEngineVersion, kStatusReady); }

// A searched-device file that lists no hardware: the engine maps from it without searching.
void writeEmptySearchedDeviceFile() {
    std::FILE* file = std::fopen(searchedDeviceFilePath().c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs("[ORVANE]\nORVANE=GOOD\n", file);
    std::fclose(file);
}

TEST(SpindleProgram, StartsReadyAndClosesEveryWayLeavingStatus10000AndVersion0) {
    enum class Close { BobbinCloseAP, ClientCloseEngine, Terminate, Interrupt };
    struct Case { const char* name; std::vector<std::string> args; Close close; bool hideFirst = false; };
    const Case cases[] = {
        {"window, BOBN_CloseAP", {}, Close::BobbinCloseAP},
        {"window, SIGTERM", {}, Close::Terminate},
        {"minimised window, LoomCAN_CloseEngine", {"--minimized"}, Close::ClientCloseEngine},
        {"hidden window, BOBN_CloseAP", {}, Close::BobbinCloseAP, true},
        {"headless, SIGINT", {"--headless"}, Close::Interrupt},
        {"headless, LoomCAN_CloseEngine", {"--headless"}, Close::ClientCloseEngine},
    };
    const std::string errors = scratchDirectory() + "/spindle.err";
    writeEmptySearchedDeviceFile();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Spindle spindle(c.args, errors);
        ASSERT_GT(spindle.pid(), 0);
        ASSERT_TRUE(waitUntil(engineReady, std::chrono::seconds(20))) << readFile(errors);
        EXPECT_TRUE(engineWindowExists());
        if (c.hideFirst) {
            EXPECT_EQ(BOBN_ShowAP(1, 0), BOBN_OK);
        }
        switch (c.close) {
            case Close::BobbinCloseAP: EXPECT_EQ(BOBN_CloseAP(1), BOBN_OK); break;
            case Close::ClientCloseEngine: EXPECT_EQ(LoomCAN_CloseEngine(), BOBN_OK); break;
            case Close::Terminate: ::kill(spindle.pid(), SIGTERM); break;
            case Close::Interrupt: ::kill(spindle.pid(), SIGINT); break;
        }
        EXPECT_EQ(spindle.wait(), 0) << readFile(errors);
        EXPECT_EQ(versionAndStatus(), std::make_pair(0u, kStatusStopped));
        EXPECT_FALSE(engineWindowExists());
    }
}

TEST(SpindleProgram, ASecondEngineOnTheSameHubIsRefused) {
    const std::string firstErrors = scratchDirectory() + "/first.err";
    const std::string secondErrors = scratchDirectory() + "/second.err";
    writeEmptySearchedDeviceFile();
    Spindle first({}, firstErrors);
    ASSERT_TRUE(waitUntil(engineReady, std::chrono::seconds(20))) << readFile(firstErrors);

    const std::string hub = *platform::hubInstanceName();
    const std::string refused = "spindle: an engine is already running on hub \"" + hub + "\"";
    struct Case { const char* mode; int status; std::string says; };
    const Case cases[] = {
        {"", 0, refused + "; its window was asked to show\n"},
        {"--headless", 1, refused + "\n"},
        {"--minimized", 1, refused + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        Spindle second(*c.mode ? std::vector<std::string>{c.mode} : std::vector<std::string>{}, secondErrors);
        EXPECT_EQ(second.wait(), c.status);
        EXPECT_EQ(readFile(secondErrors), c.says);
        // The first one runs on.
        EXPECT_TRUE(engineReady());
        EXPECT_TRUE(engineWindowExists());
    }
    EXPECT_EQ(BOBN_CloseAP(1), BOBN_OK);
    EXPECT_EQ(first.wait(), 0) << readFile(firstErrors);
    EXPECT_EQ(versionAndStatus(), std::make_pair(0u, kStatusStopped));
}

// A second start for the window brings the running engine's window back (also from the
// tray or after a hide): the running engine here is the test, holding the endpoint.
TEST(SpindleProgram, ASecondStartForTheWindowAsksTheRunningOneToShow) {
    auto running = platform::ControlEndpoint::listen(*platform::runtimeDirectory(), "TForm_Main_Spindle");
    ASSERT_TRUE(running);
    const std::string errors = scratchDirectory() + "/show.err";
    Spindle second({}, errors);
    EXPECT_EQ(second.wait(), 0) << readFile(errors);
    std::optional<std::string> request;
    EXPECT_TRUE(waitUntil([&] { return (request = running->takeRequest()).has_value(); }, std::chrono::seconds(5)));
    EXPECT_EQ(request.value_or("(none)"), "show 5");
}

TEST(SpindleProgram, WithoutASearchedDeviceFileItSearchesThenPublishesAndRemembers) {
    // The window's completion timer and the headless one each bring the search to its end.
    for (const char* mode : {"", "--headless"}) {
        SCOPED_TRACE(mode);
        ::unlink(searchedDeviceFilePath().c_str());
        const std::string errors = scratchDirectory() + "/search.err";
        Spindle spindle(*mode ? std::vector<std::string>{mode} : std::vector<std::string>{}, errors);
        ASSERT_TRUE(waitUntil([] { return versionAndStatus() == std::make_pair(kEngineVersion, kStatusStarting); },
                              std::chrono::seconds(20)))
            << readFile(errors);
        ASSERT_TRUE(waitUntil(engineReady, std::chrono::seconds(30))) << readFile(errors);
        // The file is written just after the mapping is published (status 10002).
        HardwareList found;
        EXPECT_TRUE(waitUntil([&] { return LoadSearchedDevices(searchedDeviceFilePath(), found); },
                              std::chrono::seconds(5)));
        EXPECT_TRUE(found.gannet.empty() && found.plover.empty() && found.boards.empty());
        EXPECT_EQ(BOBN_CloseAP(1), BOBN_OK);
        EXPECT_EQ(spindle.wait(), 0) << readFile(errors);
    }
}

}  // namespace
}  // namespace loomcan::engine
