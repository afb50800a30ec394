// The client library against the real vestrel-rudido, each test on a private bus of its own
// (a dbus-daemon started here and ended by its pid).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <mutex>
#include <thread>

#include <sdbus-c++/sdbus-c++.h>

#include "loomcan/opc/document/doc.h"
#include "loomcan/opc/tagdb/doc.h"
#include "loomcan/opc/tagdb/ranges.h"
#include "loomcan/opc_client.h"
#include "bus_support.h"
#include "test_configuration.h"
#include "test_support.h"

namespace loomcan::opc::client {
namespace {

using namespace com;
using namespace std::chrono_literals;
using loomcan::testing::waitUntil;

const std::string kGroupIid = formatGuid(IID_IOPCGroupStateMgt);

// Collects what the server reports through IOPCDataCallback. The calls come in on the connection's
// event-loop thread while the test thread polls snapshot(), so the list is touched under m_lock on
// both sides.
class RecordingSink final : public DataCallbackSink {
public:
    // The three vectors run in parallel: entry i of each describes the same item, and the loop
    // takes its length from the handles, so the values and qualities must be at least as long. The
    // handles are the client handles given in AddItems, such as 11, not the server's. One callback
    // adds one Change per item it carries.
    HRESULT OnDataChange(DWORD, OPCHANDLE, HRESULT, HRESULT, const std::vector<OPCHANDLE>& h,
                         const std::vector<Variant>& v, const std::vector<std::uint16_t>& q,
                         const std::vector<FILETIME>&, const std::vector<HRESULT>&) override {
        std::lock_guard lock(m_lock);
        for (std::size_t i = 0; i < h.size(); ++i) changes.push_back({h[i], v[i].bstr().toUtf8(), q[i]});
        return S_OK;
    }
    struct Change {
        OPCHANDLE handle;
        std::string text;
        std::uint16_t quality;
    };
    // Returns a copy, so a caller can walk it after the lock is gone while further callbacks
    // append. A wait therefore polls by calling it again; a copy already taken does not grow.
    std::vector<Change> snapshot() {
        std::lock_guard lock(m_lock);
        return changes;
    }

private:
    std::mutex m_lock;
    std::vector<Change> changes;
};

// Keeps the reason of each shutdown request, under a lock for the same cause as RecordingSink: the
// callback and the test run on different threads.
class RecordingShutdown final : public ShutdownSink {
public:
    HRESULT ShutdownRequest(const std::string& reason) override {
        std::lock_guard lock(m_lock);
        reasons.push_back(reason);
        return S_OK;
    }
    std::vector<std::string> get() {
        std::lock_guard lock(m_lock);
        return reasons;
    }

private:
    std::mutex m_lock;
    std::vector<std::string> reasons;
};

// Gives each test a scratch directory, a bus, a server process on that bus and one client
// connection. They come up in that order and go down in reverse, since the server needs the bus
// and the connection needs both.
class OpcBusTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = loomcan::testing::scratchDirectory();
        // A fatal failure here makes gtest skip the test body but still run TearDown, so the pids
        // keep -1 until a process has really been started. The bus comes first because the server
        // and the connection both look for the session bus it sets up.
        ASSERT_FALSE(startSessionBusIn(m_dir, m_busPid).empty());
        startServer();
        connection = Connection::open();
        ASSERT_TRUE(connection);
        std::unique_ptr<Server> probe;
        // The server has only just been started and may not have claimed its bus name yet, so the
        // first attempts may fail; the loop goes on until one succeeds. Without it a test's own
        // CreateInstance could race the start-up.
        ASSERT_TRUE(waitUntil([&] { return connection->CreateInstance(probe) == S_OK; }, 10s));
        // Gives up the probe's reference, so the test starts with no server object held by the
        // fixture.
        probe->Release();
    }
    // Starts the server with one configured tag, "In", which the tests address as "Port1.In". It
    // overwrites m_serverPid, so a test that restarts the server must first end and reap the old
    // process, or TearDown would lose track of it.
    void startServer() {
        const std::string tdb = writeConfiguration(m_dir, {{"In", tagdb::kRangeCanIn}});
        loomcan::testing::ProgramStart how;
        how.endWithTest = true;
        m_serverPid = loomcan::testing::startProgram(loomcan::testing::programDirectory() + "/vestrel-rudido",
                                                     {"--headless", tdb}, how);
    }
    void TearDown() override {
        // The fixture's share of the connection goes first, while the bus and the server are still
        // there to see it leave.
        connection.reset();
        // The guard matters: kill() with -1 signals every process the caller may signal, not just
        // a missing child. Tests that have reaped the server themselves set the pid back to -1 for
        // this reason.
        if (m_serverPid > 0) {
            ::kill(m_serverPid, SIGTERM);
            loomcan::testing::waitChild(m_serverPid, 15s);
        }
        // The bus goes last, after the server has been waited for, so that the server can end in
        // order with its bus still running.
        if (m_busPid > 0) {
            ::kill(m_busPid, SIGTERM);
            ::waitpid(m_busPid, nullptr, 0);
        }
    }
    // Adds a group with a requested update rate of 10 ms, client handle 1, no time bias, no
    // deadband and locale 1033. It returns a value, so it cannot use ASSERT; a refused AddGroup is
    // reported as a failure and may leave the result null, which callers should check before use.
    // The server's group handle is dropped here, so a test that needs it calls AddGroup itself.
    std::unique_ptr<Group> addGroup(Server& server, const std::string& name, bool active = true) {
        OPCHANDLE h = 0;
        DWORD revised = 0;
        std::unique_ptr<Group> g;
        EXPECT_EQ(server.AddGroup(name, active, 10, 1, nullptr, nullptr, 1033, h, revised, IID_IOPCGroupStateMgt, g),
                  S_OK);
        return g;
    }

    std::string m_dir;
    // -1 stands for no process, for both pids; TearDown signals only positive values.
    pid_t m_busPid = -1;
    pid_t m_serverPid = -1;
    // Shared, because proxies made from it hold it too: resetting this pointer closes the
    // connection only when no proxy is left.
    std::shared_ptr<Connection> connection;
};

TEST_F(OpcBusTest, ServerResultCodesCrossTheWire) {
    std::unique_ptr<Server> server;
    ASSERT_EQ(connection->CreateInstance(server), S_OK);
    auto group = addGroup(*server, "g");
    ASSERT_TRUE(group);
    std::unique_ptr<Group> other;
    OPCHANDLE h = 0;
    DWORD revised = 0;
    std::string text;
    ServerStatus status;
    std::vector<DWORD> locales;
    DWORD lcid = 0;
    // One row of the table: a call wrapped in a lambda, and the code it must return. The lambdas
    // capture by reference, so nothing is sent until the loop below runs them and their out values
    // can be looked at afterwards.
    struct Case {
        const char* what;
        std::function<HRESULT()> call;
        HRESULT expected;
    };
    // The rows run in order and some lean on earlier ones. The first needs the group "g" made
    // above. Locale 1033 is set, then 7 is refused, and GetLocaleID after that must still give
    // 1033, which shows that a refused locale leaves the old one in place.
    const Case cases[] = {
        {"AddGroup duplicate name",
         [&] { return server->AddGroup("g", true, 10, 2, nullptr, nullptr, 1033, h, revised, IID_IOPCGroupStateMgt, other); },
         OPC_E_DUPLICATENAME},
        {"GetGroupByName unknown", [&] { return server->GetGroupByName("nope", IID_IOPCGroupStateMgt, other); }, E_INVALIDARG},
        {"RemoveGroup unknown", [&] { return server->RemoveGroup(9999, false); }, E_INVALIDARG},
        {"GetStatus", [&] { return server->GetStatus(status); }, S_OK},
        {"SetLocaleID 1033", [&] { return server->SetLocaleID(1033); }, S_OK},
        {"SetLocaleID 7", [&] { return server->SetLocaleID(7); }, E_INVALIDARG},
        {"GetLocaleID", [&] { return server->GetLocaleID(lcid); }, S_OK},
        {"QueryAvailableLocaleIDs", [&] { return server->QueryAvailableLocaleIDs(locales); }, S_OK},
        {"GetErrorString known", [&] { return server->GetErrorString(OPC_E_INVALIDHANDLE, text); }, S_OK},
        {"SetClientName", [&] { return server->SetClientName("bus test"); }, S_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(), c.expected);
    }
    // One, not two: the AddGroup with the duplicate name was refused and must not have left a
    // group behind.
    EXPECT_EQ(status.groupCount, 1u);
    EXPECT_FALSE(status.vendorInfo.empty());
    EXPECT_EQ(lcid, 1033u);
    EXPECT_FALSE(text.empty());
    group->Release();
    server->Release();
}

TEST_F(OpcBusTest, GroupResultCodesAndADataChangeInThisProcess) {
    std::unique_ptr<Server> server;
    ASSERT_EQ(connection->CreateInstance(server), S_OK);
    auto group = addGroup(*server, "g");
    ASSERT_TRUE(group);
    auto sink = std::make_shared<RecordingSink>();
    std::unique_ptr<ConnectionPoint> point;
    ASSERT_EQ(group->FindConnectionPoint(IID_IOPCDataCallback, point), S_OK);
    DWORD cookie = 0;
    // Advised before any item is added, so the first report of the new item cannot be missed.
    ASSERT_EQ(point->Advise(connection->exportSink(sink), cookie), S_OK);

    std::vector<ItemResult> results;
    std::vector<HRESULT> errors;
    // One good and one unknown item in the same call: the call as a whole gives S_FALSE, and the
    // reason for each item stands at its own index in errors. The good item is added all the same.
    ASSERT_EQ(group->AddItems({{"", "Port1.In", true, 11, {}, VT_EMPTY}, {"", "Nowhere.X", true, 12, {}, VT_EMPTY}},
                              results, errors),
              S_FALSE);
    // Fatal, because the next lines index into the vector.
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0], S_OK);
    EXPECT_EQ(errors[1], OPC_E_UNKNOWNITEMID);
    const OPCHANDLE in = results[0].hServer;
    EXPECT_EQ(results[0].canonicalDataType, VT_BSTR);

    // Waits for at least one change, since front() on an empty snapshot would be undefined.
    ASSERT_TRUE(waitUntil([&] { return !sink->snapshot().empty(); }, 5s));
    const auto first = sink->snapshot().front();
    EXPECT_EQ(first.handle, 11u);
    // The top two bits of the quality byte carry its main state, and both set means good. The mask
    // drops the sub-status and limit bits, so 0xC0 and 0xC4 would both pass while 0x40, uncertain,
    // would not.
    EXPECT_EQ(first.quality & 0xC0, 0xC0);  // a new item is reported with its cached value

    std::vector<ItemState> values;
    // Each row holds the code of the whole call and the codes expected per item. S_FALSE goes with
    // a list in which at least one entry failed.
    struct Case {
        const char* what;
        std::function<HRESULT()> call;
        HRESULT expected;
        std::vector<HRESULT> perItem;
    };
    // The order counts: the rows that use the handle `in` come before the last one, which removes
    // the item. Handle 777 was not given out by this test and stands for a bad one; next to a good
    // handle it spoils only its own entry, as in {S_OK, OPC_E_INVALIDHANDLE}.
    const Case cases[] = {
        {"Read cache", [&] { return group->Read(OPC_DS_CACHE, {in}, values, errors); }, S_OK, {S_OK}},
        {"Read bad handle", [&] { return group->Read(OPC_DS_CACHE, {in, 777}, values, errors); }, S_FALSE,
         {S_OK, OPC_E_INVALIDHANDLE}},
        {"Read no items", [&] { return group->Read(OPC_DS_CACHE, {}, values, errors); }, S_OK, {}},
        {"SetActiveState bad handle", [&] { return group->SetActiveState({in, 777}, true, errors); }, S_FALSE,
         {S_OK, OPC_E_INVALIDHANDLE}},
        {"SetClientHandles", [&] { return group->SetClientHandles({in}, {21}, errors); }, S_OK, {S_OK}},
        {"SetDatatypes", [&] { return group->SetDatatypes({in}, {VT_BSTR}, errors); }, S_OK, {S_OK}},
        {"Write bad handle", [&] { return group->Write({777}, {Variant::text("x")}, errors); }, S_FALSE,
         {OPC_E_INVALIDHANDLE}},
        {"RemoveItems twice", [&] {
             // The first removal succeeds and its result is overwritten; what the row checks is
             // the second, where the handle has become invalid.
             group->RemoveItems({in}, errors);
             return group->RemoveItems({in}, errors);
         }, S_FALSE, {OPC_E_INVALIDHANDLE}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Emptied before each call, so codes left by the previous row cannot pass for this one's.
        // A row expecting an empty list, such as the read of no items, depends on it.
        errors.clear();
        EXPECT_EQ(c.call(), c.expected);
        EXPECT_EQ(errors, c.perItem);
    }
    // The cookie is good for one Unadvise; the second finds no connection under it.
    EXPECT_EQ(point->Unadvise(cookie), S_OK);
    EXPECT_EQ(point->Unadvise(cookie), CONNECT_E_NOCONNECTION);
    point->Release();
    group->Release();
    server->Release();
}

// Synchronous reads and writes leave from the calling threads, several at once, while the
// server calls the sink on the same connection: every call answers and the changes arrive.
TEST_F(OpcBusTest, SyncCallsFromManyThreadsWhileTheSinkIsCalled) {
    std::unique_ptr<Server> server;
    ASSERT_EQ(connection->CreateInstance(server), S_OK);
    auto group = addGroup(*server, "g");
    ASSERT_TRUE(group);
    auto sink = std::make_shared<RecordingSink>();
    std::unique_ptr<ConnectionPoint> point;
    ASSERT_EQ(group->FindConnectionPoint(IID_IOPCDataCallback, point), S_OK);
    DWORD cookie = 0;
    ASSERT_EQ(point->Advise(connection->exportSink(sink), cookie), S_OK);
    std::vector<ItemResult> results;
    std::vector<HRESULT> errors;
    ASSERT_EQ(group->AddItems({{"", "Port1.In", true, 11, {}, VT_EMPTY}}, results, errors), S_OK);
    const OPCHANDLE in = results[0].hServer;

    // Waiting here fixes the count the test starts from: one change from the new item, before the
    // refreshes add theirs.
    ASSERT_TRUE(waitUntil([&] { return !sink->snapshot().empty(); }, 5s));  // the first report

    // Each round a cache read from this thread, and a refresh that the server answers by
    // calling the sink (served by the connection's event-loop thread meanwhile).
    constexpr int kThreads = 4, kRounds = 100;
    // Counted from several threads and checked after the join. Assertions inside the loops would
    // report up to 400 rounds one by one; two totals are enough to judge the run.
    std::atomic<int> failures{0}, refreshes{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop variable changes while the thread runs.
        // Everything else is shared by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                // Each round has its own result vectors: the threads share the group proxy but
                // must not share the buffers it fills.
                std::vector<HRESULT> e;
                std::vector<ItemState> v;
                // A reply mixed up between threads would show here as a wrong code, a wrong number
                // of values, a foreign client handle or another type.
                if (group->Read(OPC_DS_CACHE, {in}, v, e) != S_OK || v.size() != 1 || v[0].hClient != 11u ||
                    v[0].value.vt() != VT_BSTR)
                    ++failures;
                DWORD cancelId = 0;
                // The transaction id is different in each round and is not 0: thread 0 uses 1 to
                // 100, thread 1 uses 101 to 200, and thread 3 ends at 1 + 3 * 100 + 99 = 400.
                const HRESULT hr = group->Refresh2(OPC_DS_CACHE, static_cast<DWORD>(1 + t * kRounds + r), cancelId);
                if (hr == S_OK)
                    ++refreshes;
                else if (hr != CONNECT_E_ADVISELIMIT)  // a full request queue refuses, nothing else may
                    ++failures;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    // Without one accepted refresh the wait below would be met by the first report alone and prove
    // nothing.
    EXPECT_GT(refreshes.load(), 0);
    // Each accepted refresh must reach the sink, and with one item in the group it adds one
    // change. With all 400 accepted that makes at least 401, counting the first report. The
    // comparison is >= because the group may report changes of its own as well.
    EXPECT_TRUE(waitUntil([&] { return sink->snapshot().size() >= 1u + static_cast<std::size_t>(refreshes.load()); },
                          10s));
    point->Unadvise(cookie);
    point->Release();
    group->Release();
    server->Release();
}

// A child process takes a server object and a group, tells its paths through a pipe and is killed
// without releasing anything. The parent then watches both objects disappear from the server.
TEST_F(OpcBusTest, AKilledClientsObjectsGoAtOnce) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    // The child opens a connection of its own, so the server sees it as a separate client. It
    // leaves through _exit on each path, since returning would run the rest of the test and the
    // fixture's TearDown a second time.
    if (child == 0) {
        auto c = Connection::open();
        std::unique_ptr<Server> s;
        // Ending here closes the child's end of the pipe, so the parent's read returns 0 and its
        // assertion fails instead of waiting for ever.
        if (!c || c->CreateInstance(s) != S_OK) ::_exit(1);
        auto g = addGroup(*s, "held");
        std::vector<ItemResult> r;
        std::vector<HRESULT> e;
        g->AddItems({{"", "Port1.In", true, 1, {}, VT_EMPTY}}, r, e);
        // Both paths on one line, separated by a space; the parent splits them again with >>.
        // Object paths contain no spaces, so this is unambiguous.
        const std::string line = s->path() + " " + g->path() + "\n";
        [[maybe_unused]] auto n = ::write(fds[1], line.data(), line.size());
        ::pause();
        ::_exit(0);
    }
    ::close(fds[1]);
    // The buffer is zeroed and the read takes at most 255 bytes, so the text ends in a zero and
    // can be used as a C string.
    char buf[256] = {};
    // A child that failed gives 0 here, not a hang, because the parent has already closed its own
    // copy of the write end.
    ASSERT_GT(::read(fds[0], buf, sizeof buf - 1), 0);
    ::close(fds[0]);
    std::string serverPath, groupPath;
    {
        std::istringstream in(buf);
        in >> serverPath >> groupPath;
    }
    // Built from the path alone. This makes a proxy but takes no reference on the server, which is
    // why the call below is refused while the child lives.
    Unknown group(connection, groupPath);
    std::string same;
    // It lives while the child holds it, and this process, holding nothing, may not call it.
    EXPECT_EQ(group.QueryInterface(IID_IOPCItemMgt, same), E_ACCESSDENIED);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // Taken after waitpid, so the time the kernel needs to end the child is not counted against
    // the server.
    const auto killed = std::chrono::steady_clock::now();
    EXPECT_TRUE(waitUntil([&] { return Unknown(connection, serverPath).QueryInterface(IID_IUnknown, same) == RPC_E_DISCONNECTED; }, 2s));
    EXPECT_TRUE(waitUntil([&] { return group.QueryInterface(IID_IUnknown, same) == RPC_E_DISCONNECTED; }, 2s));
    // The waits allow 2 s each so that a slow clean-up can be told from none at all; the real
    // limit is this one, for both objects together. Objects gone after 1.5 s would pass the waits
    // and fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - killed, 1s);
}

// Group names belong to the server object: two server objects (of two bus names) both get
// "Group1", each finds its own by name, and removing one's group leaves the other's group and
// item serving. Both names are one process, so references count for the process: B's objects
// stay when B's connection leaves and serve this process's other connection.
TEST_F(OpcBusTest, TwoClientsWithGroupsOfTheSameName) {
    // One side of the comparison, with its proxies and handles. The connection is declared first
    // and so destroyed last, after the proxies that use it.
    struct Client {
        std::shared_ptr<Connection> conn;
        OPCHANDLE hClientGroup;
        std::unique_ptr<Server> server;
        std::unique_ptr<Group> group;
        OPCHANDLE hGroup = 0, hItem = 0;
    };
    // The group handles 1 and 2 are what tells the two apart later, since name, item and item
    // handle are the same for both. hGroup and hItem keep their default 0 until the group is
    // added.
    Client a{connection, 1, {}, {}}, b{Connection::open(), 2, {}, {}};
    ASSERT_TRUE(b.conn);
    // Returns nothing so that ASSERT can be used in it. A fatal failure ends only the lambda, so
    // each caller has to look at HasFatalFailure() before going on. Calling it again for the same
    // client replaces the group proxy and both handles.
    const auto addGroupWithItem = [](Client& c) {
        DWORD revised = 0;
        ASSERT_EQ(c.server->AddGroup("Group1", true, 10, c.hClientGroup, nullptr, nullptr, 1033, c.hGroup, revised,
                                     IID_IOPCGroupStateMgt, c.group),
                  S_OK);
        std::vector<ItemResult> results;
        std::vector<HRESULT> errors;
        ASSERT_EQ(c.group->AddItems({{"", "Port1.In", true, 11, {}, VT_EMPTY}}, results, errors), S_OK);
        c.hItem = results[0].hServer;
    };
    // True if a cache read through the client's own group returns exactly one good item with its
    // client handle and a string value.
    const auto readsItsItem = [](Client& c) {
        std::vector<ItemState> values;
        std::vector<HRESULT> errors;
        return c.group->Read(OPC_DS_CACHE, {c.hItem}, values, errors) == S_OK && errors == std::vector<HRESULT>{S_OK} &&
               values.size() == 1 && values[0].hClient == 11u && values[0].value.vt() == VT_BSTR;
    };
    struct State {
        std::string name;
        OPCHANDLE hClientGroup = 0, hServerGroup = 0;
    };
    // Fetches the whole group state but keeps just the name and the two handles, which are enough
    // to tell whose group answered.
    const auto stateOf = [](Group& g, State& s) {
        DWORD rate = 0, lcid = 0;
        bool active = false;
        std::int32_t bias = 0;
        float deadband = 0;
        return g.GetState(rate, active, s.name, bias, deadband, lcid, s.hClientGroup, s.hServerGroup);
    };
    for (Client* c : {&a, &b}) {
        SCOPED_TRACE(c->hClientGroup);
        ASSERT_EQ(c->conn->CreateInstance(c->server), S_OK);
        addGroupWithItem(*c);
        // Stops the test here, because the assertions in the lambda cannot; the code below would
        // use a group that may be null.
        if (HasFatalFailure()) return;
    }
    // Same name, yet two objects: each server object has its own set of names.
    EXPECT_NE(a.group->path(), b.group->path());
    std::unique_ptr<Group> found;
    // Looks each group up by name through its own server object. Equal paths show that the lookup
    // leads to the same object, and the client handle in the state shows that it is not the other
    // side's "Group1".
    for (Client* c : {&a, &b}) {
        SCOPED_TRACE(c->hClientGroup);
        ASSERT_EQ(c->server->GetGroupByName("Group1", IID_IOPCGroupStateMgt, found), S_OK);
        EXPECT_EQ(found->path(), c->group->path());
        State state;
        ASSERT_EQ(stateOf(*found, state), S_OK);
        EXPECT_EQ(state.name, "Group1");
        EXPECT_EQ(state.hClientGroup, c->hClientGroup);
        EXPECT_EQ(state.hServerGroup, c->hGroup);
        // GetGroupByName hands out a reference of its own, which is given back here without ending
        // the group: the read that follows still works.
        found->Release();
        EXPECT_TRUE(readsItsItem(*c));
    }

    // A removes its group: B's is still found and reads; the name is free again in A's server.
    ASSERT_EQ(a.server->RemoveGroup(a.hGroup, false), S_OK);
    // The group was removed without force while this proxy still held a reference; now that is
    // given up too, and the name must no longer be found.
    a.group->Release();
    EXPECT_EQ(a.server->GetGroupByName("Group1", IID_IOPCGroupStateMgt, found), E_INVALIDARG);
    ASSERT_EQ(b.server->GetGroupByName("Group1", IID_IOPCGroupStateMgt, found), S_OK);
    EXPECT_EQ(found->path(), b.group->path());
    found->Release();
    found.reset();  // the proxy holds B's connection
    EXPECT_TRUE(readsItsItem(b));
    // Adding "Group1" again succeeds, which it could not if the removed group still held the name;
    // it would be a duplicate. From here on a.group, a.hGroup and a.hItem mean the new group.
    addGroupWithItem(a);
    if (HasFatalFailure()) return;

    // B's connection goes away holding its objects: they stay for the process (A's connection
    // reaches them), and A's group and item serve on.
    Group kept(connection, b.group->path());
    // Dropped without calling Release, proxies before the connection. The connection closes only
    // when its last holder is gone, so both proxies have to be reset as well as b.conn;
    // b.hClientGroup stays for the comparison below.
    b.group.reset();
    b.server.reset();
    b.conn.reset();
    State state;
    EXPECT_EQ(stateOf(kept, state), S_OK);
    EXPECT_EQ(state.name, "Group1");
    EXPECT_EQ(state.hClientGroup, b.hClientGroup);
    EXPECT_TRUE(readsItsItem(a));
    ASSERT_EQ(a.server->GetGroupByName("Group1", IID_IOPCGroupStateMgt, found), S_OK);
    EXPECT_EQ(found->path(), a.group->path());
    found->Release();
    ServerStatus status;
    ASSERT_EQ(a.server->GetStatus(status), S_OK);
    // A's server object counts its own groups, so B's group, though still alive in the same server
    // process, is not included.
    EXPECT_EQ(status.groupCount, 1u);
    a.group->Release();
    a.server->Release();
}

TEST_F(OpcBusTest, MalformedCallsGetErrorsAndTheServerKeepsServing) {
    std::unique_ptr<Server> server;
    ASSERT_EQ(connection->CreateInstance(server), S_OK);
    auto group = addGroup(*server, "g");
    // A plain bus connection beside the client library, because the library builds well-formed
    // calls and cannot send the broken ones needed here.
    auto raw = sdbus::createSessionBusConnection();
    // Points at the real group object, so the call below fails for its argument and not for its
    // path: it sends a string where RemoveItems takes a list of handles.
    auto proxy = sdbus::createProxy(*raw, "org.loomcan.Vestrel", group->path());
    // Wrong signature.
    EXPECT_THROW(proxy->callMethod("RemoveItems").onInterface("org.loomcan.opc.IOPCItemMgt").withArguments(std::string("x")),
                 sdbus::Error);
    // Unknown path.
    auto nowhere = sdbus::createProxy(*raw, "org.loomcan.Vestrel", "/org/loomcan/Vestrel/obj/999999");
    EXPECT_THROW(nowhere->callMethod("AddRef").onInterface("org.loomcan.opc.IUnknown"), sdbus::Error);
    // The most handles a call may carry: a result per handle; one more is refused.
    std::vector<OPCHANDLE> many(65'536, 4242);
    std::vector<HRESULT> errors;
    // None of these handles exists, so the call answers S_FALSE with 65,536 codes. The size of the
    // answer is checked too, as it must not be cut short.
    EXPECT_EQ(group->RemoveItems(many, errors), S_FALSE);
    EXPECT_EQ(errors.size(), many.size());
    many.push_back(4242);
    // With 65,537 handles the call is refused as a whole instead of being answered handle by
    // handle.
    EXPECT_EQ(group->RemoveItems(many, errors), E_INVALIDARG);
    // A sink that does not exist is refused; the group goes on.
    std::unique_ptr<ConnectionPoint> point;
    ASSERT_EQ(group->FindConnectionPoint(IID_IOPCDataCallback, point), S_OK);
    DWORD cookie = 0;
    EXPECT_EQ(point->Advise("/no/such/sink", cookie), CONNECT_E_CANNOTCONNECT);
    std::vector<ItemResult> results;
    ASSERT_EQ(group->AddItems({{"", "Port1.In", true, 1, {}, VT_EMPTY}}, results, errors), S_OK);
    // Gives the group time to go through its updates with an active item and no sink. At the
    // requested 10 ms that is about 20 periods, after which the read and GetStatus must still be
    // answered.
    std::this_thread::sleep_for(200ms);
    std::vector<ItemState> values;
    EXPECT_EQ(group->Read(OPC_DS_CACHE, {results[0].hServer}, values, errors), S_OK);
    ServerStatus status;
    EXPECT_EQ(server->GetStatus(status), S_OK);
}

TEST_F(OpcBusTest, ShutdownTellsTheClientAndCutsItOff) {
    std::unique_ptr<Server> server;
    ASSERT_EQ(connection->CreateInstance(server), S_OK);
    auto sink = std::make_shared<RecordingShutdown>();
    std::unique_ptr<ConnectionPoint> point;
    ASSERT_EQ(server->FindConnectionPoint(IID_IOPCShutdown, point), S_OK);
    DWORD cookie = 0;
    ASSERT_EQ(point->Advise(connection->exportSink(sink), cookie), S_OK);
    auto group = addGroup(*server, "g");
    std::vector<ItemState> values;
    std::vector<HRESULT> errors;
    // Shows that the same call works before the signal, so the RPC_E_DISCONNECTED at the end is
    // due to the server's exit. A read of no items is enough for that.
    ASSERT_EQ(group->Read(OPC_DS_CACHE, {}, values, errors), S_OK);
    ::kill(m_serverPid, SIGTERM);
    // The request must reach the sink before the server is gone; the comparison after it also
    // demands that it came exactly once.
    EXPECT_TRUE(waitUntil([&] { return !sink->get().empty(); }, 5s));
    EXPECT_EQ(sink->get(), std::vector<std::string>{"Exiting Server"});
    // Reaps the server and checks for a normal end with status 0, not a death by the signal.
    EXPECT_EQ(loomcan::testing::waitChild(m_serverPid, 10s), 0);
    // The process has been reaped, so its pid may be given to another one; -1 keeps TearDown from
    // signalling it.
    m_serverPid = -1;
    ServerStatus status;
    EXPECT_EQ(server->GetStatus(status), RPC_E_DISCONNECTED);
    EXPECT_EQ(group->Read(OPC_DS_CACHE, {}, values, errors), RPC_E_DISCONNECTED);
}

TEST_F(OpcBusTest, BrowseAndPropertyResultCodesCrossTheWire) {
    std::unique_ptr<Server> server;
    ASSERT_EQ(connection->CreateInstance(server), S_OK);
    DWORD organization = 0;
    std::string id;
    std::unique_ptr<EnumString> names;
    std::vector<std::string> texts;
    std::vector<DWORD> pids;
    std::vector<std::string> descriptions;
    std::vector<VARTYPE> types;
    std::vector<Variant> data;
    std::vector<HRESULT> errors;
    // Browses with the given filter from the current position and fetches up to 100 names into
    // texts. Since there are fewer than that, Next answers S_FALSE, and that is the code the rows
    // expect on success. If the browse fails or gives no enumerator, its own code is returned.
    const auto nextAll = [&](DWORD filter) {
        texts.clear();
        HRESULT hr = server->BrowseOPCItemIDs(filter, "", VT_EMPTY, 0, names);
        if (FAILED(hr) || !names) return hr;
        hr = names->Next(100, texts);
        names->Release();
        return hr;
    };
    // An empty texts list means the row does not check any names, not that there must be none.
    struct Case {
        const char* what;
        std::function<HRESULT()> call;
        HRESULT expected;
        std::vector<std::string> texts;
    };
    // The rows share the browse position kept by the server object, so their order is part of the
    // test. Both refused moves must leave it at the root, or the move down to Port1 would fail.
    // From Port1, "In" is a leaf and GetItemID completes it to "Port1.In", while the flat listing
    // gives full ids.
    const Case cases[] = {
        {"QueryOrganization", [&] { return server->QueryOrganization(organization); }, S_OK, {}},
        {"branches at the root", [&] { return nextAll(OPC_BRANCH); }, S_FALSE, {"Port1"}},
        {"ChangeBrowsePosition up from the root", [&] { return server->ChangeBrowsePosition(OPC_BROWSE_UP, ""); },
         E_FAIL, {}},
        {"ChangeBrowsePosition down to nowhere",
         [&] { return server->ChangeBrowsePosition(OPC_BROWSE_DOWN, "Nowhere"); }, E_INVALIDARG, {}},
        {"ChangeBrowsePosition down", [&] { return server->ChangeBrowsePosition(OPC_BROWSE_DOWN, "Port1"); }, S_OK,
         {}},
        {"leaves of Port1", [&] { return nextAll(OPC_LEAF); }, S_FALSE, {"In"}},
        {"GetItemID", [&] {
             const HRESULT hr = server->GetItemID("In", id);
             // Puts the id where the loop looks for names, so that this row is checked like the
             // browsing ones.
             texts = {id};
             return hr;
         }, S_OK, {"Port1.In"}},
        {"GetItemID unknown", [&] { return server->GetItemID("Nope", id); }, E_FAIL, {}},
        {"flat", [&] { return nextAll(OPC_FLAT); }, S_FALSE, {"Port1.In"}},
        {"Next of too many at once", [&] {
             HRESULT hr = server->BrowseOPCItemIDs(OPC_FLAT, "", VT_EMPTY, 0, names);
             // A count beyond what the server accepts is refused with E_INVALIDARG; it is not
             // lowered to the names that exist.
             if (SUCCEEDED(hr)) hr = names->Next(1'000'000'000, texts);
             names->Release();
             return hr;
         }, E_INVALIDARG, {}},
        {"BrowseAccessPaths", [&] { return server->BrowseAccessPaths("Port1.In", names); }, E_NOTIMPL, {}},
        {"QueryAvailableProperties unknown",
         [&] { return server->QueryAvailableProperties("Nowhere.X", pids, descriptions, types); },
         OPC_E_UNKNOWNITEMID, {}},
        {"GetItemProperties unknown item",
         [&] { return server->GetItemProperties("Nowhere.X", {1}, data, errors); }, OPC_E_UNKNOWNITEMID, {}},
        {"LookupItemIDs", [&] { return server->LookupItemIDs("Port1.In", {2}, texts, errors); }, E_NOTIMPL, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        texts.clear();
        EXPECT_EQ(c.call(), c.expected);
        if (!c.texts.empty()) {
            EXPECT_EQ(texts, c.texts);
        }
    }
    EXPECT_EQ(organization, OPC_NS_HIERARCHIAL);
    ASSERT_EQ(server->QueryAvailableProperties("Port1.In", pids, descriptions, types), S_OK);
    // Fatal at this point so that the list is known to be filled; the descriptions and types must
    // then match it entry for entry.
    ASSERT_GE(pids.size(), 4u);
    EXPECT_EQ(descriptions.size(), pids.size());
    EXPECT_EQ(types.size(), pids.size());
    // An id the server does not know reads as an empty value with S_OK.
    ASSERT_EQ(server->GetItemProperties("Port1.In", {1, 5, 99999}, data, errors), S_OK);
    // One code per requested id in the order asked: 1, 5 and 99999. The last is answered like the
    // others and differs only in its empty value.
    EXPECT_EQ(errors, (std::vector<HRESULT>{S_OK, S_OK, S_OK}));
    ASSERT_EQ(data.size(), 3u);
    EXPECT_EQ(data[0].vt(), VT_I2);
    // The value of property 1 is itself a type code: a 16-bit integer holding VT_BSTR, which is 8.
    // The command line test sees the same 8 in the output of props.
    EXPECT_EQ(data[0].i2(), VT_BSTR);  // the canonical type of a CAN In item
    EXPECT_EQ(data[1].i4(), 1);        // readable only
    EXPECT_EQ(data[2].vt(), VT_EMPTY);
    server->Release();
}

// Reads and writes of DA 2.0: the call's codes come back at once, the completions in the sink.
TEST_F(OpcBusTest, AsyncIO2ResultCodesAndCompletionsCrossTheWire) {
    // Records read completions and lets data changes pass, since the group reports its item on its
    // own and answers Refresh2 as well; those must not be counted as reads.
    class Completions final : public DataCallbackSink {
    public:
        HRESULT OnDataChange(DWORD, OPCHANDLE, HRESULT, HRESULT, const std::vector<OPCHANDLE>&,
                             const std::vector<Variant>&, const std::vector<std::uint16_t>&,
                             const std::vector<FILETIME>&, const std::vector<HRESULT>&) override {
            return S_OK;
        }
        HRESULT OnReadComplete(DWORD tid, OPCHANDLE, HRESULT, HRESULT, const std::vector<OPCHANDLE>& h,
                               const std::vector<Variant>& v, const std::vector<std::uint16_t>&,
                               const std::vector<FILETIME>&, const std::vector<HRESULT>&) override {
            std::lock_guard lock(m);
            // Keeps the text of the first value, or an empty string if the completion carries no
            // values, so that v[0] is not touched on an empty list.
            reads.push_back({tid, h, v.empty() ? std::string() : v[0].bstr().toUtf8()});
            return S_OK;
        }
        struct Read {
            DWORD tid;
            std::vector<OPCHANDLE> handles;
            std::string first;
        };
        std::vector<Read> get() {
            std::lock_guard lock(m);
            return reads;
        }
        std::mutex m;
        std::vector<Read> reads;
    };
    std::unique_ptr<Server> server;
    ASSERT_EQ(connection->CreateInstance(server), S_OK);
    auto group = addGroup(*server, "g");
    std::vector<ItemResult> results;
    std::vector<HRESULT> errors;
    ASSERT_EQ(group->AddItems({{"", "Port1.In", true, 11, {}, VT_EMPTY}}, results, errors), S_OK);
    const OPCHANDLE in = results[0].hServer;
    DWORD cancelId = 0;
    // Starts as false so that the check after the table proves that GetEnable wrote it.
    bool enabled = false;
    auto sink = std::make_shared<Completions>();
    std::unique_ptr<ConnectionPoint> point;
    ASSERT_EQ(group->FindConnectionPoint(IID_IOPCDataCallback, point), S_OK);
    DWORD cookie = 0;
    ASSERT_EQ(point->Advise(connection->exportSink(sink), cookie), S_OK);
    struct Case {
        const char* what;
        std::function<HRESULT()> call;
        HRESULT expected;
        std::vector<HRESULT> perItem;
    };
    // Each request has its own transaction id, 7 to 11, to match completions to calls. Reads 7 and
    // 8 contain the good handle and must complete. Read 9 has only a bad one, so its result is
    // already complete in the call's own codes.
    const Case cases[] = {
        {"Read", [&] { return group->Read({in}, 7, cancelId, errors); }, S_OK, {S_OK}},
        {"Read a bad handle", [&] { return group->Read({in, 777}, 8, cancelId, errors); }, S_FALSE,
         {S_OK, OPC_E_INVALIDHANDLE}},
        {"Read only bad handles", [&] { return group->Read({777}, 9, cancelId, errors); }, S_FALSE,
         {OPC_E_INVALIDHANDLE}},
        {"Write a bad handle", [&] { return group->Write({777}, {Variant::text("x")}, 10, cancelId, errors); },
         S_FALSE, {OPC_E_INVALIDHANDLE}},
        {"Cancel2 unknown", [&] { return group->Cancel2(123456); }, E_FAIL, {}},
        {"SetEnable", [&] { return group->SetEnable(true); }, S_OK, {}},
        {"GetEnable", [&] { return group->GetEnable(enabled); }, S_OK, {}},
        {"Refresh2", [&] { return group->Refresh2(OPC_DS_CACHE, 11, cancelId); }, S_OK, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        errors.clear();
        EXPECT_EQ(c.call(), c.expected);
        EXPECT_EQ(errors, c.perItem);
    }
    EXPECT_TRUE(enabled);
    // Waits for the completions of 7 and 8, which must come in the order the reads were made. Read
    // 7 must carry the client handle 11, not the server handle it was asked with.
    ASSERT_TRUE(waitUntil([&] { return sink->get().size() >= 2; }, 5s));
    const auto reads = sink->get();
    EXPECT_EQ(reads[0].tid, 7u);
    EXPECT_EQ(reads[0].handles, std::vector<OPCHANDLE>{11});
    EXPECT_EQ(reads[1].tid, 8u);
    point->Unadvise(cookie);
    point->Release();
    group->Release();
    server->Release();
}

// loomcan-opc as people run it, against the server on this test's bus.
TEST_F(OpcBusTest, LoomcanOpcEndToEnd) {
    const std::string program = loomcan::testing::programDirectory() + "/loomcan-opc";
    // Registers the server first, because the row for `list` expects to find its entry.
    ASSERT_EQ(loomcan::testing::runProgram(loomcan::testing::programDirectory() + "/vestrel-rudido", {"-RegServer"}), 0);
    // A command line, its exit status and pieces of its output. The rows show three statuses: 0
    // for success, 1 when an item or branch fails, and 2 for a command line that cannot be used.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::vector<std::string> output;  // lines or parts of lines that must appear
    };
    // A read with one good and one unknown item gives 1 but must still print the good one. The
    // write to the existing "Port1.In" fails like the write to an unknown item, so both give 1.
    const Case cases[] = {
        {{"--help"}, 0, {"watch", "browse", "--async"}},
        {{"read"}, 2, {}},
        {{"frobnicate"}, 2, {}},
        {{"list"}, 0, {"Vestrel.Svr.1  {F4BD00DF-57DD-4EC5-B4D7-517672E12B34}  org.loomcan.Vestrel"}},
        {{"status"}, 0, {"state:        running", "groups:       0"}},
        {{"read", "Port1.In"}, 0, {" Port1.In "}},
        {{"read", "--device", "Port1.In"}, 0, {" Port1.In "}},
        {{"--async", "read", "Port1.In"}, 0, {" Port1.In good(0xC0)"}},
        {{"read", "Port1.In", "Nowhere.X"}, 1, {" Port1.In good(0xC0)"}},
        {{"write", "Nowhere.X", "1"}, 1, {}},
        {{"write", "Port1.In", "t1232AB01"}, 1, {}},  // CAN In is read-only
        {{"browse"}, 0, {"Port1/", "  In"}},
        {{"browse", "Port1"}, 0, {"In"}},
        {{"browse", "Nowhere"}, 1, {}},
        {{"browse", "--flat"}, 0, {"Port1.In"}},
        {{"props", "Port1.In"}, 0, {"    1  Item Canonical DataType      8"}},
        {{"props", "Nowhere.X"}, 1, {}},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        std::string output;
        EXPECT_EQ(loomcan::testing::runProgram(program, c.args, {}, &output, 20s), c.status);
        // Searches for each piece anywhere in the output, so extra lines do no harm; a failure
        // prints the whole output.
        for (const auto& want : c.output) EXPECT_NE(output.find(want), std::string::npos) << output;
    }

    // watch prints the first value at once and ends with status 0 on SIGINT.
    loomcan::testing::ProgramStart how;
    // watch keeps running, so its output goes to a file that can be read meanwhile; waiting for
    // the program to end would not work here.
    how.outputPath = m_dir + "/watch.out";
    how.endWithTest = true;
    const pid_t watch = loomcan::testing::startProgram(program, {"watch", "--rate", "50", "Port1.In"}, how);
    EXPECT_TRUE(waitUntil([&] {
        return loomcan::testing::readFile(how.outputPath).find(" Port1.In good(0xC0)") != std::string::npos;
    }, 5s));
    ::kill(watch, SIGINT);
    EXPECT_EQ(loomcan::testing::waitChild(watch, 5s), 0);
}

// DA 1.0 over the wire: IDataObject with a sink object in this process, IOPCAsyncIO, and the
// streams' formats from the server's registry.
TEST_F(OpcBusTest, Da1StreamsAndResultCodesCrossTheWire) {
    // Notes the format and the length of each stream. The content is not decoded, and the lock is
    // needed because the calls arrive on another thread than the one that polls get().
    class Streams final : public AdviseSink {
    public:
        void OnDataChange(std::uint32_t format, const std::vector<std::uint8_t>& stream) override {
            std::lock_guard lock(m);
            got.push_back({format, stream.size()});
        }
        std::vector<std::pair<std::uint32_t, std::size_t>> get() {
            std::lock_guard lock(m);
            return got;
        }
        std::mutex m;
        std::vector<std::pair<std::uint32_t, std::size_t>> got;
    };
    const std::uint32_t data = connection->RegisterClipboardFormat("OPCSTMFORMATDATA");
    const std::uint32_t dataTime = connection->RegisterClipboardFormat("OPCSTMFORMATDATATIME");
    const std::uint32_t writeComplete = connection->RegisterClipboardFormat("OPCSTMFORMATWRITECOMPLETE");
    // Registered clipboard formats start at 0xC000 and end at 0xFFFF, so the casts to 16 bits
    // below lose nothing.
    ASSERT_GE(data, 0xC000u);
    EXPECT_EQ(connection->RegisterClipboardFormat("opcstmformatdata"), data);  // names compare without case
    std::unique_ptr<Server> server;
    ASSERT_EQ(connection->CreateInstance(server), S_OK);
    auto group = addGroup(*server, "g");
    std::vector<ItemResult> results;
    std::vector<HRESULT> errors;
    ASSERT_EQ(group->AddItems({{"", "Port1.In", true, 11, {}, VT_EMPTY}}, results, errors), S_OK);
    const OPCHANDLE in = results[0].hServer;
    auto sink = std::make_shared<Streams>();
    // The path is kept because two DAdvise rows use the same sink.
    const std::string sinkPath = connection->exportSink(sink);
    FormatEtc format;
    format.cfFormat = static_cast<std::uint16_t>(dataTime);
    // A copy that differs only in its format: `format` is advised, `other` is only asked for once
    // through GetData.
    FormatEtc other = format;
    other.cfFormat = static_cast<std::uint16_t>(data);
    // conn keeps the connection number for the DUnadvise at the end. The second DAdvise writes to
    // tid instead, so the refused attempt cannot overwrite it.
    DWORD conn = 0, tid = 0;
    StgMedium medium;
    struct Case {
        const char* what;
        std::function<HRESULT()> call;
        HRESULT expected;
        std::vector<HRESULT> perItem;
    };
    // The order carries the test: the first read must come before DAdvise to find no connection.
    // The DUnadvise row passes a format number, which is no connection number. The read with one
    // bad handle still has a good item, so it and the Refresh each send a stream. The write finds
    // no connection because none was advised with the write-complete format.
    const Case cases[] = {
        {"Read before DAdvise", [&] { return group->Read(dataTime, OPC_DS_CACHE, {in}, tid, errors); },
         CONNECT_E_NOCONNECTION, {}},
        {"Read on the write-complete connection",
         [&] { return group->Read(writeComplete, OPC_DS_CACHE, {in}, tid, errors); }, E_INVALIDARG, {}},
        {"DAdvise", [&] { return group->DAdvise(format, 0, sinkPath, conn); }, S_OK, {}},
        {"DAdvise twice", [&] { return group->DAdvise(format, 0, sinkPath, tid); }, CONNECT_E_ADVISELIMIT, {}},
        {"DUnadvise of a connection never made", [&] { return group->DUnadvise(data); }, OLE_E_NOCONNECTION, {}},
        {"Read a bad handle", [&] { return group->Read(dataTime, OPC_DS_CACHE, {in, 12345}, tid, errors); }, S_FALSE,
         {S_OK, OPC_E_INVALIDHANDLE}},
        {"Refresh", [&] { return group->Refresh(dataTime, OPC_DS_CACHE, tid); }, S_OK, {}},
        {"Write a bad handle", [&] { return group->Write(writeComplete, {12345}, {Variant::text("x")}, tid, errors); },
         CONNECT_E_NOCONNECTION, {}},
        {"Cancel unknown", [&] { return group->Cancel(987654); }, E_FAIL, {}},
        {"GetData", [&] { return group->GetData(other, medium); }, S_OK, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        errors.clear();
        EXPECT_EQ(c.call(), c.expected);
        EXPECT_EQ(errors, c.perItem);
    }
    EXPECT_EQ(medium.tymed, TYMED_HGLOBAL);
    EXPECT_FALSE(medium.data.empty());  // the stream's bytes came across
    // Two streams at least: one for the read and one for the refresh.
    ASSERT_TRUE(waitUntil([&] { return sink->get().size() >= 2; }, 5s));
    // All streams must have the advised format; the other one came back as GetData's result and
    // must not show up at the sink.
    for (const auto& [fmt, bytes] : sink->get()) {
        EXPECT_EQ(fmt, dataTime);
        EXPECT_GT(bytes, 0u);
    }
    EXPECT_EQ(group->DUnadvise(conn), S_OK);
    group->Release();
    server->Release();
}

TEST_F(OpcBusTest, EnumeratorsCrossTheWire) {
    std::unique_ptr<Server> server;
    ASSERT_EQ(connection->CreateInstance(server), S_OK);
    auto group = addGroup(*server, "g");
    std::vector<ItemResult> results;
    std::vector<HRESULT> errors;
    ASSERT_EQ(group->AddItems({{"", "Port1.In", true, 11, {}, VT_EMPTY}}, results, errors), S_OK);
    auto sink = std::make_shared<RecordingSink>();
    const std::string sinkPath = connection->exportSink(sink);
    std::unique_ptr<ConnectionPoint> point;
    ASSERT_EQ(group->FindConnectionPoint(IID_IOPCDataCallback, point), S_OK);
    DWORD cookie = 0;
    ASSERT_EQ(point->Advise(sinkPath, cookie), S_OK);

    // These are filled by some rows and used by later ones, so a failed row can take the ones
    // after it down with it.
    std::unique_ptr<EnumItemAttributes> items, itemsCopy;
    std::vector<ItemAttributes> attributes;
    std::unique_ptr<EnumConnections> connections;
    std::vector<ConnectData> connectData;
    std::unique_ptr<EnumConnectionPoints> points;
    std::vector<std::unique_ptr<ConnectionPoint>> pointList;
    std::string path;
    struct Case {
        const char* what;
        std::function<HRESULT()> call;
        HRESULT expected;
    };
    // With one item in the group, Next(10) delivers it and says S_FALSE because fewer came than
    // were asked for; the next call finds nothing. After Reset, Skip(5) runs past the single item
    // and leaves the enumerator at the end, and Clone is taken in that state. The refused count
    // and the wrong interface come after the clone, so they do not affect it.
    const Case cases[] = {
        {"CreateEnumerator", [&] { return group->CreateEnumerator(IID_IEnumOPCItemAttributes, items); }, S_OK},
        {"items Next", [&] { return items->Next(10, attributes); }, S_FALSE},
        {"items Next past the end", [&] { return items->Next(1, attributes); }, S_FALSE},
        {"items Reset", [&] { return items->Reset(); }, S_OK},
        {"items Skip past the end", [&] { return items->Skip(5); }, S_FALSE},
        {"items Clone", [&] { return items->Clone(itemsCopy); }, S_OK},
        {"items Next of too many", [&] { return items->Next(1'000'000'000, attributes); }, E_INVALIDARG},
        {"CreateEnumerator of another interface",
         [&] { return group->CreateEnumerator(IID_IOPCItemMgt, items); }, E_NOINTERFACE},
        {"EnumConnections", [&] { return point->EnumConnections(connections); }, S_OK},
        {"connections Next", [&] { return connections->Next(4, connectData); }, S_FALSE},
        {"EnumConnectionPoints", [&] { return group->EnumConnectionPoints(points); }, S_OK},
        {"points Next", [&] { return points->Next(4, pointList); }, S_FALSE},
        {"GetConnectionPointContainer", [&] { return point->GetConnectionPointContainer(path); }, S_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(), c.expected);
    }
    EXPECT_EQ(path, group->path());  // the group's identity, on its one path
    // Fatal, since the lines below call through the pointer.
    ASSERT_TRUE(itemsCopy);
    ASSERT_EQ(itemsCopy->Reset(), S_OK);  // the copy started where the original stood: at the end
    // The copy delivers the item again although the original stands at its end, so the two have
    // separate positions.
    ASSERT_EQ(itemsCopy->Next(10, attributes), S_FALSE);
    ASSERT_EQ(attributes.size(), 1u);
    EXPECT_EQ(attributes[0].itemId, "Port1.In");
    EXPECT_EQ(attributes[0].hClient, 11u);
    EXPECT_EQ(attributes[0].canonicalDataType, VT_BSTR);
    // The single connection must be the one made above, with the sink's path and the cookie that
    // Advise returned.
    ASSERT_EQ(connectData.size(), 1u);
    EXPECT_EQ(connectData[0].sinkPath, sinkPath);
    EXPECT_EQ(connectData[0].cookie, cookie);
    // The group offers one connection point, and it is the one for data callbacks.
    ASSERT_EQ(pointList.size(), 1u);
    IID iid{};
    EXPECT_EQ(pointList[0]->GetConnectionInterface(iid), S_OK);
    EXPECT_EQ(iid, IID_IOPCDataCallback);
    point->Unadvise(cookie);
    group->Release();
    server->Release();
}

// The README's python3-dbus example, exactly as the README shows it.
TEST_F(OpcBusTest, ReadmePythonExampleReceivesADataChange) {
    const std::string readme = loomcan::testing::readFile(LOOMCAN_README);
    // Finds the block by an HTML comment that a reader of the README does not see. The marker
    // includes the opening fence, so the code starts right after it; changing that comment or
    // fence in the README makes the assertion below fail.
    const std::string marker = "<!-- readme-example: opc-python -->\n```python\n";
    const auto start = readme.find(marker);
    ASSERT_NE(start, std::string::npos);
    // Searched from behind the marker, so an earlier block's closing fence cannot match.
    const auto end = readme.find("\n```\n", start + marker.size());
    ASSERT_NE(end, std::string::npos);
    const std::string script = m_dir + "/readme_opc_example.py";
    {
        // The inner block closes the file before python opens it; otherwise part of the script
        // could still be in the stream's buffer.
        std::ofstream out(script);
        // Takes the code with the newline of its last line but without the closing fence. The
        // marker is 46 characters long: if it starts at 100 and the end is found at 300, the text
        // runs from 146 for 300 + 1 - 100 - 46 = 155 characters, up to and including 300.
        out << readme.substr(start + marker.size(), end + 1 - start - marker.size());
    }
    std::string output;
    EXPECT_EQ(loomcan::testing::runProgram("/usr/bin/python3", {script}, {}, &output, 30s), 0);
    EXPECT_NE(output.find("item 7: quality 0xC0"), std::string::npos) << output;
}

// A client of its own on the same bus (the same user) that calls this client's sinks as if
// it were the server. Each call's D-Bus error name, or "" when the sink answered.
class SinkForger {
public:
    // A separate bus connection has a unique name of its own, and by that name a receiver can tell
    // this caller from the server.
    SinkForger() : m_conn(sdbus::createSessionBusConnection()) {}
    // The arguments of OnDataChange and OnReadComplete have the same types in the same order, so
    // one body serves both and only the method name changes. The value "forged" is what the tests
    // look for in the sink afterwards.
    std::string dataChange(const std::string& client, const std::string& path, const char* method = "OnDataChange") {
        const std::vector<sdbus::Struct<std::uint16_t, sdbus::Variant>> values{
            {VT_BSTR, sdbus::Variant(std::string("forged"))}};
        return call(client, path, [&](sdbus::IProxy& p) {
            std::uint32_t hr = 0;
            p.callMethod(method)
                .onInterface("org.loomcan.opc.IOPCDataCallback")
                .withTimeout(std::chrono::microseconds(5s))
                .withArguments(std::uint32_t{0}, std::uint32_t{1}, std::uint32_t{0}, std::uint32_t{0},
                               std::vector<std::uint32_t>{11}, values, std::vector<std::uint16_t>{0xC0},
                               std::vector<std::uint64_t>{0}, std::vector<std::uint32_t>{0})
                .storeResultsTo(hr);
        });
    }
    // A write completion carries no values, qualities or times, hence its shorter argument list.
    std::string writeComplete(const std::string& client, const std::string& path) {
        return call(client, path, [&](sdbus::IProxy& p) {
            std::uint32_t hr = 0;
            p.callMethod("OnWriteComplete")
                .onInterface("org.loomcan.opc.IOPCDataCallback")
                .withTimeout(std::chrono::microseconds(5s))
                .withArguments(std::uint32_t{0}, std::uint32_t{1}, std::uint32_t{0}, std::vector<std::uint32_t>{11},
                               std::vector<std::uint32_t>{0})
                .storeResultsTo(hr);
        });
    }
    std::string shutdown(const std::string& client, const std::string& path) {
        return call(client, path, [&](sdbus::IProxy& p) {
            std::uint32_t hr = 0;
            p.callMethod("ShutdownRequest")
                .onInterface("org.loomcan.opc.IOPCShutdown")
                .withTimeout(std::chrono::microseconds(5s))
                .withArguments(std::string("forged"))
                .storeResultsTo(hr);
        });
    }
    // This method has no result to store, but the call still waits for its reply, so a refusal is
    // seen here like in the others.
    std::string stream(const std::string& client, const std::string& path) {
        return call(client, path, [&](sdbus::IProxy& p) {
            p.callMethod("OnDataChange")
                .onInterface("org.loomcan.opc.IAdviseSink")
                .withTimeout(std::chrono::microseconds(5s))
                .withArguments(std::uint32_t{0xC001}, std::vector<std::uint8_t>{1, 2, 3});
        });
    }

private:
    // Runs one call against a sink and turns a thrown error into its name. Any error counts,
    // including a time-out, so callers compare with the exact name they expect.
    std::string call(const std::string& client, const std::string& path, const std::function<void(sdbus::IProxy&)>& f) {
        auto proxy = sdbus::createProxy(*m_conn, client, path);
        try {
            f(*proxy);
        } catch (const sdbus::Error& e) {
            return e.getName();
        }
        return "";
    }
    std::unique_ptr<sdbus::IConnection> m_conn;
};

// Two atomics are enough here, without a lock, because the test asks only whether a stream has
// come and whether one of them was the forged one.
class RecordingStreams final : public AdviseSink {
public:
    void OnDataChange(std::uint32_t, const std::vector<std::uint8_t>& stream) override {
        // The flag is raised and not lowered again, so one forged stream among many real ones is
        // still noticed.
        if (stream == std::vector<std::uint8_t>{1, 2, 3}) forged = true;  // what the forger sends
        ++count;
    }
    std::atomic<int> count{0};
    std::atomic<bool> forged{false};
};

// Every sink answers only the server it was advised to: another program of the same user
// that calls them gets AccessDenied and the sinks hear nothing of it, while the server's own
// callbacks keep arriving. A sink never advised answers no one.
TEST_F(OpcBusTest, SinksAnswerOnlyTheServerTheyWereAdvisedTo) {
    std::unique_ptr<Server> server;
    ASSERT_EQ(connection->CreateInstance(server), S_OK);
    auto group = addGroup(*server, "g");
    ASSERT_TRUE(group);
    auto data = std::make_shared<RecordingSink>();
    auto shutdown = std::make_shared<RecordingShutdown>();
    auto streams = std::make_shared<RecordingStreams>();
    auto unadvised = std::make_shared<RecordingSink>();
    // All four sinks are exported and so have a path that can be called; only the first three are
    // then advised to a server.
    const std::string dataPath = connection->exportSink(data), shutdownPath = connection->exportSink(shutdown);
    const std::string streamPath = connection->exportSink(streams), unadvisedPath = connection->exportSink(unadvised);
    std::unique_ptr<ConnectionPoint> dataPoint, shutdownPoint;
    DWORD dataCookie = 0, shutdownCookie = 0, streamConnection = 0;
    ASSERT_EQ(group->FindConnectionPoint(IID_IOPCDataCallback, dataPoint), S_OK);
    ASSERT_EQ(dataPoint->Advise(dataPath, dataCookie), S_OK);
    ASSERT_EQ(server->FindConnectionPoint(IID_IOPCShutdown, shutdownPoint), S_OK);
    ASSERT_EQ(shutdownPoint->Advise(shutdownPath, shutdownCookie), S_OK);
    FormatEtc format;
    format.cfFormat = static_cast<std::uint16_t>(connection->RegisterClipboardFormat("OPCSTMFORMATDATATIME"));
    ASSERT_EQ(group->DAdvise(format, 0, streamPath, streamConnection), S_OK);
    std::vector<ItemResult> results;
    std::vector<HRESULT> errors;
    ASSERT_EQ(group->AddItems({{"", "Port1.In", true, 11, {}, VT_EMPTY}}, results, errors), S_OK);
    // The server must have got through to both sinks first. If it had not, the refusals below
    // could come from sinks that refuse everyone.
    ASSERT_TRUE(waitUntil([&] { return !data->snapshot().empty() && streams->count > 0; }, 5s));  // the server's

    SinkForger forger;
    // A client owns no well-known name in this test, so the forger addresses it by the unique name
    // the bus gave it.
    const std::string me = connection->uniqueName();
    struct Case {
        const char* what;
        std::function<std::string()> call;
    };
    const Case cases[] = {
        {"IOPCDataCallback.OnDataChange", [&] { return forger.dataChange(me, dataPath); }},
        {"IOPCDataCallback.OnReadComplete", [&] { return forger.dataChange(me, dataPath, "OnReadComplete"); }},
        {"IOPCDataCallback.OnWriteComplete", [&] { return forger.writeComplete(me, dataPath); }},
        {"IOPCShutdown.ShutdownRequest", [&] { return forger.shutdown(me, shutdownPath); }},
        {"IAdviseSink.OnDataChange", [&] { return forger.stream(me, streamPath); }},
        {"a sink never advised", [&] { return forger.dataChange(me, unadvisedPath); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(), "org.freedesktop.DBus.Error.AccessDenied");
    }
    // Refusing the caller is not enough: the sinks must also not have been handed the data. The
    // shutdown sink and the unadvised one have had no call at all.
    for (const auto& change : data->snapshot()) EXPECT_NE(change.text, "forged");
    EXPECT_TRUE(shutdown->get().empty());
    EXPECT_TRUE(unadvised->snapshot().empty());
    EXPECT_FALSE(streams->forged);

    // While a forger floods the sink, the server's callbacks still arrive: a refresh reports
    // the item again.
    std::atomic<bool> stop{false};
    std::atomic<int> refused{0};
    // The thread makes its own forger, so its bus connection is used by no other thread. It counts
    // only the calls refused with AccessDenied.
    std::thread flood([&] {
        SinkForger f;
        while (!stop) {
            if (f.dataChange(me, dataPath) == "org.freedesktop.DBus.Error.AccessDenied") ++refused;
        }
    });
    // Makes sure that the flood is well under way before the refresh is asked for.
    EXPECT_TRUE(waitUntil([&] { return refused > 200; }, 20s));
    // Taken before the refresh, so that the wait looks for a change that came after it.
    const std::size_t before = data->snapshot().size();
    DWORD cancelId = 0;
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(group->Refresh2(OPC_DS_CACHE, 5, cancelId), S_OK);
    EXPECT_TRUE(waitUntil([&] { return data->snapshot().size() > before; }, 5s));
    const auto took = std::chrono::steady_clock::now() - asked;
    // Set before the join, or the thread would run on for ever. Between its start and here the
    // checks are EXPECT and not ASSERT: leaving early would destroy a thread that is still
    // joinable, which ends the program.
    stop = true;
    flood.join();
    std::printf("refresh answered in %lld ms while a forger's %d calls were refused\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
                refused.load());
    for (const auto& change : data->snapshot()) EXPECT_NE(change.text, "forged");
    dataPoint->Unadvise(dataCookie);
    shutdownPoint->Unadvise(shutdownCookie);
    group->DUnadvise(streamConnection);
    group->Release();
    server->Release();
}

// A server that comes back under a new unique name reaches a sink only once the sink is
// advised to it; the sink then hears the new server.
TEST_F(OpcBusTest, ASinkAdvisedAgainHearsTheRestartedServer) {
    // The sink is exported once, and the same object and path serve both servers; only the Advise
    // is made again.
    auto sink = std::make_shared<RecordingSink>();
    const std::string sinkPath = connection->exportSink(sink);
    // One full round as a client: get a server, add a group, advise the sink, add an item and wait
    // for its report. The client handle tells the rounds apart: 11 from the first server, 12 from
    // the restarted one.
    const auto adviseAndAdd = [&](OPCHANDLE hClient) {
        std::unique_ptr<Server> server;
        // Repeated until it works, because in the second round the server has only just been
        // started again.
        EXPECT_TRUE(waitUntil([&] { return connection->CreateInstance(server) == S_OK; }, 10s));
        if (!server) return;
        auto group = addGroup(*server, "g");
        std::unique_ptr<ConnectionPoint> point;
        DWORD cookie = 0;
        ASSERT_EQ(group->FindConnectionPoint(IID_IOPCDataCallback, point), S_OK);
        ASSERT_EQ(point->Advise(sinkPath, cookie), S_OK);
        std::vector<ItemResult> results;
        std::vector<HRESULT> errors;
        ASSERT_EQ(group->AddItems({{"", "Port1.In", true, hClient, {}, VT_EMPTY}}, results, errors), S_OK);
        EXPECT_TRUE(waitUntil(
            [&] {
                const auto s = sink->snapshot();
                // Searches all changes instead of looking at the first, since the sink still holds
                // those of the earlier round.
                return std::any_of(s.begin(), s.end(), [&](const auto& c) { return c.handle == hClient; });
            },
            5s));
    };
    adviseAndAdd(11);
    ::kill(m_serverPid, SIGKILL);
    // Reaps the killed server before startServer() overwrites its pid.
    loomcan::testing::waitChild(m_serverPid, 10s);
    startServer();
    adviseAndAdd(12);
}

// A call whose server dies before answering is RPC_E_DISCONNECTED at once; one whose server
// lives but does not answer in time is RPC_E_TIMEOUT. Both for calls through the event loop
// (GetStatus) and for the synchronous Read from the calling thread.
TEST_F(OpcBusTest, ADeadServerIsDisconnectedAndASilentOneTimesOut) {
    std::unique_ptr<Server> server;
    ASSERT_EQ(connection->CreateInstance(server), S_OK);
    auto group = addGroup(*server, "g");
    ASSERT_TRUE(group);
    std::vector<ItemState> values;
    std::vector<HRESULT> errors;
    ServerStatus status;
    struct Case {
        const char* what;
        std::function<HRESULT()> call;
    };
    // The lambdas capture server and group by reference, so after a restart they use the new
    // proxies assigned at the end of the loop.
    const Case cases[] = {
        {"GetStatus", [&] { return server->GetStatus(status); }},
        {"sync Read", [&] { return group->Read(OPC_DS_CACHE, {}, values, errors); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Shows that the call works before the server is stopped, so the time-out below has no
        // other cause.
        ASSERT_EQ(c.call(), S_OK);
        // Alive but stopped: the call's time-out runs out.
        connection->setCallTimeout(1s);
        // A stopped process keeps its bus connection, so the bus has no reason to report it gone
        // and the call just waits.
        ASSERT_EQ(::kill(m_serverPid, SIGSTOP), 0);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(c.call(), RPC_E_TIMEOUT);
        // The call must use its full second; an earlier return would mean that something else
        // ended it.
        EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
        ASSERT_EQ(::kill(m_serverPid, SIGCONT), 0);
        // Repeated because the server may need a moment after SIGCONT, and the next row has to
        // start with one that answers.
        EXPECT_TRUE(waitUntil([&] { return c.call() == S_OK; }, 10s));
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Stopped with the call waiting, then killed: the bus answers for it at once.
        connection->setCallTimeout(60s);
        ASSERT_EQ(::kill(m_serverPid, SIGSTOP), 0);
        // With the time-out at 60 s, an answer within 30 s cannot come from the time-out; it must
        // come from the lost connection.
        const auto start = std::chrono::steady_clock::now();
        // The call blocks, so it runs on a thread of its own while this one kills the server.
        auto pending = std::async(std::launch::async, c.call);
        std::this_thread::sleep_for(300ms);  // sent by now; if not, the server is gone when it is
        // SIGKILL takes effect on a stopped process too, so no SIGCONT is needed and the server
        // gets no chance to answer.
        ASSERT_EQ(::kill(m_serverPid, SIGKILL), 0);
        EXPECT_EQ(pending.get(), RPC_E_DISCONNECTED);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
        loomcan::testing::waitChild(m_serverPid, 10s);
        m_serverPid = -1;
        startServer();
        std::unique_ptr<Server> fresh;
        ASSERT_TRUE(waitUntil([&] { return connection->CreateInstance(fresh) == S_OK; }, 10s));
        // The old proxies belong to objects of the dead server, so both are replaced before the
        // next row calls through them.
        server = std::move(fresh);
        group = addGroup(*server, "g");
        ASSERT_TRUE(group);
    }
}

// True once `pid` has ended (gone, or a zombie its parent has not reaped yet).
bool ended(pid_t pid) {
    // Signal 0 sends nothing and only checks that the process exists. A zombie still passes this
    // check, so its state has to be read as well.
    if (::kill(pid, 0) != 0) return true;
    const std::string stat = loomcan::testing::readFile("/proc/" + std::to_string(pid) + "/stat");
    // The state letter follows the program name, which stands in parentheses and may contain
    // spaces or a ')' itself. Searching from the end finds the real one: in "12 (a) b) Z 1" the
    // last ')' is followed by a space and then, two places on, by the Z.
    const auto paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

// Registration by the command line's tokens, then activation from the written .service file
// on a bus whose service directory is the test's: the server comes up on the first call and
// ends about a second after its last object goes, released or held by a killed client.
TEST(OpcRegistrationTest, RegisteredServerIsActivatedAndEndsAfterItsLastObject) {
    const std::string dir = loomcan::testing::scratchDirectory();
    const std::string data = dir + "/reg-data";
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    // An installed package's registration: another server, and this one under a stale path
    // that the user's own registration hides.
    const std::string system = dir + "/system-data";
    ::setenv("XDG_DATA_DIRS", ("relative:" + system).c_str(), 1);
    ::mkdir(system.c_str(), 0700);
    ::mkdir((system + "/loomcan").c_str(), 0700);
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // ListServers() reads it. Its first entry has the same ProgID as the user's registration but
    // another description, by which a wrong choice would show.
    std::ofstream(system + "/loomcan/opc-servers.ini")
        << "[Vestrel.Svr.1]\nCLSID={F4BD00DF-57DD-4EC5-B4D7-517672E12B34}\nBusName=org.loomcan.Vestrel\n"
           "Description=stale\n\n[Other.Svr.1]\nCLSID={00000000-0000-0000-0000-000000000001}\n"
           "BusName=org.example.Other\nDescription=Other\n";
    const std::string server = loomcan::testing::programDirectory() + "/vestrel-rudido";
    const std::string serviceFile = data + "/dbus-1/services/org.loomcan.Vestrel.service";
    const std::string iniFile = data + "/loomcan/opc-servers.ini";
    // The arguments of one run, and whether both registration files must exist after it.
    struct Case {
        std::vector<std::string> args;
        bool registered;
    };
    // The expected state flips from row to row, so each run has to change something to pass. The
    // rows show that both '-' and '/' work, that case does not matter, that the first of two
    // tokens decides, and that a token is also found behind other text, as in "x/UnregServer". The
    // last row leaves the server registered for the rest of the test.
    const Case cases[] = {
        {{"-RegServer"}, true},       {{"/unregserver"}, false},
        {{"/REGSERVER"}, true},       {{"-UnregServer", "-RegServer"}, false},
        {{"-RegServer", "/UnregServer"}, true}, {{"x/UnregServer"}, false},
        {{"-RegServer"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
        EXPECT_EQ(loomcan::testing::runProgram(server, c.args, {{"XDG_DATA_HOME", data}}), 0);
        EXPECT_EQ(::access(serviceFile.c_str(), F_OK) == 0, c.registered);
        EXPECT_EQ(::access(iniFile.c_str(), F_OK) == 0, c.registered);
    }
    // The bus starts the server with this line, so it must name the program by its full path and
    // pass -Embedding.
    EXPECT_NE(loomcan::testing::readFile(serviceFile).find("Exec=" + server + " -Embedding\n"), std::string::npos);
    const auto listed = ListServers();
    // Three entries lie on the search path, but the two for Vestrel.Svr.1 count as one. The user's
    // comes first, and its description shows that it won over the stale one.
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].progId, "Vestrel.Svr.1");
    EXPECT_EQ(listed[0].description, "Vestrel DA Server");
    EXPECT_EQ(listed[0].categories.size(), 2u);
    EXPECT_EQ(listed[1].progId, "Other.Svr.1");

    const std::string config = dir + "/bus.conf";
    {
        std::ofstream out(config);
        // The service directory is the one the registration wrote to, so the bus can start the
        // server from there; nothing in this test starts it directly.
        out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>\n"
            << "<servicedir>" << data << "/dbus-1/services</servicedir>\n"
            << "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
               "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    }
    pid_t bus = -1;
    const std::string address = startBus({"--config-file=" + config}, bus);
    ASSERT_FALSE(address.empty());
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    auto raw = sdbus::createSessionBusConnection();
    auto dbusProxy = sdbus::createProxy(*raw, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    // Asks the bus for the process behind the server's name. With no owner the bus answers with an
    // error, and the result is 0. Asking does not start the server, so this can be used without
    // disturbing what is being tested.
    const auto serverPid = [&]() -> pid_t {
        std::uint32_t pid = 0;
        try {
            dbusProxy->callMethod("GetConnectionUnixProcessID")
                .onInterface("org.freedesktop.DBus")
                .withArguments(std::string("org.loomcan.Vestrel"))
                .storeResultsTo(pid);
        } catch (const sdbus::Error&) {
        }
        return static_cast<pid_t>(pid);
    };
    std::vector<pid_t> started;
    {
        // A released object: the activated server ends about a second later.
        auto c = Connection::open();
        ASSERT_TRUE(c);
        std::unique_ptr<Server> s;
        // Tried once, without a retry loop: the bus starts the server for this call and holds the
        // message until the name is taken.
        ASSERT_EQ(c->CreateInstance(s), S_OK);
        const pid_t pid = serverPid();
        ASSERT_GT(pid, 0);
        started.push_back(pid);
        // Longer than the one-second period of the server's check, so a server that overlooked the
        // held object would be gone by now.
        std::this_thread::sleep_for(1500ms);
        EXPECT_FALSE(ended(pid));  // held: it serves on
        ASSERT_EQ(s->Release(), S_OK);
        const auto released = std::chrono::steady_clock::now();
        // The bus started this process, so it is no child of the test and cannot be waited for
        // with waitpid; its end is polled instead.
        EXPECT_TRUE(waitUntil([&] { return ended(pid); }, 5s));
        EXPECT_LT(std::chrono::steady_clock::now() - released, 3s);  // the check runs once a second
    }
    {
        // A client killed while it holds a group with an active item.
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            auto c = Connection::open();
            std::unique_ptr<Server> s;
            // Ends the child without its byte, so the parent's read gives 0 and not 1, and the
            // assertion there stops the test.
            if (!c || c->CreateInstance(s) != S_OK) ::_exit(1);
            OPCHANDLE h = 0;
            DWORD revised = 0;
            std::unique_ptr<Group> g;
            s->AddGroup("held", true, 10, 1, nullptr, nullptr, 1033, h, revised, IID_IOPCItemMgt, g);
            std::vector<ItemResult> r;
            std::vector<HRESULT> e;
            g->AddItems({{"", "Port1.In", true, 1, {}, VT_EMPTY}}, r, e);
            // One byte tells the parent that the group and its item are in place; killing the
            // child earlier would test less.
            [[maybe_unused]] auto n = ::write(fds[1], "x", 1);
            ::pause();
            ::_exit(0);
        }
        ::close(fds[1]);
        char x = 0;
        ASSERT_EQ(::read(fds[0], &x, 1), 1);
        ::close(fds[0]);
        const pid_t pid = serverPid();
        ASSERT_GT(pid, 0);
        // The first server has ended, so this client's call must have started another; the same
        // pid would mean that the old one lived on.
        EXPECT_EQ(std::find(started.begin(), started.end(), pid), started.end());  // a new server
        started.push_back(pid);
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        const auto killed = std::chrono::steady_clock::now();
        EXPECT_TRUE(waitUntil([&] { return ended(pid); }, 5s));
        EXPECT_LT(std::chrono::steady_clock::now() - killed, 3s);
    }
    // Whatever should still be running after a failed check is killed, since the test has no other
    // hold on these processes.
    for (pid_t pid : started) {
        if (!ended(pid)) ::kill(pid, SIGKILL);
    }
    // The proxy refers to the connection, so it goes first, and both go before the bus is stopped.
    dbusProxy.reset();
    raw.reset();
    ::kill(bus, SIGTERM);
    ::waitpid(bus, nullptr, 0);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

// The installed policy of the system bus, on a system-type bus of this test: root (the server
// and one client) gets through, including the callbacks into the client's sink; a user
// outside the group "loomcan" is refused, as a client and as a caller of the sink.
TEST(OpcSystemBusTest, PolicyAdmitsRootAndRefusesOthers) {
    // Running a client under another user id takes root, and the forging script is started through
    // setpriv; without either the test is skipped, not failed.
    if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) {
        GTEST_SKIP() << "needs root and setpriv to run a client as another user";
    }
    const std::string dir = loomcan::testing::scratchDirectory();
    const std::string config = dir + "/system.conf";
    {
        std::ofstream out(config);
        // Like a system bus, the base rules forbid owning names and sending method calls, except
        // to the bus itself, which each client needs to connect. Whatever gets through beyond that
        // is owed to the included policy file. The include stands after the default rules because
        // later rules override earlier ones.
        out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>system</type><listen>unix:tmpdir=/tmp</listen>\n"
               "<policy context=\"default\"><allow user=\"*\"/><deny own=\"*\"/>"
               "<deny send_type=\"method_call\"/><allow send_type=\"signal\"/>"
               "<allow send_requested_reply=\"true\" send_type=\"method_return\"/>"
               "<allow send_requested_reply=\"true\" send_type=\"error\"/>"
               "<allow receive_type=\"method_call\"/><allow receive_type=\"method_return\"/>"
               "<allow receive_type=\"error\"/><allow receive_type=\"signal\"/>"
               "<allow send_destination=\"org.freedesktop.DBus\" send_interface=\"org.freedesktop.DBus\"/>"
               "</policy>\n"
            << "<include>" << LOOMCAN_BUS_POLICY << "</include></busconfig>\n";
    }
    pid_t bus = -1;
    const std::string address = startBus({"--config-file=" + config}, bus);
    ASSERT_FALSE(address.empty());
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    loomcan::testing::ProgramStart how;
    how.endWithTest = true;
    const pid_t server = loomcan::testing::startProgram(loomcan::testing::programDirectory() + "/vestrel-rudido",
                                                        {"--headless", "--system", writeConfiguration(dir, {{"In", tagdb::kRangeCanIn}})}, how);
    // The argument true selects the system bus, which the environment variable set above points to
    // this test's own bus. The server is told the same by --system.
    auto connection = Connection::open(true);
    ASSERT_TRUE(connection);
    std::unique_ptr<Server> s;
    ASSERT_TRUE(waitUntil([&] { return connection->CreateInstance(s) == S_OK; }, 10s));
    OPCHANDLE h = 0;
    DWORD revised = 0;
    std::unique_ptr<Group> g;
    ASSERT_EQ(s->AddGroup("g", true, 10, 1, nullptr, nullptr, 1033, h, revised, IID_IOPCGroupStateMgt, g), S_OK);
    auto sink = std::make_shared<RecordingSink>();
    std::unique_ptr<ConnectionPoint> point;
    ASSERT_EQ(g->FindConnectionPoint(IID_IOPCDataCallback, point), S_OK);
    DWORD cookie = 0;
    // The path is kept because the forging script needs it together with this connection's unique
    // name.
    const std::string sinkPath = connection->exportSink(sink);
    ASSERT_EQ(point->Advise(sinkPath, cookie), S_OK);
    std::vector<ItemResult> results;
    std::vector<HRESULT> errors;
    ASSERT_EQ(g->AddItems({{"", "Port1.In", true, 11, {}, VT_EMPTY}}, results, errors), S_OK);
    EXPECT_TRUE(waitUntil([&] { return !sink->snapshot().empty(); }, 5s));  // the callback got through

    // Another user forging a data change into root's sink: the bus refuses it (not the
    // library's own check, whose message differs), and the sink hears nothing.
    const char* forger = R"py(
import sys, dbus
bus = dbus.bus.BusConnection(sys.argv[1])
sink = bus.get_object(sys.argv[2], sys.argv[3], introspect=False)
try:
    sink.OnDataChange(dbus.UInt32(0), dbus.UInt32(1), dbus.UInt32(0), dbus.UInt32(0),
                      dbus.Array([dbus.UInt32(11)], signature="u"),
                      dbus.Array([dbus.Struct((dbus.UInt16(8), "forged"), signature="qv")], signature="(qv)"),
                      dbus.Array([dbus.UInt16(0xC0)], signature="q"), dbus.Array([dbus.UInt64(0)], signature="t"),
                      dbus.Array([dbus.UInt32(0)], signature="u"), dbus_interface="org.loomcan.opc.IOPCDataCallback")
    print("answered")
except dbus.exceptions.DBusException as e:
    print(e.get_dbus_name(), e.get_dbus_message())
)py";
    std::string forged;
    // With -c, python puts the arguments after the script at sys.argv[1] and up: the bus address,
    // the client's unique name and the sink's path. The script catches the D-Bus error and prints
    // it, so status 0 is expected even though its call is refused.
    EXPECT_EQ(loomcan::testing::runProgram("/usr/bin/setpriv",
                                           {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3",
                                            "-c", forger, address, connection->uniqueName(), sinkPath},
                                           {}, &forged),
              0);
    EXPECT_NE(forged.find("org.freedesktop.DBus.Error.AccessDenied"), std::string::npos) << forged;
    // Both refusals have the same error name, so only the message tells them apart. The library's
    // own text must be absent, which shows that the call did not get as far as the client.
    EXPECT_EQ(forged.find("only the OPC server"), std::string::npos) << forged;  // the bus said no
    for (const auto& change : sink->snapshot()) EXPECT_NE(change.text, "forged");

    // Each step that can go wrong has its own status: 3 for changing the user, 4 for connecting, 5
    // for any result other than the refusal.
    const int status = loomcan::testing::runInChild([] {
        // The order is needed: groups can be dropped and changed only with root's rights, and
        // setuid gives those up. Clearing the supplementary groups matters because the policy
        // admits by group.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) return 3;
        auto c = Connection::open(true);
        if (!c) return 4;
        // Bounds the wait, so a policy that lost the call silently would end in a time-out and
        // status 5 and not hold up the test.
        c->setCallTimeout(std::chrono::milliseconds(3000));
        std::unique_ptr<Server> other;
        return c->CreateInstance(other) == RPC_E_DISCONNECTED ? 0 : 5;
    });
    EXPECT_EQ(status, 0);  // refused
    point->Unadvise(cookie);
    g->Release();
    s->Release();
    // Closes the client before the server and the bus are ended, as in the fixture's TearDown.
    connection.reset();
    ::kill(server, SIGTERM);
    EXPECT_EQ(loomcan::testing::waitChild(server, 10s), 0);
    ::kill(bus, SIGTERM);
    ::waitpid(bus, nullptr, 0);
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
}  // namespace loomcan::opc::client
