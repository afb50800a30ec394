// Bad clients beside good ones, against the real vestrel-rudido on a private bus: a client
// whose sinks never answer, one that calls back into the server from inside a callback, one
// that advises a path with nothing behind it, and the program's shutdown with clients that
// never answer. The good client's latencies are measured and printed; the bounds asserted
// are generous (a busy two-core machine), the goals are in the messages.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <sdbus-c++/sdbus-c++.h>

#include "bus_support.h"
#include "test_configuration.h"
#include "loomcan/opc/dbus/wire.h"
#include "loomcan/opc/document/doc.h"
#include "loomcan/opc/tagdb/doc.h"
#include "loomcan/opc/tagdb/ranges.h"
#include "loomcan/opc_client.h"
#include "test_support.h"

namespace loomcan::opc::client {
namespace {

using namespace com;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using loomcan::testing::waitUntil;
using dbus::hrBits;
using dbus::interfaceName;
using dbus::WireVariant;
using U32s = std::vector<std::uint32_t>;

// The raw calls carry interface ids as text, so they are formatted once here. AddGroup and
// GetGroupByName take the first; FindConnectionPoint takes one of the other two to pick a group's
// data callback point or the server's shutdown point.
const std::string kGroupIid = formatGuid(IID_IOPCGroupStateMgt);
const std::string kCallbackIid = formatGuid(IID_IOPCDataCallback);
const std::string kShutdownIid = formatGuid(IID_IOPCShutdown);

// Measured on the steady clock, so a change of the system time during a test does not bend a
// latency. The result keeps fractions: 1500 microseconds give 1.5.
double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// A client written on sdbus-c++ alone, as any D-Bus client could be: its connection's event
// loop runs on a thread of its own (answering the server's calls, Introspect among them);
// its own calls wait for their replies without holding that loop.
class RawClient {
public:
    // The loop thread must be running before call() is used, because replies and incoming sink
    // calls alike are delivered on it.
    RawClient() : m_conn(sdbus::createSessionBusConnection()) { m_conn->enterEventLoopAsync(); }
    // The sink objects are registered on the connection, so they go while it still exists; after
    // that the loop thread is ended.
    ~RawClient() {
        m_objects.clear();
        m_conn->leaveEventLoop();
    }
    sdbus::IConnection& connection() { return *m_conn; }
    std::string name() const { return m_conn->getUniqueName(); }

    // One call and its results (after the result code); the code, or 0xFFFFFFFF on a D-Bus error.
    template <class... Out, class... In>
    std::uint32_t call(const std::string& path, const char* iface, const char* method, std::tuple<Out&...> out,
                       const In&... in) {
        // The proxy is made on this client's own connection, so the server sees the call under the
        // same bus name as the client's other calls and counts it as the same client.
        auto proxy = sdbus::createProxy(*m_conn, dbus::kBusName, path);
        // Shared between the waiting caller and the reply handler. The handler holds its own
        // reference, so a reply that comes after call() has given up writes into live memory and
        // not into a stack frame that is gone.
        struct State {
            std::promise<std::uint32_t> done;
            std::tuple<std::decay_t<Out>...> values;
            std::string error;
        };
        auto state = std::make_shared<State>();
        auto result = state->done.get_future();
        m_lastError.clear();
        // Sent asynchronously: the loop thread receives the reply and fulfils the promise, while
        // the calling thread waits on the future. So call() must not be used from inside a sink
        // handler, which runs on that same loop thread and would wait for a reply it has to
        // deliver itself. The reentrancy test uses blocking calls of its own for that reason.
        proxy->callMethodAsync(method)
            .onInterface(interfaceName(iface))
            .withTimeout(20s)
            .withArguments(in...)
            .uponReplyInvoke([state](const sdbus::Error* error, std::uint32_t hr, std::decay_t<Out>... values) {
                // The values are stored before set_value, which hands them over to the waiting
                // thread. On a D-Bus error they stay value-initialised: zeros, empty strings and
                // empty vectors.
                if (!error) state->values = std::make_tuple(std::move(values)...);
                if (error) state->error = error->getName();
                state->done.set_value(error ? 0xFFFFFFFFu : hr);
            });
        // The wait is longer than the 20 s time-out of the call, so a server that does not answer
        // shows up as a D-Bus error, 0xFFFFFFFF. The code 0xFFFFFFFE means that not even the
        // time-out was delivered; the outputs then keep the values they had.
        if (result.wait_for(25s) != std::future_status::ready) return 0xFFFFFFFEu;
        const std::uint32_t hr = result.get();
        // The outputs are overwritten whatever the result code says. After a D-Bus error a caller
        // finds empty values in them and not those of an earlier call.
        out = state->values;
        m_lastError = state->error;
        return hr;
    }
    // The D-Bus error name of the last call that got one (empty otherwise).
    const std::string& lastError() const { return m_lastError; }

    // A sink object at `path`; `onCall` runs on the loop thread for each data change and read
    // completion, gets the group handle and the pending reply, and answers it or keeps it.
    using DataHandler = std::function<void(std::uint32_t group, sdbus::Result<std::uint32_t>&& reply)>;
    // Must be called before the path is advised: the server refuses with CONNECT_E_CANNOTCONNECT a
    // path that has no object with the right interface behind it.
    void exportDataSink(const std::string& path, DataHandler onCall) {
        auto o = sdbus::createObject(*m_conn, path);
        const std::string i = interfaceName("IOPCDataCallback");
        // One handler serves both OnDataChange and OnReadComplete. Each registration copies the
        // lambda, and the shared pointer keeps the copies on the same handler and the same
        // captured state.
        auto handler = std::make_shared<DataHandler>(std::move(onCall));
        // A first parameter of type Result makes the method asynchronous for sdbus-c++: nothing is
        // sent back until returnResults is called, at once or much later. The remaining parameter
        // types fix the D-Bus signature the server must match, so none can be left out although
        // the group handle alone is used.
        const auto values = [handler](sdbus::Result<std::uint32_t>&& r, std::uint32_t, std::uint32_t group,
                                      std::uint32_t, std::uint32_t, const U32s&, const std::vector<WireVariant>&,
                                      const std::vector<std::uint16_t>&, const std::vector<std::uint64_t>&,
                                      const U32s&) { (*handler)(group, std::move(r)); };
        o->registerMethod("OnDataChange").onInterface(i).implementedAs(values);
        o->registerMethod("OnReadComplete").onInterface(i).implementedAs(values);
        // Write and cancel completions are answered at once with 0, so a test that stalls its sink
        // stalls data changes and read completions and nothing else.
        o->registerMethod("OnWriteComplete").onInterface(i).implementedAs(
            [](std::uint32_t, std::uint32_t, std::uint32_t, const U32s&, const U32s&) { return std::uint32_t{0}; });
        o->registerMethod("OnCancelComplete").onInterface(i).implementedAs(
            [](std::uint32_t, std::uint32_t) { return std::uint32_t{0}; });
        o->finishRegistration();
        // The object stays registered as long as this pointer lives; dropping it would take the
        // sink off the bus.
        m_objects.push_back(std::move(o));
    }
    using ShutdownHandler = std::function<void(const std::string&, sdbus::Result<std::uint32_t>&& reply)>;
    // The same scheme as the data sink, for the server's notice that it is about to exit. The
    // handler runs on the loop thread and may keep the reply to play a client that does not
    // answer.
    void exportShutdownSink(const std::string& path, ShutdownHandler onCall) {
        auto o = sdbus::createObject(*m_conn, path);
        o->registerMethod("ShutdownRequest")
            .onInterface(interfaceName("IOPCShutdown"))
            .implementedAs([onCall](sdbus::Result<std::uint32_t>&& r, const std::string& reason) {
                onCall(reason, std::move(r));
            });
        o->finishRegistration();
        m_objects.push_back(std::move(o));
    }

    // Server object, group with `items` items of `itemId` (active, rate `rate`), its point,
    // and `sinkPath` advised on it. The group's path and handle, the point's path.
    struct Group {
        // The point stays empty for a group added without a sink, so Unadvise and the release of
        // the point make sense only where addGroup was given a sink path.
        std::string path, point;
        std::uint32_t handle = 0;
        std::uint32_t cookie = 0;
        U32s items;
    };
    // EXPECT and not ASSERT, since ASSERT needs a function that returns void. On failure the path
    // returned is empty, and the calls made with it fail in turn.
    std::string createServer() {
        sdbus::ObjectPath p;
        EXPECT_EQ(call(dbus::kClassPath, "IClassFactory", "CreateInstance", std::tie(p)), 0u);
        return p;
    }
    // Three steps in a fixed order: make the group, advise the sink, add the items. With the sink
    // advised before there are items, the group's first report of them has somewhere to go.
    Group addGroup(const std::string& server, const std::string& name, std::uint32_t rate, const std::string& itemId,
                   std::size_t items, const std::string& sinkPath) {
        Group g;
        sdbus::ObjectPath path;
        std::uint32_t revised = 0;
        // The group is active from the start, and each group of this client gets a new client
        // handle, 1, 2, 3 and so on. The two empty vectors are the optional time bias and
        // deadband, left out.
        EXPECT_EQ(call(server, "IOPCServer", "AddGroup", std::tie(g.handle, revised, path), name, true, rate,
                       ++m_nextClientGroup, std::vector<std::int32_t>{}, std::vector<double>{}, std::uint32_t{1033},
                       kGroupIid),
                  0u);
        g.path = path;
        if (!sinkPath.empty()) {
            sdbus::ObjectPath point;
            EXPECT_EQ(call(g.path, "IConnectionPointContainer", "FindConnectionPoint", std::tie(point), kCallbackIid),
                      0u);
            g.point = point;
            EXPECT_EQ(call(g.point, "IConnectionPoint", "Advise", std::tie(g.cookie), sdbus::ObjectPath(sinkPath)),
                      0u);
        }
        std::vector<dbus::WireItemDef> defs;
        // Client handles count from 1, so three items get 1, 2 and 3 although all of them name the
        // same item id. The server handles needed for later calls come back in the results.
        for (std::size_t k = 0; k < items; ++k)
            defs.push_back(dbus::WireItemDef{"", itemId, true, static_cast<std::uint32_t>(k + 1), {}, 0, 0});
        std::vector<dbus::WireItemResult> results;
        U32s errors;
        // Also sent for zero items, and success is expected then too; the group simply ends up
        // with an empty item list.
        EXPECT_EQ(call(g.path, "IOPCItemMgt", "AddItems", std::tie(results, errors), defs), 0u);
        for (const auto& r : results) g.items.push_back(r.get<0>());
        return g;
    }

private:
    std::unique_ptr<sdbus::IConnection> m_conn;
    std::vector<std::unique_ptr<sdbus::IObject>> m_objects;
    std::uint32_t m_nextClientGroup = 0;  // each group's client handle
    std::string m_lastError;
};

// Gives each test a private session bus, a configuration with the ports "In" and "Out" and, once
// startServer is called, the real server program as a child process. The test's `good` connection
// stands for the well-behaved client. A test body calls startServer itself, because some need
// other arguments or an environment of their own.
class BadClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = loomcan::testing::scratchDirectory();
        // Must come before anything that opens a connection: it puts the private bus's address
        // into this process's environment, where the clients here and the child processes look for
        // it. If it fails, the test body is skipped.
        ASSERT_FALSE(startSessionBusIn(m_dir, m_busPid).empty());
        m_tdb = writeConfiguration(m_dir, {{"In", tagdb::kRangeCanIn}, {"Out", tagdb::kRangeCanOut}});
    }
    // The program with the test's configuration, or (`withFile` false) with no arguments.
    void startServer(bool withFile = true, std::map<std::string, std::string> env = {}) {
        std::vector<std::string> args;
        if (withFile) args = {"--headless", m_tdb};
        loomcan::testing::ProgramStart how;
        how.endWithTest = true;
        how.env = std::move(env);
        m_serverPid =
            loomcan::testing::startProgram(loomcan::testing::programDirectory() + "/vestrel-rudido", args, how);
        good = Connection::open();
        ASSERT_TRUE(good);
        std::unique_ptr<Server> probe;
        // The program needs a moment to claim its bus name, so creating an object is retried for
        // up to 10 s. Once it succeeds the server takes calls, and the object made for this check
        // is released at once so that the tests start without it.
        ASSERT_TRUE(waitUntil([&] { return good->CreateInstance(probe) == S_OK; }, 10s));
        probe->Release();
    }
    void TearDown() override {
        good.reset();
        // The pid is -1 when no server was started or a test has already reaped it. The check
        // matters, because kill with -1 would signal each process this user may signal.
        if (m_serverPid > 0) {
            ::kill(m_serverPid, SIGTERM);
            loomcan::testing::waitChild(m_serverPid, 15s);
        }
        // The bus goes last, so the server can still use it while it shuts down.
        stopBus(m_busPid);
    }

    // Calls GetStatus from a good client of its own until stopped; the longest wait (ms).
    class StatusProbe {
    public:
        // The connection is the probe's own, so its latency is that of an independent client and
        // not of calls queued behind the test's other traffic. The server object is created here,
        // before the thread that uses it starts.
        explicit StatusProbe(std::shared_ptr<Connection> c) : m_conn(std::move(c)) {
            EXPECT_EQ(m_conn->CreateInstance(m_server), S_OK);
            m_thread = std::thread([this] {
                while (!m_stop.load()) {
                    ServerStatus status;
                    const auto t0 = Clock::now();
                    const HRESULT hr = m_server->GetStatus(status);
                    const double ms = msSince(t0);
                    // Taken after GetStatus has returned, so the time spent waiting for the server
                    // is not spent under the lock. Failed calls count towards the longest wait as
                    // well.
                    std::lock_guard lock(m_lock);
                    if (hr != S_OK) ++m_failures;
                    m_worst = std::max(m_worst, ms);
                    ++m_calls;
                    std::this_thread::sleep_for(5ms);
                }
            });
        }
        ~StatusProbe() { stop(); }
        // The thread is joined before the server object is released, because it calls GetStatus on
        // that object until it sees the flag. A second call does nothing: the thread is no longer
        // joinable and the pointer is null. That lets the destructor run after an explicit stop.
        void stop() {
            m_stop.store(true);
            if (m_thread.joinable()) m_thread.join();
            if (m_server) m_server->Release();
            m_server.reset();
        }
        double worst() {
            std::lock_guard lock(m_lock);
            return m_worst;
        }
        int calls() {
            std::lock_guard lock(m_lock);
            return m_calls;
        }
        int failures() {
            std::lock_guard lock(m_lock);
            return m_failures;
        }

    private:
        std::shared_ptr<Connection> m_conn;
        std::unique_ptr<Server> m_server;
        std::thread m_thread;
        std::atomic<bool> m_stop{false};
        std::mutex m_lock;
        double m_worst = 0;
        int m_calls = 0, m_failures = 0;
    };

    // For tests that start the server a second time. The good connection is dropped as well, since
    // startServer opens a new one, and the pid is reset so that TearDown does not signal a process
    // that has been reaped.
    void stopServer() {
        good.reset();
        ::kill(m_serverPid, SIGTERM);
        loomcan::testing::waitChild(m_serverPid, 15s);
        m_serverPid = -1;
    }

    std::string m_dir, m_tdb;
    pid_t m_busPid = -1;
    pid_t m_serverPid = -1;
    std::shared_ptr<Connection> good;
};

// Counts data changes per group handle with their arrival times.
struct Arrivals {
    std::mutex lock;
    std::map<std::uint32_t, std::vector<Clock::time_point>> byGroup;
    // Runs on a client's loop thread while the test's thread looks at the map, so readers take the
    // same lock. The first report of a group creates its entry; byGroup.size() is therefore the
    // number of groups heard from so far.
    void add(std::uint32_t group) {
        std::lock_guard l(lock);
        byGroup[group].push_back(Clock::now());
    }
};

// Ten groups report to a sink that keeps each reply, so each group has a call outstanding until
// the server's 5 s time-out. The test checks that the groups do not wait for one another, that a
// second client is not slowed down, and that each group gets a new call about once per time-out.
TEST_F(BadClientTest, AClientThatNeverAnswersItsSinkDelaysNobodyElseAndItsGroupsByOneTimeOutAtMost) {
    startServer();
    RawClient stalled;
    Arrivals arrivals;
    std::mutex keptLock;
    std::vector<sdbus::Result<std::uint32_t>> kept;  // never answered
    // Keeping the Result is what stalls the server: no reply goes out while it sits in the vector.
    // The handler itself returns at once, so the client's loop goes on receiving calls for its
    // other groups.
    stalled.exportDataSink("/stalled/sink", [&](std::uint32_t group, sdbus::Result<std::uint32_t>&& r) {
        arrivals.add(group);
        std::lock_guard l(keptLock);
        kept.push_back(std::move(r));
    });
    const std::string server = stalled.createServer();
    constexpr int kGroups = 10;
    const auto t0 = Clock::now();
    for (int g = 0; g < kGroups; ++g)
        stalled.addGroup(server, "g" + std::to_string(g), 50, "Port1.Out", 1, "/stalled/sink");
    const double setUp = msSince(t0);
    // Every group's first report goes out at once, not one time-out after another.
    const bool all = waitUntil([&] {
        // The limit of 4 s is below one 5 s time-out. If the groups were served in turn, the
        // second could not be reached before the first had timed out, and the count would stay at
        // 1.
        std::lock_guard l(arrivals.lock);
        return arrivals.byGroup.size() == kGroups;
    }, 4s);
    std::size_t reached = 0;
    {
        std::lock_guard l(arrivals.lock);
        reached = arrivals.byGroup.size();
    }
    ASSERT_TRUE(all) << "the groups of a stalled client were served one after another: " << reached
                     << " first reports; set-up took " << setUp << " ms";
    // Counted from before the groups were added, so the printed figure contains their set-up too.
    const double firstSpread = msSince(t0);

    // A good client beside it: its status calls and its own group's reports, while the
    // value the stalled client's groups watch changes every 200 ms for 12 s.
    StatusProbe probe(Connection::open());
    std::unique_ptr<Server> s;
    ASSERT_EQ(good->CreateInstance(s), S_OK);
    OPCHANDLE h = 0;
    DWORD revised = 0;
    std::unique_ptr<Group> writer;
    ASSERT_EQ(s->AddGroup("writer", true, 50, 1, nullptr, nullptr, 1033, h, revised, IID_IOPCGroupStateMgt, writer),
              S_OK);
    std::vector<ItemResult> results;
    std::vector<HRESULT> errors;
    ASSERT_EQ(writer->AddItems({{"", "Port1.Out", true, 1, {}, VT_EMPTY}}, results, errors), S_OK);
    const auto start = Clock::now();
    int n = 0;
    double worstWrite = 0;
    while (Clock::now() - start < 12s) {
        const auto w0 = Clock::now();
        // The texts alternate between "t123201" and "t123301", so each write differs from the one
        // before and gives the stalled client's groups a real change to report.
        EXPECT_EQ(writer->Write({results[0].hServer}, {Variant::text("t123" + std::to_string(2 + n++ % 2) + "01")},
                                errors),
                  S_OK);
        worstWrite = std::max(worstWrite, msSince(w0));
        std::this_thread::sleep_for(200ms);
    }
    // Stopped before the figures are read, so the printed and the asserted values come from the
    // same finished run.
    probe.stop();
    std::printf("stalled client, %d groups: all first reports within %.0f ms; good client: worst GetStatus %.1f ms "
                "(goal < 50), worst Write %.1f ms over %d status calls\n",
                kGroups, firstSpread, probe.worst(), worstWrite, probe.calls());
    EXPECT_EQ(probe.failures(), 0);
    EXPECT_LT(probe.worst(), 1000.0) << "goal: < 50 ms";
    EXPECT_LT(worstWrite, 1000.0);
    // Each group: a new report one time-out (5 s) after the last at the latest.
    std::lock_guard l(arrivals.lock);
    for (const auto& [group, times] : arrivals.byGroup) {
        SCOPED_TRACE("group " + std::to_string(group));
        ASSERT_GE(times.size(), 2u);
        // Writing goes on for 12 s with a 5 s time-out, so calls at about 0, 5 and 10 s are
        // expected: three, with room for a slow machine up to five.
        EXPECT_LE(times.size(), 5u) << "more than one call outstanding per group and sink";
        for (std::size_t i = 1; i < times.size(); ++i) {
            const double gap = std::chrono::duration<double>(times[i] - times[i - 1]).count();
            // Two calls closer than about one time-out would mean that the second did not wait for
            // the first. The 4 s bound leaves a second for uneven arrival.
            EXPECT_GT(gap, 4.0) << "a call went out while one was outstanding";
            EXPECT_LT(gap, 8.0) << "goal: one 5 s time-out";
        }
    }
    writer->Release();
    s->Release();
}

// The sink makes a blocking call to the server while its own OnDataChange is still unanswered. The
// server must serve that call without waiting for the callback's reply, or each side would wait
// for the other until a time-out. A second client's status calls are timed meanwhile.
TEST_F(BadClientTest, ASinkThatCallsTheServerFromInsideItsCallbackIsServedAtOnce) {
    startServer();
    StatusProbe probe(Connection::open());
    struct Case {
        const char* what;
        std::function<std::uint32_t(RawClient&, const RawClient::Group&, const std::string& server)> call;
    };
    // Each runs on the client's event-loop thread inside OnDataChange, as a plain blocking call.
    const auto syncCall = [](RawClient& c, const std::string& path, const char* iface, const char* method,
                             auto... args) {
        // A blocking call on the client's own connection. It holds the loop thread until the reply
        // comes, so the client answers nothing else in that time, as with a simple single-threaded
        // client.
        auto proxy = sdbus::createProxy(c.connection(), dbus::kBusName, path);
        // Stays at this value if the call ends in a D-Bus error, so the check for 0 fails and the
        // printed line shows it.
        std::uint32_t hr = 0xFFFFFFFF;
        try {
            auto m = proxy->createMethodCall(interfaceName(iface), method);
            (m << ... << args);
            // This overload takes microseconds: 20'000'000 are 20 s, the same limit as in
            // RawClient::call. The result code comes first in the reply, and the rest is not read.
            auto reply = proxy->callMethod(m, 20'000'000);
            reply >> hr;
        } catch (const sdbus::Error&) {
        }
        return hr;
    };
    const Case cases[] = {
        {"Unadvise",
         [&](RawClient& c, const RawClient::Group& g, const std::string&) {
             return syncCall(c, g.point, "IConnectionPoint", "Unadvise", g.cookie);
         }},
        {"RemoveGroup",
         [&](RawClient& c, const RawClient::Group& g, const std::string& server) {
             return syncCall(c, server, "IOPCServer", "RemoveGroup", g.handle, true);
         }},
        {"Read",
         [&](RawClient& c, const RawClient::Group& g, const std::string&) {
             return syncCall(c, g.path, "IOPCSyncIO", "Read", std::uint32_t{OPC_DS_DEVICE}, g.items);
         }},
        {"Write",
         [&](RawClient& c, const RawClient::Group& g, const std::string&) {
             return syncCall(c, g.path, "IOPCSyncIO", "Write", g.items,
                             std::vector<WireVariant>{dbus::toWire(Variant::text("t1232AB02"))});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RawClient reentrant;
        const std::string server = reentrant.createServer();
        std::promise<std::pair<std::uint32_t, double>> done;
        std::atomic<bool> first{true};
        RawClient::Group group;
        std::mutex groupLock;
        reentrant.exportDataSink("/reentrant/sink", [&](std::uint32_t, sdbus::Result<std::uint32_t>&& r) {
            // exchange returns true for the first report alone. Later ones are just answered; a
            // second set_value on the same promise would throw.
            if (first.exchange(false)) {
                RawClient::Group g;
                {
                    std::lock_guard l(groupLock);
                    g = group;
                }
                const auto t0 = Clock::now();
                const std::uint32_t hr = c.call(reentrant, g, server);
                done.set_value({hr, msSince(t0)});
            }
            // Answered after the nested call has finished, so the server had this callback
            // outstanding all the time it served the call. Answering first would take away what
            // the test is about.
            r.returnResults(0u);
        });
        {
            // The group's path and cookie must be known before its first report is handled.
            std::lock_guard l(groupLock);
            // The group is made without items; its one item is added separately below, so that its
            // server handle can be stored in the group for the Read and Write cases.
            group = reentrant.addGroup(server, "g", 50, "Port1.Out", 0, "/reentrant/sink");
        }
        std::vector<dbus::WireItemDef> defs{dbus::WireItemDef{"", "Port1.Out", true, 1u, {}, 0, 0}};
        std::vector<dbus::WireItemResult> results;
        U32s errors;
        {
            std::lock_guard l(groupLock);
            ASSERT_EQ(reentrant.call(group.path, "IOPCItemMgt", "AddItems", std::tie(results, errors), defs), 0u);
            group.items = {results.at(0).get<0>()};
        }
        auto f = done.get_future();
        // Longer than the 20 s limit of the nested call, so a call that hangs is still reported
        // with its code and duration instead of ending the test here.
        ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
        const auto [hr, ms] = f.get();
        std::printf("%s from inside OnDataChange: 0x%08X in %.1f ms (goal < 100 ms)\n", c.what, hr, ms);
        EXPECT_EQ(hr, 0u);
        EXPECT_LT(ms, 1000.0) << "goal: < 100 ms";
    }
    probe.stop();
    std::printf("meanwhile another client's GetStatus: worst %.1f ms over %d calls (goal < 50 ms)\n", probe.worst(),
                probe.calls());
    EXPECT_EQ(probe.failures(), 0);
    EXPECT_LT(probe.worst(), 1000.0) << "goal: < 50 ms";
}

// Each cycle makes a group, starts an asynchronous read whose completion the sink does not answer,
// and takes everything down again. What the server keeps for a cycle must go with it, although its
// callbacks are still unanswered at that moment.
TEST_F(BadClientTest, TwoThousandCyclesBesideAStalledSinkKeepThreadsAndMemoryBounded) {
    startServer();
    RawClient client;
    std::mutex keptLock;
    std::vector<sdbus::Result<std::uint32_t>> kept;
    client.exportDataSink("/slow/sink", [&](std::uint32_t, sdbus::Result<std::uint32_t>&& r) {
        std::lock_guard l(keptLock);
        kept.push_back(std::move(r));
    });
    const std::string server = client.createServer();
    constexpr int kCycles = 2000;
    long worstThreads = 0, rssAt1000 = 0, rssAtEnd = 0;
    const auto t0 = Clock::now();
    for (int cycle = 1; cycle <= kCycles; ++cycle) {
        auto g = client.addGroup(server, "", 10, "Port1.In", 1, "/slow/sink");
        std::uint32_t cancelId = 0;
        U32s errors;
        client.call(g.path, "IOPCAsyncIO2", "Read", std::tie(cancelId, errors), g.items, std::uint32_t(cycle));
        // Removed without force. The releases that follow give up the client's own references to
        // the point and the group, so nothing on the client's side holds them when the next cycle
        // starts.
        client.call(server, "IOPCServer", "RemoveGroup", std::tie(), g.handle, false);
        client.call(g.point, "IUnknown", "Release", std::tie());
        client.call(g.path, "IUnknown", "Release", std::tie());
        if (cycle % 1000 == 0) {
            // The client answers what waited (the server gave up on those long ago).
            std::lock_guard l(keptLock);
            for (auto& r : kept) r.returnResults(0u);
            kept.clear();
        }
        // Sampled 40 times over the run for the highest thread count. Memory is compared between
        // cycles 1000 and 2000, so what the server allocates once while warming up is already in
        // the first figure.
        if (cycle % 50 == 0) {
            const auto [threads, rss] = threadsAndRss(m_serverPid);
            worstThreads = std::max(worstThreads, threads);
            if (cycle == 1000) rssAt1000 = rss;
            if (cycle == kCycles) rssAtEnd = rss;
        }
    }
    std::printf("%d cycles in %.1f s: server threads at most %ld, RSS %ld kB at cycle 1000, %ld kB at %d\n", kCycles,
                msSince(t0) / 1000, worstThreads, rssAt1000, rssAtEnd, kCycles);
    // One live group at a time (2 threads), the bus loop, the client's dispatch thread and a
    // fixed few of the program's own.
    EXPECT_LE(worstThreads, 2 + 10);
    // Ten percent of growth is allowed for a thousand cycles: 40000 kB at cycle 1000 would have to
    // stay below 44000 kB at the end.
    EXPECT_LT(static_cast<double>(rssAtEnd), rssAt1000 * 1.10) << "memory grew with the cycles";
}

// The server has to look behind a path when it is advised. Three refusals through Advise and one
// through DAdvise are followed by a working sink on the same point, which must still get its
// report.
TEST_F(BadClientTest, AdviseOfAPathWithNothingBehindItIsRefusedAndSilencesNoOtherSink) {
    startServer();
    std::unique_ptr<Server> s;
    ASSERT_EQ(good->CreateInstance(s), S_OK);
    OPCHANDLE h = 0;
    DWORD revised = 0;
    std::unique_ptr<Group> g;
    ASSERT_EQ(s->AddGroup("g", true, 20, 1, nullptr, nullptr, 1033, h, revised, IID_IOPCGroupStateMgt, g), S_OK);
    std::unique_ptr<ConnectionPoint> point, shutdownPoint;
    ASSERT_EQ(g->FindConnectionPoint(IID_IOPCDataCallback, point), S_OK);
    ASSERT_EQ(s->FindConnectionPoint(IID_IOPCShutdown, shutdownPoint), S_OK);
    struct Sink final : DataCallbackSink {
        std::atomic<int> calls{0};
        HRESULT OnDataChange(DWORD, OPCHANDLE, HRESULT, HRESULT, const std::vector<OPCHANDLE>&,
                             const std::vector<Variant>&, const std::vector<std::uint16_t>&,
                             const std::vector<FILETIME>&, const std::vector<HRESULT>&) override {
            ++calls;
            return S_OK;
        }
    };
    // Exported as a real object that has the shutdown interface but not the data callback one. It
    // shows that an existing object is not enough; the interface has to be there as well.
    struct Quiet final : ShutdownSink {
        HRESULT ShutdownRequest(const std::string&) override { return S_OK; }
    };
    const std::string shutdownSink = good->exportSink(std::make_shared<Quiet>());
    DWORD cookie = 0;
    // The table borrows its connection points, so they are released after the loop has used them.
    const struct {
        const char* what;
        ConnectionPoint* point;
        std::string path;
    } refused[] = {
        {"no object at the path", point.get(), "/no/such/sink"},
        {"an object without the interface", point.get(), shutdownSink},
        {"a shutdown point and a path with nothing", shutdownPoint.get(), "/no/such/sink"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.point->Advise(c.path, cookie), CONNECT_E_CANNOTCONNECT);
    }
    FormatEtc format;
    format.cfFormat = static_cast<std::uint16_t>(good->RegisterClipboardFormat("OPCSTMFORMATDATA"));
    // DAdvise is a second way to register a sink, on the group itself and not on a connection
    // point, and it must refuse an empty path in the same manner.
    EXPECT_EQ(g->DAdvise(format, 0, "/no/such/sink", cookie), CONNECT_E_CANNOTCONNECT);
    // A good sink advised after the refusals hears the item's first report.
    auto sink = std::make_shared<Sink>();
    // Advised before the item is added, so that the item's first report reaches it. The cookie is
    // a real one here, unlike in the refused calls.
    ASSERT_EQ(point->Advise(good->exportSink(sink), cookie), S_OK);
    std::vector<ItemResult> results;
    std::vector<HRESULT> errors;
    ASSERT_EQ(g->AddItems({{"", "Port1.In", true, 1, {}, VT_EMPTY}}, results, errors), S_OK);
    EXPECT_TRUE(waitUntil([&] { return sink->calls.load() > 0; }, 5s));
    point->Release();
    shutdownPoint->Release();
    g->Release();
    s->Release();
}

// At SIGTERM the server tells its clients before it leaves the bus. Two sinks keep the notice
// unanswered and one answers; that one must still reach the server to release its objects, and the
// exit must not wait out the other two.
TEST_F(BadClientTest, ShutdownNoticeComesUnderTheNameAndSilentClientsDoNotHoldTheExit) {
    startServer();
    // Two clients whose shutdown sinks never answer, one that calls the server when told.
    std::vector<std::unique_ptr<RawClient>> silent;
    std::mutex keptLock;
    std::vector<sdbus::Result<std::uint32_t>> kept;
    for (int i = 0; i < 2; ++i) {
        silent.push_back(std::make_unique<RawClient>());
        silent.back()->exportShutdownSink("/quiet", [&](const std::string&, sdbus::Result<std::uint32_t>&& r) {
            std::lock_guard l(keptLock);
            kept.push_back(std::move(r));
        });
    }
    RawClient listener;
    std::promise<std::string> told;
    std::atomic<bool> once{true};
    listener.exportShutdownSink("/listen", [&](const std::string& reason, sdbus::Result<std::uint32_t>&& r) {
        // Answered before the promise is fulfilled, so the server already has this client's reply
        // when the test's thread starts calling it again.
        r.returnResults(0u);
        if (once.exchange(false)) told.set_value(reason);
    });
    std::vector<std::pair<RawClient*, std::string>> clients = {{silent[0].get(), "/quiet"},
                                                               {silent[1].get(), "/quiet"},
                                                               {&listener, "/listen"}};
    std::string listenerServer;
    for (auto& [c, path] : clients) {
        const std::string server = c->createServer();
        sdbus::ObjectPath point;
        ASSERT_EQ(c->call(server, "IConnectionPointContainer", "FindConnectionPoint", std::tie(point), kShutdownIid),
                  0u);
        std::uint32_t cookie = 0;
        ASSERT_EQ(c->call(point, "IConnectionPoint", "Advise", std::tie(cookie), sdbus::ObjectPath(path)), 0u);
        // The listener's server path is kept, because after the notice the test calls that object
        // again and then releases it.
        if (c == &listener) listenerServer = server;
    }
    // Taken before the signal, so the measured exit covers the notice, the listener's last calls
    // and the program's own clean-up.
    const auto t0 = Clock::now();
    ::kill(m_serverPid, SIGTERM);
    auto f = told.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(f.get(), "Exiting Server");
    // Told, the client still reaches the server for a moment: to release its objects.
    dbus::WireServerStatus status;
    // Served in the time between the notice and the exit. A D-Bus error here would mean the server
    // had given up its bus name before its clients could act on the notice.
    EXPECT_EQ(listener.call(listenerServer, "IOPCServer", "GetStatus", std::tie(status)), 0u)
        << "the name went before the notice";
    EXPECT_EQ(listener.call(listenerServer, "IUnknown", "Release", std::tie()), 0u);
    EXPECT_EQ(loomcan::testing::waitChild(m_serverPid, 15s), 0);
    // The child has been reaped and its pid may be given to another process, so TearDown must not
    // signal it.
    m_serverPid = -1;
    const double exitMs = msSince(t0);
    std::printf("exit with 2 silent clients and 1 answering: %.0f ms\n", exitMs);
    // The bound equals one sink time-out of 5 s: an exit that waited for a silent client would
    // reach it.
    EXPECT_LT(exitMs, 5000.0) << "the exit waited for clients that never answer";
}

// The program is started with no arguments and no display, and has to find its configuration in
// its settings: the first entry of the recent file list, which points to this test's database.
TEST_F(BadClientTest, AServerWithoutADisplayServesTheMostRecentConfiguration) {
    const std::string config = m_dir + "/config";
    ASSERT_EQ(std::system(("mkdir -p '" + config + "/ORVANE'").c_str()), 0);
    {
        std::ofstream out(config + "/ORVANE/Vestrel.CAN DA Server.conf");
        // The settings format writes a space in a group name as %20, so the group read back is
        // "Recent File List".
        out << "[Recent%20File%20List]\nFile1=" << m_tdb << "\n";
    }
    // The settings directory is moved into the scratch directory, so the user's own recent files
    // play no part. The display variables are emptied rather than inherited, so the test behaves
    // the same on a desktop and on a machine without one.
    startServer(false, {{"XDG_CONFIG_HOME", config}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}});
    std::unique_ptr<Server> s;
    ASSERT_EQ(good->CreateInstance(s), S_OK);
    OPCHANDLE h = 0;
    DWORD revised = 0;
    std::unique_ptr<Group> g;
    ASSERT_EQ(s->AddGroup("g", false, 100, 1, nullptr, nullptr, 1033, h, revised, IID_IOPCGroupStateMgt, g), S_OK);
    std::vector<ItemResult> results;
    std::vector<HRESULT> errors;
    // S_OK shows that the configuration was loaded: without it the server would not know
    // "Port1.In". The group is inactive, as no reports are needed.
    EXPECT_EQ(g->AddItems({{"", "Port1.In", true, 1, {}, VT_EMPTY}}, results, errors), S_OK);
    g->Release();
    s->Release();
}

// Another process on the bus (python3-dbus): calls A's objects by their paths, one line per
// call ("<name> <result code in hex or D-Bus error>"), then stays until A's server object is
// gone ("gone") or 20 s have passed ("kept").
constexpr const char* kIntruder = R"PY(
import sys, time, dbus
bus = dbus.SessionBus()
server, group, handle, item = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
U = dbus.UInt32
def call(path, iface, method, *args):
    try:
        o = bus.get_object('org.loomcan.Vestrel', path, introspect=False)
        r = o.get_dbus_method(method, 'org.loomcan.opc.' + iface)(*args)
        return '%08x' % int(r[0] if isinstance(r, tuple) else r)
    except dbus.exceptions.DBusException as e:
        return e.get_dbus_name()
items = dbus.Array([U(item)], signature='u')
cases = [
    ('SetName', call(group, 'IOPCGroupStateMgt', 'SetName', 'stolen')),
    ('GetState', call(group, 'IOPCGroupStateMgt', 'GetState')),
    ('SyncRead', call(group, 'IOPCSyncIO', 'Read', U(1), items)),
    ('SetActiveState', call(group, 'IOPCItemMgt', 'SetActiveState', items, False)),
    ('RemoveItems', call(group, 'IOPCItemMgt', 'RemoveItems', items)),
    ('GroupAddRef', call(group, 'IUnknown', 'AddRef')),
    ('GroupRelease', call(group, 'IUnknown', 'Release')),
    ('RemoveGroup', call(server, 'IOPCServer', 'RemoveGroup', U(handle), True)),
    ('QueryInterface', call(server, 'IUnknown', 'QueryInterface', sys.argv[5])),
    ('ServerAddRef', call(server, 'IUnknown', 'AddRef')),
]
for name, result in cases:
    print(name, result, flush=True)
end = time.time() + 20
while time.time() < end:
    if call(server, 'IOPCServer', 'GetStatus') == 'org.freedesktop.DBus.Error.UnknownObject':
        print('gone', flush=True)
        break
    time.sleep(0.02)
else:
    print('kept', flush=True)
)PY";

// The intruder is a separate process that has been told the paths and handles. Knowing them must
// not be enough: each of its calls is refused, the owner's group stays as it was, and the server
// object goes when its owner releases it.
TEST_F(BadClientTest, AnotherProcessCanNeitherCallNorKeepAClientsObjects) {
    startServer();
    RawClient a;
    const std::string server = a.createServer();
    RawClient::Group g = a.addGroup(server, "mine", 100, "Port1.In", 1, "");
    ASSERT_EQ(g.items.size(), 1u);
    const std::string script = m_dir + "/intruder.py";
    {
        std::ofstream out(script);
        out << kIntruder;
    }
    // The order is that of sys.argv in the script: server path, group path, group handle, item
    // handle, interface id.
    const std::string command = "/usr/bin/python3 '" + script + "' '" + server + "' '" + g.path + "' " +
                                std::to_string(g.handle) + " " + std::to_string(g.items[0]) + " '" +
                                formatGuid(IID_IOPCCommon) + "'";
    FILE* intruder = ::popen(command.c_str(), "r");
    ASSERT_NE(intruder, nullptr);
    // Blocks until the script prints its next line. At the end of its output it returns an empty
    // string, so a script that stopped early fails the comparison instead of hanging the test.
    const auto line = [&] {
        char buf[512] = {};
        std::string text = std::fgets(buf, sizeof buf, intruder) ? buf : "";
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    };
    // Two forms of refusal. Most methods return a result code, and 80070005 is E_ACCESSDENIED.
    // AddRef and Release return a reference count in that place, as the releases below show, so a
    // code there could be taken for a count and the refusal comes as a D-Bus error.
    const std::string denied = "80070005";
    const std::string busDenied = "org.freedesktop.DBus.Error.AccessDenied";
    const struct {
        const char* call;
        std::string result;
    } cases[] = {{"SetName", denied},        {"GetState", denied},     {"SyncRead", denied},
                 {"SetActiveState", denied}, {"RemoveItems", denied},  {"GroupAddRef", busDenied},
                 {"GroupRelease", busDenied}, {"RemoveGroup", denied}, {"QueryInterface", denied},
                 {"ServerAddRef", busDenied}};
    // The lines are read in the order the script prints them, so this table and the script's list
    // of cases must stay in the same order.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        EXPECT_EQ(line(), std::string(c.call) + " " + c.result);
    }

    // A's group as it was: its name, its item (active), and A's calls still served.
    std::uint32_t rate = 0, lcid = 0, hClient = 0, hServer = 0;
    bool active = false;
    std::string name;
    std::int32_t bias = 0;
    double band = 0;
    ASSERT_EQ(a.call(g.path, "IOPCGroupStateMgt", "GetState",
                     std::tie(rate, active, name, bias, band, lcid, hClient, hServer)),
              0u);
    EXPECT_EQ(name, "mine");
    std::vector<dbus::WireItemState> states;
    U32s errors;
    // The item still reads without an error, so the intruder's RemoveItems took nothing away.
    ASSERT_EQ(a.call(g.path, "IOPCSyncIO", "Read", std::tie(states, errors), std::uint32_t{OPC_DS_CACHE}, g.items), 0u);
    EXPECT_EQ(errors, U32s{0});
    sdbus::ObjectPath byName;
    // Looking the group up by name gives the client a second reference to it. That is why two
    // releases follow, leaving 1 and then 0.
    EXPECT_EQ(a.call(server, "IOPCServer", "GetGroupByName", std::tie(byName), std::string("mine"), kGroupIid), 0u);

    // A lets go: its server object goes although the intruder is still on the bus.
    ASSERT_EQ(byName, g.path);
    EXPECT_EQ(a.call(g.path, "IUnknown", "Release", std::tie()), 1u);  // the count left
    EXPECT_EQ(a.call(g.path, "IUnknown", "Release", std::tie()), 0u);
    EXPECT_EQ(a.call(server, "IUnknown", "Release", std::tie()), 0u);
    // The script asks for the server object every 20 ms and prints "gone" once the path is
    // unknown. Had the intruder's AddRef counted, the object would remain and the line would be
    // "kept" after 20 s.
    EXPECT_EQ(line(), "gone");
    EXPECT_EQ(::pclose(intruder), 0);
}

// The client stays on the bus while the server is restarted, and then uses paths from before. They
// must not reach objects of the new run, least of all another client's group.
TEST_F(BadClientTest, AfterARestartAClientsOldPathsNameNothing) {
    startServer();
    RawClient a;
    const std::string oldServer = a.createServer();
    const RawClient::Group oldGroup = a.addGroup(oldServer, "a", 100, "Port1.In", 1, "");
    // "<prefix><n>_<32 hex digits>"
    const std::string prefix = dbus::kObjectPathPrefix;
    for (const std::string& path : {oldServer, oldGroup.path}) {
        SCOPED_TRACE(path);
        // Searching backwards from position 0 can match at the start alone, so this tests that the
        // path begins with the prefix.
        ASSERT_EQ(path.rfind(prefix, 0), 0u);
        const std::string rest = path.substr(prefix.size());
        const auto bar = rest.find('_');
        ASSERT_NE(bar, std::string::npos);
        // For a rest of "7_" and 32 digits, 34 characters in all, the bar is at 1 and 34 - 1 - 1
        // gives 32.
        EXPECT_EQ(rest.size() - bar - 1, 32u);
        EXPECT_EQ(rest.find_first_not_of("0123456789abcdef", bar + 1), std::string::npos);
    }
    stopServer();
    startServer();
    RawClient b;
    const std::string newServer = b.createServer();
    const RawClient::Group newGroup = b.addGroup(newServer, "b", 100, "Port1.In", 1, "");
    EXPECT_NE(newServer, oldServer);
    EXPECT_NE(newGroup.path, oldGroup.path);

    // The calls are made while the table is filled, and the elements of a braced list are
    // evaluated in order, so lastError() below belongs to RemoveGroup. That call passes the new
    // group's handle on purpose: a stale path that still led somewhere could remove it.
    const struct {
        const char* what;
        std::string path;
        std::uint32_t hr;
    } calls[] = {
        {"SetName", oldGroup.path, a.call(oldGroup.path, "IOPCGroupStateMgt", "SetName", std::tie(), std::string("x"))},
        {"RemoveGroup", oldServer, a.call(oldServer, "IOPCServer", "RemoveGroup", std::tie(), newGroup.handle, true)},
    };
    for (const auto& c : calls) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.hr, 0xFFFFFFFFu);
    }
    // (The last call's error; both paths name nothing now.)
    EXPECT_EQ(a.lastError(), "org.freedesktop.DBus.Error.UnknownObject");
    std::uint32_t rate = 0, lcid = 0, hClient = 0, hServer = 0;
    bool active = false;
    std::string name;
    std::int32_t bias = 0;
    double band = 0;
    ASSERT_EQ(b.call(newGroup.path, "IOPCGroupStateMgt", "GetState",
                     std::tie(rate, active, name, bias, band, lcid, hClient, hServer)),
              0u);
    // Neither renamed to "x" nor removed, so the calls through the old paths did not touch the new
    // client's group.
    EXPECT_EQ(name, "b");
}

// What a client got of each kind before it was refused, and how it was refused.
struct Take {
    int groups = 0, items = 0, advises = 0, formats = 0;
    std::uint32_t groupRefusal = 0, itemRefusal = 0, adviseRefusal = 0;
    std::uint32_t knownFormat = 0;  // "OPCSTMFORMATDATA" asked for after the limit
    bool groupAgain = false;        // AddGroup after a RemoveGroup below the limit
    // One line of text, so the child process can send its result through a pipe and both clients
    // are compared with one string. The known format is reduced to 0 or 1, so its exact number
    // does not matter. A full result reads "groups 5 items 10 advises 4 formats 8 refused 8007000e
    // 8007000e 80040201 known 1 again 1".
    std::string line() const {
        char buf[256];
        std::snprintf(buf, sizeof buf, "groups %d items %d advises %d formats %d refused %08x %08x %08x known %d again %d",
                      groups, items, advises, formats, groupRefusal, itemRefusal, adviseRefusal,
                      knownFormat >= 0xC000u ? 1 : 0, groupAgain ? 1 : 0);
        return buf;
    }
};

// Takes as much as the server gives: up to `tries` of each kind.
Take takeAll(RawClient& c, int tries) {
    // The kinds are taken one after another and nothing is given back on the way, except for the
    // one group removed at the end. The client therefore holds all it was granted when the
    // function returns.
    Take t;
    const std::string server = c.createServer();
    c.exportDataSink("/sink", [](std::uint32_t, sdbus::Result<std::uint32_t>&& r) { r.returnResults(0u); });
    std::vector<std::pair<std::uint32_t, std::string>> groups;  // handle, path
    for (int k = 0; k < tries; ++k) {
        std::uint32_t handle = 0, revised = 0;
        sdbus::ObjectPath path;
        const std::uint32_t hr =
            c.call(server, "IOPCServer", "AddGroup", std::tie(handle, revised, path), "", false, std::uint32_t{1000},
                   std::uint32_t(k + 1), std::vector<std::int32_t>{}, std::vector<double>{}, std::uint32_t{1033}, kGroupIid);
        // The first refusal ends the loop, and its code is kept. With a limit of 5 the sixth
        // AddGroup is the one refused.
        if (hr != 0) {
            t.groupRefusal = hr;
            break;
        }
        ++t.groups;
        groups.emplace_back(handle, path);
    }
    if (groups.empty()) return t;
    std::vector<dbus::WireItemDef> defs;
    for (int k = 0; k < tries; ++k)
        defs.push_back(dbus::WireItemDef{"", "Port1.In", true, static_cast<std::uint32_t>(k + 1), {}, 0, 0});
    std::vector<dbus::WireItemResult> results;
    U32s errors;
    // All definitions go in one call, so the limit has to cut it in the middle. With 12
    // definitions and a limit of 10, the first ten errors are 0 and the rest carry the refusal.
    c.call(groups[0].second, "IOPCItemMgt", "AddItems", std::tie(results, errors), defs);
    for (std::uint32_t e : errors) {
        if (e == 0) {
            ++t.items;
        } else if (t.itemRefusal == 0) {
            t.itemRefusal = e;
        }
    }
    for (int k = 0; k < tries; ++k) {
        sdbus::ObjectPath point;
        // The attempts go round the groups: with five groups, attempt 5 is at the first group
        // again. The limit is per client, so spreading them must not yield more slots than staying
        // on one point.
        c.call(groups[static_cast<std::size_t>(k) % groups.size()].second, "IConnectionPointContainer",
               "FindConnectionPoint", std::tie(point), kCallbackIid);
        std::uint32_t cookie = 0;
        const std::uint32_t hr = c.call(point, "IConnectionPoint", "Advise", std::tie(cookie), sdbus::ObjectPath("/sink"));
        if (hr != 0) {
            if (t.adviseRefusal == 0) t.adviseRefusal = hr;
            continue;  // the same point again: a slot of another group's point is no different
        }
        ++t.advises;
    }
    // The client's bus name is part of each format name, so two clients do not ask for the same
    // one and each registration is new to the server. A refusal is seen as format 0.
    for (int k = 0; k < tries; ++k) {
        std::uint32_t format = 0;
        auto proxy = sdbus::createProxy(c.connection(), dbus::kBusName, dbus::kClassPath);
        proxy->callMethod("RegisterClipboardFormat")
            .onInterface(interfaceName("IClassFactory"))
            .withArguments(c.name() + "-format-" + std::to_string(k))
            .storeResultsTo(format);
        if (format != 0) ++t.formats;
    }
    // Asked for after the client has used up its formats. This is a name the server itself knows,
    // so it must be given out regardless of the limit.
    auto proxy = sdbus::createProxy(c.connection(), dbus::kBusName, dbus::kClassPath);
    proxy->callMethod("RegisterClipboardFormat")
        .onInterface(interfaceName("IClassFactory"))
        .withArguments(std::string("OPCSTMFORMATDATA"))
        .storeResultsTo(t.knownFormat);
    // A group removed gives its place back.
    if (c.call(server, "IOPCServer", "RemoveGroup", std::tie(), groups.back().first, true) == 0) {
        std::uint32_t handle = 0, revised = 0;
        sdbus::ObjectPath path;
        // At the limit of 5 this call would be refused. The group removed just before leaves four,
        // so there is room for one more.
        t.groupAgain = c.call(server, "IOPCServer", "AddGroup", std::tie(handle, revised, path), "", false,
                              std::uint32_t{1000}, std::uint32_t{99}, std::vector<std::int32_t>{},
                              std::vector<double>{}, std::uint32_t{1033}, kGroupIid) == 0;
    }
    return t;
}

// Two processes each try to take more than their limits allow, the second while the first still
// holds everything. Both must come away with exactly the same, which shows that the limits are
// counted per client and not shared.
TEST_F(BadClientTest, AGreedyClientUsesUpItsOwnLimitsAndNoneOfAnothers) {
    const std::string config = m_dir + "/config";
    ASSERT_EQ(std::system(("mkdir -p '" + config + "/ORVANE'").c_str()), 0);
    {
        std::ofstream out(config + "/ORVANE/Vestrel.CAN DA Server.conf");
        out << "[Limits]\nGroupsPerClient=5\nItemsPerGroup=10\nAdviseSlotsPerClient=4\nClipboardFormatsPerClient=8\n";
    }
    startServer(true, {{"XDG_CONFIG_HOME", config}});
    // More than the largest limit in the settings, 10 items per group, so each kind runs into its
    // refusal.
    constexpr int kTries = 12;

    // The greedy client is a process of its own (limits count per process) and keeps all it
    // took until it is killed.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t greedy = ::fork();
    if (greedy == 0) {
        ::close(fds[0]);
        RawClient c;
        const std::string line = takeAll(c, kTries).line() + "\n";
        // Written once everything has been taken. The parent's read waits for this line, so the
        // good client starts when the greedy one is at its limits; the pause afterwards keeps the
        // connection, and with it all that was taken.
        [[maybe_unused]] auto n = ::write(fds[1], line.data(), line.size());
        ::pause();
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string greedyLine;
    {
        char buf[256] = {};
        const auto n = ::read(fds[0], buf, sizeof buf - 1);
        ::close(fds[0]);
        // A child that ended without a result leaves the line empty, and the comparison below then
        // fails under the name "greedy".
        if (n > 0) greedyLine.assign(buf, static_cast<std::size_t>(n));
        while (!greedyLine.empty() && greedyLine.back() == '\n') greedyLine.pop_back();
    }

    RawClient goodClient;
    const Take polite = takeAll(goodClient, kTries);
    ::kill(greedy, SIGKILL);
    ::waitpid(greedy, nullptr, 0);

    Take expected;
    expected.groups = 5;
    expected.items = 10;
    expected.advises = 4;
    expected.formats = 8;
    expected.groupRefusal = hrBits(E_OUTOFMEMORY);
    expected.itemRefusal = hrBits(E_OUTOFMEMORY);
    expected.adviseRefusal = hrBits(CONNECT_E_ADVISELIMIT);
    expected.knownFormat = 0xC000u;  // the server's own name, past the limit too
    expected.groupAgain = true;
    const struct {
        const char* who;
        std::string line;
    } clients[] = {{"greedy", greedyLine}, {"good", polite.line()}};
    // Compared as text, so a difference shows both full lines with all the counts and codes.
    for (const auto& c : clients) {
        SCOPED_TRACE(c.who);
        EXPECT_EQ(c.line, expected.line());
    }
}

// The groups of one client share one update thread, and every one of them still reports at
// its own rate: each group's first update (all its items) arrives.
TEST_F(BadClientTest, ManyGroupsOfOneClientShareOneUpdateThread) {
    startServer();
    // Counted before the client connects, so the later check sees the threads this client added
    // and not those the program has anyway.
    const long idle = threadsAndRss(m_serverPid).first;
    RawClient c;
    Arrivals arrivals;
    c.exportDataSink("/sink", [&](std::uint32_t group, sdbus::Result<std::uint32_t>&& r) {
        arrivals.add(group);
        r.returnResults(0u);
    });
    const std::string server = c.createServer();
    // Large enough that one thread per group would stand out: 300 more threads against the three
    // allowed.
    constexpr int kGroups = 300;
    std::vector<RawClient::Group> groups;
    for (int k = 0; k < kGroups; ++k) {
        // Rates of 100 ms to 1 s: the scheduler keeps each group's own.
        groups.push_back(c.addGroup(server, "g" + std::to_string(k), 100 * static_cast<std::uint32_t>(1 + k % 10),
                                    "Port1.In", 1, "/sink"));
    }
    // The slowest groups have a rate of 1 s, so 20 s is ample. All the groups have to be heard
    // from before the threads are counted, or some might not have been at work yet.
    ASSERT_TRUE(waitUntil(
        [&] {
            std::lock_guard l(arrivals.lock);
            return arrivals.byGroup.size() == static_cast<std::size_t>(kGroups);
        },
        20s));
    // The client's scheduler thread and its dispatch thread; no thread per group.
    EXPECT_LE(threadsAndRss(m_serverPid).first, idle + 3);
    for (const auto& g : groups) c.call(server, "IOPCServer", "RemoveGroup", std::tie(), g.handle, true);
}

// A small cache read may run on the thread that reads the bus, but only when its client has
// nothing queued or running: sent right behind a large AddItems of the same connection, the
// read still sees every item the AddItems added, and its reply comes second.
TEST_F(BadClientTest, ACacheReadKeepsItsPlaceBehindTheClientsEarlierCalls) {
    startServer();
    RawClient c;
    const std::string server = c.createServer();
    constexpr std::uint32_t kItems = 20000;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        RawClient::Group g = c.addGroup(server, "g" + std::to_string(round), 1000, "Port1.In", 0, "");
        // Both calls go through one connection, and D-Bus delivers the messages of one sender to
        // one receiver in the order they were sent. A swap seen in the replies is therefore the
        // server's doing.
        auto proxy = sdbus::createProxy(c.connection(), dbus::kBusName, g.path);
        std::vector<dbus::WireItemDef> defs;
        for (std::uint32_t k = 0; k < kItems; ++k) defs.push_back(dbus::WireItemDef{"", "Port1.In", true, k, {}, 0, 0});
        // The reply handlers use these locals by reference from the loop thread. The wait below
        // for both replies keeps them alive until the handlers have run.
        std::mutex lock;
        std::condition_variable done;
        std::vector<std::string> order;
        U32s readErrors;
        std::uint32_t lastHandle = 0;
        proxy->callMethodAsync("AddItems")
            .onInterface(interfaceName("IOPCItemMgt"))
            .withTimeout(20s)
            .withArguments(defs)
            .uponReplyInvoke([&](const sdbus::Error* e, std::uint32_t, const std::vector<dbus::WireItemResult>& r,
                                 const U32s&) {
                std::lock_guard l(lock);
                order.push_back(e ? "AddItems failed" : "AddItems");
                // The result list is empty when the call failed, and back() on an empty vector is
                // not allowed.
                if (!r.empty()) lastHandle = r.back().get<0>();
                done.notify_all();
            });
        // Server handles count up from 1 in a new group: the last one the AddItems makes.
        proxy->callMethodAsync("Read")
            .onInterface(interfaceName("IOPCSyncIO"))
            .withTimeout(20s)
            .withArguments(std::uint32_t{OPC_DS_CACHE}, U32s{kItems})
            .uponReplyInvoke([&](const sdbus::Error* e, std::uint32_t, const std::vector<dbus::WireItemState>&,
                                 const U32s& errors) {
                std::lock_guard l(lock);
                order.push_back(e ? "Read failed" : "Read");
                readErrors = errors;
                done.notify_all();
            });
        std::unique_lock l(lock);
        // The wait is longer than the 20 s limit of the calls, so a call that times out still adds
        // its "failed" entry and shows up in the comparison of the order.
        ASSERT_TRUE(done.wait_for(l, 30s, [&] { return order.size() == 2; }));
        EXPECT_EQ(order, (std::vector<std::string>{"AddItems", "Read"}));
        // Confirms the handle the Read guessed in advance: with 20000 items added to a new group
        // the last one is 20000.
        EXPECT_EQ(lastHandle, kItems);
        EXPECT_EQ(readErrors, U32s{0}) << "the read ran before the items it reads were added";
        l.unlock();
        // The 20000 items are removed before the next round, so each round starts with the same
        // load.
        c.call(server, "IOPCServer", "RemoveGroup", std::tie(), g.handle, true);
    }
}

// Cache reads on the bus thread beside a greedy client: it floods small reads from four
// threads while its sink never answers and a group of 20000 items it keeps changing runs an
// update pass every 10 ms under the group's lock; a good client's calls wait no longer for it.
TEST_F(BadClientTest, AClientFloodingCacheReadsBesideItsBusyGroupDelaysNobodyElse) {
    startServer();
    RawClient greedy;
    std::mutex keptLock;
    std::vector<sdbus::Result<std::uint32_t>> kept;  // never answered
    greedy.exportDataSink("/greedy/sink", [&](std::uint32_t, sdbus::Result<std::uint32_t>&& r) {
        std::lock_guard l(keptLock);
        kept.push_back(std::move(r));
    });
    const std::string server = greedy.createServer();
    // An update pass is due every 10 ms over 20000 items, and all of them name the port that the
    // writer below keeps changing, so each pass has real work to do.
    RawClient::Group busy = greedy.addGroup(server, "busy", 10, "Port1.Out", 20000, "/greedy/sink");
    RawClient::Group small = greedy.addGroup(server, "small", 1000, "Port1.Out", 4, "");
    ASSERT_EQ(busy.items.size(), 20000u);
    ASSERT_EQ(small.items.size(), 4u);

    std::atomic<bool> stop{false};
    std::atomic<long> reads{0}, readFailures{0};
    std::vector<std::thread> flood;
    for (int t = 0; t < 4; ++t) {
        flood.emplace_back([&, t] {
            // The first thread reads from the busy group and so competes with its update pass; the
            // other three read from the small group, which has no sink and a slow rate.
            auto proxy = sdbus::createProxy(greedy.connection(), dbus::kBusName, t == 0 ? busy.path : small.path);
            // The first and the last item of the busy group, so the read reaches both ends of its
            // 20000 items.
            const U32s items = t == 0 ? U32s{busy.items[0], busy.items[19999]} : small.items;
            while (!stop.load()) {
                try {
                    std::uint32_t hr = 0;
                    std::vector<dbus::WireItemState> states;
                    U32s errors;
                    proxy->callMethod("Read")
                        .onInterface(interfaceName("IOPCSyncIO"))
                        .withTimeout(20s)
                        .withArguments(std::uint32_t{OPC_DS_CACHE}, items)
                        .storeResultsTo(hr, states, errors);
                    // A reply counts as good if its code is 0 and it has one state for each item
                    // asked for. D-Bus errors, time-outs among them, are counted below as well.
                    if (hr != 0 || states.size() != items.size()) ++readFailures;
                } catch (const sdbus::Error&) {
                    ++readFailures;
                }
                ++reads;
            }
        });
    }
    // The greedy client's own writer keeps every item of its busy group changing.
    std::thread writer([&] {
        auto proxy = sdbus::createProxy(greedy.connection(), dbus::kBusName, small.path);
        for (int n = 0; !stop.load(); ++n) {
            try {
                std::uint32_t hr = 0;
                U32s errors;
                // The text alternates between "t123201" and "t123301". It is written through one
                // item of the small group, but the busy group's items have the same item id and
                // change with it.
                const Variant v = Variant::text("t123" + std::to_string(2 + n % 2) + "01");
                proxy->callMethod("Write")
                    .onInterface(interfaceName("IOPCSyncIO"))
                    .withTimeout(20s)
                    .withArguments(U32s{small.items[0]}, std::vector<WireVariant>{dbus::toWire(v)})
                    .storeResultsTo(hr, errors);
            } catch (const sdbus::Error&) {
            }
            std::this_thread::sleep_for(5ms);
        }
    });

    // From here on the good side is measured: status calls on a connection of the probe's own, and
    // cache reads from a group on the test's `good` connection.
    StatusProbe probe(Connection::open());
    std::unique_ptr<Server> s;
    ASSERT_EQ(good->CreateInstance(s), S_OK);
    OPCHANDLE h = 0;
    DWORD revised = 0;
    std::unique_ptr<Group> mine;
    ASSERT_EQ(s->AddGroup("mine", true, 1000, 1, nullptr, nullptr, 1033, h, revised, IID_IOPCItemMgt, mine), S_OK);
    std::vector<ItemResult> results;
    std::vector<HRESULT> errors;
    ASSERT_EQ(mine->AddItems({{"", "Port1.In", true, 1, {}, VT_EMPTY}}, results, errors), S_OK);
    double worstRead = 0;
    int goodReads = 0;
    const auto start = Clock::now();
    // For 6 s, one read about every 10 ms while the flood runs. The longest single wait is kept,
    // since an average would hide a rare stall.
    while (Clock::now() - start < 6s) {
        std::vector<ItemState> values;
        const auto r0 = Clock::now();
        EXPECT_EQ(mine->Read(OPC_DS_CACHE, {results[0].hServer}, values, errors), S_OK);
        worstRead = std::max(worstRead, msSince(r0));
        ++goodReads;
        std::this_thread::sleep_for(10ms);
    }
    // The probe stops before the flood does, so its status calls were all made under load.
    probe.stop();
    stop.store(true);
    // The threads use the greedy client's connection and the counters, so they are joined before
    // the figures are read and before the test leaves.
    for (auto& t : flood) t.join();
    writer.join();
    std::printf("greedy client: %ld cache reads (%ld failed) beside a busy group of 20000 items; good client: worst "
                "GetStatus %.1f ms, worst Read %.1f ms over %d reads (goal < 50)\n",
                reads.load(), readFailures.load(), probe.worst(), worstRead, goodReads);
    EXPECT_GT(reads.load(), 0);
    // The flood's own reads have to succeed too: the good client must not be kept fast by turning
    // the greedy one's calls away.
    EXPECT_EQ(readFailures.load(), 0);
    EXPECT_EQ(probe.failures(), 0);
    EXPECT_LT(probe.worst(), 1000.0) << "goal: < 50 ms";
    EXPECT_LT(worstRead, 1000.0) << "goal: < 50 ms";
    mine->Release();
    s->Release();
}

}  // namespace
}  // namespace loomcan::opc::client
