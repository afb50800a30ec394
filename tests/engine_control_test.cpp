// Starting, showing, hiding and closing the engine through the hub, against a stub program
// that owns the engine's control endpoint.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "loomcan/loomcan.h"
#include "loomcan/platform/control_endpoint.h"
#include "loomcan/platform/paths.h"
#include "test_support.h"

namespace {

using namespace loomcan::testing;

// Drives the hub's engine calls and judges them from outside the stub, by two traces: the control
// endpoint that exists while a stub runs, and the log in which it notes its starts and requests.
// SetUp points the hub at the stub through environment variables, a test makes its calls, and
// TearDown closes what is left. Starting and closing finish some time after the call returns, so
// tests wait on the endpoint before they go on or read the log.
class EngineControl : public ::testing::Test {
protected:
    // Set again before each test because tests override these variables; a window name left by the
    // companion test would otherwise carry over to the next stub.
    void SetUp() override {
        m_log = scratchDirectory() + "/engine.log";
        ::setenv("LOOMCAN_ENGINE", (programDirectory() + "/stub_engine").c_str(), 1);
        ::setenv("STUB_ENGINE_LOG", m_log.c_str(), 1);
        ::unsetenv("STUB_ENGINE_WINDOW");
    }
    void TearDown() override {
        // Close whatever is still running; the stubs also end on their own after 60 s.
        BOBN_CloseAP(1);
        BOBN_CloseAP(13);
        // The next test uses the same window names, so an endpoint still present would look like
        // its own engine. The result is not checked: a timeout here fails nothing.
        waitUntil([&] { return !running("TForm_Main_Spindle") && !running("Wendrel_OPC"); });
    }
    static bool running(const char* window) {
        return loomcan::platform::endpointExists(
            *loomcan::platform::endpointPath(*loomcan::platform::runtimeDirectory(), window));
    }
    std::string log() const { return readFile(m_log); }
    static int count(const std::string& text, const std::string& what) {
        int n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }
    std::string m_log;
};

TEST_F(EngineControl, ActiveEngineStartsTheEngineOnceAndLeavesNoZombie) {
    ASSERT_EQ(LoomCAN_ActiveEngine(), BOBN_OK);
    // Makes the next two calls meet an engine that is already up, not one still starting.
    ASSERT_TRUE(waitUntil([] { return running("TForm_Main_Spindle"); }));
    ASSERT_EQ(LoomCAN_ActiveEngine(), BOBN_OK);
    ASSERT_EQ(LoomCAN_ActiveEngine(), BOBN_OK);
    EXPECT_EQ(count(log(), "start --minimized"), 1);
    // The detached engine is nobody's child here; its first process was reaped.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

TEST_F(EngineControl, ShowHideAndCloseReachTheEngine) {
    ASSERT_EQ(LoomCAN_ActiveEngine(), BOBN_OK);
    ASSERT_TRUE(waitUntil([] { return running("TForm_Main_Spindle"); }));
    EXPECT_EQ(LoomCAN_ShowEngine(), BOBN_OK);
    EXPECT_EQ(LoomCAN_HideEngine(), BOBN_OK);
    EXPECT_EQ(LoomCAN_CloseEngine(), BOBN_OK);
    ASSERT_TRUE(waitUntil([] { return !running("TForm_Main_Spindle"); }));
    // Matched as one string, so the order counts and no other log line may come between: show
    // sends 5, hide sends 0.
    EXPECT_NE(log().find("request show 5\nrequest show 0\nrequest close\n"), std::string::npos) << log();
}

TEST_F(EngineControl, ResetEngineClosesWaitsAndStartsAgain) {
    ASSERT_EQ(LoomCAN_ActiveEngine(), BOBN_OK);
    ASSERT_TRUE(waitUntil([] { return running("TForm_Main_Spindle"); }));
    EXPECT_EQ(LoomCAN_ResetEngine(), BOBN_OK);
    ASSERT_TRUE(waitUntil([] { return running("TForm_Main_Spindle"); }));
    // One start comes from ActiveEngine and one from the reset. The endpoint alone cannot tell the
    // new engine from the old one; these counts do.
    EXPECT_EQ(count(log(), "start --minimized"), 2);
    EXPECT_EQ(count(log(), "request close"), 1);
}

TEST_F(EngineControl, WithoutAnEngineCallsDoNothing) {
    ::setenv("LOOMCAN_ENGINE", (scratchDirectory() + "/no-such-program").c_str(), 1);
    EXPECT_EQ(LoomCAN_CloseEngine(), BOBN_OK);
    EXPECT_EQ(LoomCAN_ShowEngine(), BOBN_OK);
    EXPECT_EQ(LoomCAN_ActiveEngine(), BOBN_OK);  // nothing to start; not reported
    EXPECT_FALSE(running("TForm_Main_Spindle"));
}

TEST_F(EngineControl, ApplicationIds) {
    // The id goes to all three calls, which must return the same result; starts tells whether an
    // engine must be up afterwards. For example 257 is 0x101, low byte 1, the engine, while 0x104
    // has low byte 4, which is undefined.
    struct Case { uint32_t id; uint32_t result; bool starts; };
    const Case cases[] = {
        {2, BOBN_OK, false}, {3, BOBN_OK, false}, {11, BOBN_OK, false}, {12, BOBN_OK, false},
        {4, BOBN_APID_UNDEFINED, false}, {0, BOBN_APID_UNDEFINED, false}, {14, BOBN_APID_UNDEFINED, false},
        {0x104, BOBN_APID_UNDEFINED, false}, {257, BOBN_OK, true},  // only the low byte counts
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // The unary plus turns each lambda into a plain function pointer, giving the list a single
        // element type. Wake comes after close, so an engine it starts is still up at the check
        // below.
        for (auto call : {+[](uint32_t id) { return BOBN_CloseAP(id); }, +[](uint32_t id) { return BOBN_ShowAP(id, 5); },
                          +[](uint32_t id) { return BOBN_WakeUpAP(id); }}) {
            ::testing::internal::CaptureStderr();
            EXPECT_EQ(call(c.id), c.result);
            const std::string err = ::testing::internal::GetCapturedStderr();
            if (c.result == BOBN_APID_UNDEFINED)
                EXPECT_EQ(err, "bobbin: APID " + std::to_string(c.id & 0xFF) + " not defined!!\n");
            else
                EXPECT_EQ(err, "");
        }
        // A case that starts nothing uses up its whole 50 ms, so that wait is kept short; a
        // starting one gets up to 5 s.
        EXPECT_EQ(waitUntil([] { return running("TForm_Main_Spindle"); }, std::chrono::milliseconds(c.starts ? 5000 : 50)),
                  c.starts);
        BOBN_CloseAP(1);
        waitUntil([] { return !running("TForm_Main_Spindle"); });
    }
}

TEST_F(EngineControl, CompanionProgramIsStartedAndClosedById13) {
    ::setenv("LOOMCAN_COMPANION", (programDirectory() + "/stub_engine").c_str(), 1);
    ::setenv("STUB_ENGINE_WINDOW", "Wendrel_OPC", 1);
    ASSERT_EQ(BOBN_WakeUpAP(13), BOBN_OK);
    ASSERT_TRUE(waitUntil([] { return running("Wendrel_OPC"); }));
    EXPECT_EQ(BOBN_ShowAP(13, 5), BOBN_OK);  // shows only the engine
    EXPECT_EQ(BOBN_CloseAP(13), BOBN_OK);
    ASSERT_TRUE(waitUntil([] { return !running("Wendrel_OPC"); }));
    // ShowAP(13, 5) returned BOBN_OK, yet no show request reached the companion.
    EXPECT_EQ(count(log(), "request show"), 0);
    EXPECT_FALSE(running("TForm_Main_Spindle"));
}

TEST(ControlEndpoint, SecondInstanceIsRefusedAndAStaleSocketReplaced) {
    using loomcan::platform::ControlEndpoint;
    const std::string dir = *loomcan::platform::runtimeDirectory();
    {
        auto first = ControlEndpoint::listen(dir, "Probe");
        ASSERT_TRUE(first.ok()) << first.error().text();
        // The first endpoint is still alive in this block; the check after it shows that the
        // refused attempt left it in place.
        auto second = ControlEndpoint::listen(dir, "Probe");
        EXPECT_FALSE(second.ok());
        EXPECT_TRUE(loomcan::platform::endpointExists(first->path()));
    }
    // A socket file left behind by a dead instance does not stop the next one.
    const std::string stale = dir + "/Probe.sock";
    ASSERT_EQ(runInChild([&] {
                  auto ep = ControlEndpoint::listen(dir, "Probe");
                  ::_exit(ep.ok() ? 0 : 1);  // no destructor: the socket file stays
                  return 0;
              }),
              0);
    EXPECT_EQ(::access(stale.c_str(), F_OK), 0);
    auto again = ControlEndpoint::listen(dir, "Probe");
    ASSERT_TRUE(again.ok()) << again.error().text();
    EXPECT_TRUE(loomcan::platform::endpointExists(again->path()));
    // A Unix socket path must fit in sun_path, 108 bytes on Linux, and the 120 added characters
    // alone exceed that.
    EXPECT_FALSE(loomcan::platform::endpointPath(dir + "/" + std::string(120, 'x'), "Probe").ok());
}

}  // namespace
