// The client-serving thread on a private bus of this test (a dbus-daemon started here and
// ended by its pid), with a real client: the exit prompt's No keeps it served, Yes tells it
// "Exiting Server" and cuts it off before the window goes.
#include "loomcan/opc/ui/com_thread.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "loomcan/opc/dbus/dbus_server.h"
#include "loomcan/opc/objects/server_globals.h"
#include "loomcan/opc/ui/main_window.h"
#include "loomcan/opc_client.h"
#include "test_support.h"
#include "window_test_support.h"

namespace loomcan::opc::ui {
namespace {

using namespace std::chrono_literals;
using loomcan::testing::waitUntil;

class RecordingShutdown final : public client::ShutdownSink {
public:
    com::HRESULT ShutdownRequest(const std::string& reason) override {
        std::lock_guard lock(m_lock);
        m_reasons.push_back(reason);
        return com::S_OK;
    }
    std::vector<std::string> get() {
        // The lock lets the request arrive on another thread than the test's; a copy is returned
        // so that nothing is read after it is released.
        std::lock_guard lock(m_lock);
        return m_reasons;
    }

private:
    std::mutex m_lock;
    std::vector<std::string> m_reasons;
};

class ComThreadTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::application();
        int fds[2];
        // The pipe brings back the daemon's address: its write end becomes descriptor 3 in the
        // child, the one named in --print-address.
        ASSERT_EQ(::pipe(fds), 0);
        m_bus = ::fork();
        if (m_bus == 0) {
            ::dup2(fds[1], 3);
            ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nosyslog", "--print-address=3", nullptr);
            ::_exit(127);
        }
        ::close(fds[1]);
        char buf[512] = {};
        std::size_t got = 0;
        // The address may arrive in pieces, so reading goes on to its newline. If the daemon
        // cannot start, the read returns 0 and the loop ends, since the parent has closed its own
        // write end.
        while (got < sizeof buf - 1 && std::memchr(buf, '\n', got) == nullptr) {
            const auto n = ::read(fds[0], buf + got, sizeof buf - 1 - got);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        ::close(fds[0]);
        std::string address(buf, got);
        while (!address.empty() && address.back() == '\n') address.pop_back();
        ASSERT_FALSE(address.empty());
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    }
    void TearDown() override {
        // Guards against a failed pipe or fork, because TearDown runs even then: kill() with -1
        // would signal every process the user may signal.
        if (m_bus > 0) {
            ::kill(m_bus, SIGTERM);
            ::waitpid(m_bus, nullptr, 0);
        }
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    static ComThread::ServerFactory factory() {
        // The connection is opened inside the lambda, hence on the served thread, where body()
        // catches the exception if there is no bus.
        return [] { return std::make_unique<dbus::DbusServer>(sdbus::createSessionBusConnection(), false); };
    }

    pid_t m_bus = -1;
};

TEST_F(ComThreadTest, ExitPromptAnswersDecideWhetherTheClientIsCutOff) {
    testing::CallLog log;
    testing::FakeEngine engine(log);
    document::CDoc doc;
    testing::addDevice(doc, "Port1", 1, {"In1"});
    ComThread com(factory());
    com.start();
    // serving() turns true just before run() is entered, which is why the first CreateInstance
    // below is repeated until it succeeds.
    ASSERT_TRUE(waitUntil([&] { return com.serving(); }, 10s));

    auto connection = client::Connection::open();
    ASSERT_TRUE(connection);
    std::unique_ptr<client::Server> server;
    ASSERT_TRUE(waitUntil([&] { return connection->CreateInstance(server) == com::S_OK; }, 10s));
    auto sink = std::make_shared<RecordingShutdown>();
    std::unique_ptr<client::ConnectionPoint> point;
    ASSERT_EQ(server->FindConnectionPoint(com::IID_IOPCShutdown, point), com::S_OK);
    std::uint32_t cookie = 0;
    ASSERT_EQ(point->Advise(connection->exportSink(sink), cookie), com::S_OK);
    // A count above zero is what makes closeEvent() ask about connected clients.
    EXPECT_GT(LiveObjectCount().load(), 0);

    QMessageBox::StandardButton answer = QMessageBox::No;
    int prompts = 0;
    WindowHooks hooks;
    // The hook captures answer by reference, so changing the variable later changes the reply to
    // the second prompt.
    hooks.messageBox = [&](QMessageBox::Icon, const QString&, const QString& text, QMessageBox::StandardButtons) {
        EXPECT_EQ(text, kClientsConnectedPrompt);
        ++prompts;
        return answer;
    };
    WindowOptions options;
    options.engine = &engine;
    // Zero skips the sleep in the window's constructor.
    options.engineWait = 0ms;
    options.splash = false;
    // Without this pointer a confirmed exit would leave the client thread running.
    options.com = &com;
    CMainFrame window(doc, hooks, options);
    window.show();

    window.trigger(kIdAppExit);
    EXPECT_EQ(prompts, 1);
    EXPECT_TRUE(window.isVisible());
    // After No the close event is ignored before com.stop() is reached, so the same client object
    // must still answer.
    client::ServerStatus status;
    EXPECT_EQ(server->GetStatus(status), com::S_OK);
    EXPECT_TRUE(sink->get().empty());

    answer = QMessageBox::Yes;
    window.trigger(kIdAppExit);
    EXPECT_EQ(prompts, 2);
    EXPECT_FALSE(window.isVisible());
    // closeEvent() calls com.stop() and waits for it before trigger() returns, so these checks
    // need no waiting of their own.
    EXPECT_FALSE(com.running());
    EXPECT_EQ(sink->get(), std::vector<std::string>{"Exiting Server"});
    EXPECT_EQ(server->GetStatus(status), client::RPC_E_DISCONNECTED);
    EXPECT_EQ(LiveObjectCount().load(), 0);
}

// A thread that cannot have the bus ends by itself; the program runs on.
TEST_F(ComThreadTest, NoBusLeavesTheProgramRunning) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    ComThread com(factory());
    com.start();
    // The factory throws on the thread, but body() still sets ended, so stop() succeeds whether
    // the failure came before or after the call.
    EXPECT_TRUE(com.stop());
    EXPECT_FALSE(com.running());
    EXPECT_FALSE(com.serving());
}

}  // namespace
}  // namespace loomcan::opc::ui
