// The client library against the real vestrel-rudido, each test on a private bus of its own
// (a dbus-daemon started here and ended by its pid).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <sstream>
#include <mutex>
#include <thread>

#include <sdbus-c++/sdbus-c++.h>

#include "loomcan/opc/document/doc.h"
#include "loomcan/opc/tagdb/doc.h"
#include "loomcan/opc/tagdb/ranges.h"
#include "loomcan/opc_client.h"
#include "test_support.h"

namespace loomcan::opc::client {
namespace {

using namespace com;
using namespace std::chrono_literals;
using loomcan::testing::waitUntil;

const std::string kGroupIid = formatGuid(IID_IOPCGroupStateMgt);

// A configuration with one simulated device "Port1" holding "In" (CAN In, text).
std::string writeConfiguration(const std::string& dir) {
    document::CDoc doc;
    auto dev = std::make_unique<tagdb::OLoomCANDevice>();
    dev->name = "Port1";
    dev->simulate = 1;
    dev->params.nID = tagdb::kLoomCANDeviceId;
    dev->params.deviceKind = tagdb::kLoomCANDeviceKind;
    dev->parent = &doc.root;
    auto t = std::make_unique<tagdb::OLoomCANTag>();
    t->name = "In";
    t->m_CANCH = tagdb::kRangeCanIn;
    t->strRange = t->strRange2 = std::string(tagdb::RangeName(tagdb::kRangeCanIn));
    t->canonicalType = VT_BSTR;
    t->value = Variant::text("t1232AB01");
    t->quality = OPC_QUALITY_GOOD;
    dev->InsertTagByName(std::move(t));
    doc.root.groups.push_back(std::move(dev));
    const std::string path = dir + "/plant.tdb";
    EXPECT_TRUE(tagdb::SaveDocumentFile(doc, path));
    return path;
}

class RecordingSink final : public DataCallbackSink {
public:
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
    std::vector<Change> snapshot() {
        std::lock_guard lock(m_lock);
        return changes;
    }

private:
    std::mutex m_lock;
    std::vector<Change> changes;
};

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

class OpcBusTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = loomcan::testing::scratchDirectory();
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        m_busPid = ::fork();
        if (m_busPid == 0) {
            ::dup2(fds[1], 3);
            ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nosyslog", "--print-address=3",
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        char buf[512] = {};
        std::size_t got = 0;
        while (got < sizeof buf - 1) {
            const auto n = ::read(fds[0], buf + got, sizeof buf - 1 - got);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
            if (std::memchr(buf, '\n', got)) break;
        }
        ::close(fds[0]);
        std::string address(buf, got);
        while (!address.empty() && address.back() == '\n') address.pop_back();
        ASSERT_FALSE(address.empty());
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        startServer();
        connection = Connection::open();
        ASSERT_TRUE(connection);
        std::unique_ptr<Server> probe;
        ASSERT_TRUE(waitUntil([&] { return connection->CreateInstance(probe) == S_OK; }, 10s));
        probe->Release();
    }
    void startServer() {
        const std::string tdb = writeConfiguration(m_dir);
        loomcan::testing::ProgramStart how;
        how.endWithTest = true;
        m_serverPid = loomcan::testing::startProgram(loomcan::testing::programDirectory() + "/vestrel-rudido",
                                                     {"--headless", tdb}, how);
    }
    void TearDown() override {
        connection.reset();
        if (m_serverPid > 0) {
            ::kill(m_serverPid, SIGTERM);
            loomcan::testing::waitChild(m_serverPid, 15s);
        }
        if (m_busPid > 0) {
            ::kill(m_busPid, SIGTERM);
            ::waitpid(m_busPid, nullptr, 0);
        }
    }
    std::unique_ptr<Group> addGroup(Server& server, const std::string& name, bool active = true) {
        OPCHANDLE h = 0;
        DWORD revised = 0;
        std::unique_ptr<Group> g;
        EXPECT_EQ(server.AddGroup(name, active, 10, 1, nullptr, nullptr, 1033, h, revised, IID_IOPCGroupStateMgt, g),
                  S_OK);
        return g;
    }

    std::string m_dir;
    pid_t m_busPid = -1;
    pid_t m_serverPid = -1;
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
    struct Case {
        const char* what;
        std::function<HRESULT()> call;
        HRESULT expected;
    };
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
    ASSERT_EQ(point->Advise(connection->exportSink(sink), cookie), S_OK);

    std::vector<ItemResult> results;
    std::vector<HRESULT> errors;
    ASSERT_EQ(group->AddItems({{"", "Port1.In", true, 11, {}, VT_EMPTY}, {"", "Nowhere.X", true, 12, {}, VT_EMPTY}},
                              results, errors),
              S_FALSE);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0], S_OK);
    EXPECT_EQ(errors[1], OPC_E_UNKNOWNITEMID);
    const OPCHANDLE in = results[0].hServer;
    EXPECT_EQ(results[0].canonicalDataType, VT_BSTR);

    ASSERT_TRUE(waitUntil([&] { return !sink->snapshot().empty(); }, 5s));
    const auto first = sink->snapshot().front();
    EXPECT_EQ(first.handle, 11u);
    EXPECT_EQ(first.quality & 0xC0, 0xC0);  // a new item is reported with its cached value

    std::vector<ItemState> values;
    struct Case {
        const char* what;
        std::function<HRESULT()> call;
        HRESULT expected;
        std::vector<HRESULT> perItem;
    };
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
             group->RemoveItems({in}, errors);
             return group->RemoveItems({in}, errors);
         }, S_FALSE, {OPC_E_INVALIDHANDLE}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        errors.clear();
        EXPECT_EQ(c.call(), c.expected);
        EXPECT_EQ(errors, c.perItem);
    }
    EXPECT_EQ(point->Unadvise(cookie), S_OK);
    EXPECT_EQ(point->Unadvise(cookie), CONNECT_E_NOCONNECTION);
    point->Release();
    group->Release();
    server->Release();
}

TEST_F(OpcBusTest, AKilledClientsObjectsGoAtOnce) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        auto c = Connection::open();
        std::unique_ptr<Server> s;
        if (!c || c->CreateInstance(s) != S_OK) ::_exit(1);
        auto g = addGroup(*s, "held");
        std::vector<ItemResult> r;
        std::vector<HRESULT> e;
        g->AddItems({{"", "Port1.In", true, 1, {}, VT_EMPTY}}, r, e);
        const std::string line = s->path() + " " + g->path() + "\n";
        [[maybe_unused]] auto n = ::write(fds[1], line.data(), line.size());
        ::pause();
        ::_exit(0);
    }
    ::close(fds[1]);
    char buf[256] = {};
    ASSERT_GT(::read(fds[0], buf, sizeof buf - 1), 0);
    ::close(fds[0]);
    std::string serverPath, groupPath;
    {
        std::istringstream in(buf);
        in >> serverPath >> groupPath;
    }
    Unknown group(connection, groupPath);
    std::string same;
    EXPECT_EQ(group.QueryInterface(IID_IOPCItemMgt, same), S_OK);  // it lives while the child holds it
    EXPECT_EQ(same, groupPath);
    EXPECT_EQ(group.Release(), S_OK);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    const auto killed = std::chrono::steady_clock::now();
    EXPECT_TRUE(waitUntil([&] { return Unknown(connection, serverPath).QueryInterface(IID_IUnknown, same) == RPC_E_DISCONNECTED; }, 2s));
    EXPECT_TRUE(waitUntil([&] { return group.QueryInterface(IID_IUnknown, same) == RPC_E_DISCONNECTED; }, 2s));
    EXPECT_LT(std::chrono::steady_clock::now() - killed, 1s);
}

TEST_F(OpcBusTest, MalformedCallsGetErrorsAndTheServerKeepsServing) {
    std::unique_ptr<Server> server;
    ASSERT_EQ(connection->CreateInstance(server), S_OK);
    auto group = addGroup(*server, "g");
    auto raw = sdbus::createSessionBusConnection();
    auto proxy = sdbus::createProxy(*raw, "org.loomcan.Vestrel", group->path());
    // Wrong signature.
    EXPECT_THROW(proxy->callMethod("RemoveItems").onInterface("org.loomcan.opc.IOPCItemMgt").withArguments(std::string("x")),
                 sdbus::Error);
    // Unknown path.
    auto nowhere = sdbus::createProxy(*raw, "org.loomcan.Vestrel", "/org/loomcan/Vestrel/obj/999999");
    EXPECT_THROW(nowhere->callMethod("AddRef").onInterface("org.loomcan.opc.IUnknown"), sdbus::Error);
    // A million handles: a result per handle.
    std::vector<OPCHANDLE> many(1'000'000, 4242);
    std::vector<HRESULT> errors;
    EXPECT_EQ(group->RemoveItems(many, errors), S_FALSE);
    EXPECT_EQ(errors.size(), many.size());
    // A sink that does not exist: its callbacks fail, the group goes on.
    std::unique_ptr<ConnectionPoint> point;
    ASSERT_EQ(group->FindConnectionPoint(IID_IOPCDataCallback, point), S_OK);
    DWORD cookie = 0;
    EXPECT_EQ(point->Advise("/no/such/sink", cookie), S_OK);
    std::vector<ItemResult> results;
    ASSERT_EQ(group->AddItems({{"", "Port1.In", true, 1, {}, VT_EMPTY}}, results, errors), S_OK);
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
    ::kill(m_serverPid, SIGTERM);
    EXPECT_TRUE(waitUntil([&] { return !sink->get().empty(); }, 5s));
    EXPECT_EQ(sink->get(), std::vector<std::string>{"Exiting Server"});
    EXPECT_EQ(loomcan::testing::waitChild(m_serverPid, 10s), 0);
    m_serverPid = -1;
    ServerStatus status;
    EXPECT_EQ(server->GetStatus(status), RPC_E_DISCONNECTED);
}

}  // namespace
}  // namespace loomcan::opc::client
