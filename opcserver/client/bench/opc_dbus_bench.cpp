// The OPC server over D-Bus against a plain sdbus-c++ echo method on the same private bus in
// the same run: synchronous cache reads of one item per call (goal: at least 0.8 of the echo
// rate), and the server's memory with 10 clients x 10 groups x 100 items.
//
//   opc_dbus_bench [SECONDS]     (vestrel-rudido is looked for beside this program)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

#include "loomcan/opc/document/doc.h"
#include "loomcan/opc/tagdb/doc.h"
#include "loomcan/opc/tagdb/ranges.h"
#include "loomcan/opc_client.h"

using namespace loomcan;
using namespace loomcan::opc;
using namespace loomcan::opc::client;
using Clock = std::chrono::steady_clock;

namespace {

std::string programDirectory() {
    char buf[4096];
    const auto n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string p(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    return p.substr(0, p.rfind('/'));
}

// A configuration with "Port1" holding `count` CAN In tags "In0".. (simulated).
std::string writeConfiguration(const std::string& dir, int count) {
    document::CDoc doc;
    auto dev = std::make_unique<tagdb::OLoomCANDevice>();
    dev->name = "Port1";
    dev->simulate = 1;
    dev->params.nID = tagdb::kLoomCANDeviceId;
    dev->params.deviceKind = tagdb::kLoomCANDeviceKind;
    dev->parent = &doc.root;
    for (int i = 0; i < count; ++i) {
        auto t = std::make_unique<tagdb::OLoomCANTag>();
        t->name = "In" + std::to_string(i);
        t->m_CANCH = tagdb::kRangeCanIn;
        t->strRange = t->strRange2 = std::string(tagdb::RangeName(tagdb::kRangeCanIn));
        t->canonicalType = com::VT_BSTR;
        dev->InsertTagByName(std::move(t));
    }
    doc.root.groups.push_back(std::move(dev));
    const std::string path = dir + "/bench.tdb";
    tagdb::SaveDocumentFile(doc, path);
    return path;
}

pid_t startBus(std::string& address) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 3);
        ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nosyslog", "--print-address=3",
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    char buf[512] = {};
    const auto n = ::read(fds[0], buf, sizeof buf - 1);
    ::close(fds[0]);
    address.assign(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    while (!address.empty() && address.back() == '\n') address.pop_back();
    return pid;
}

long rssKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

std::unique_ptr<Group> addGroup(Server& s, const std::string& name, const std::vector<std::string>& ids,
                                std::vector<OPCHANDLE>& handles) {
    OPCHANDLE h = 0;
    DWORD revised = 0;
    std::unique_ptr<Group> g;
    if (s.AddGroup(name, true, 1000, 1, nullptr, nullptr, 1033, h, revised, com::IID_IOPCItemMgt, g) != com::S_OK)
        return nullptr;
    std::vector<ItemDef> defs;
    for (std::size_t i = 0; i < ids.size(); ++i) defs.push_back({"", ids[i], true, static_cast<OPCHANDLE>(i), {}, com::VT_EMPTY});
    std::vector<ItemResult> results;
    std::vector<com::HRESULT> errors;
    g->AddItems(defs, results, errors);
    for (const auto& r : results) handles.push_back(r.hServer);
    return g;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    char dirTemplate[] = "/tmp/opc-dbus-bench.XXXXXX";
    const std::string dir = ::mkdtemp(dirTemplate);
    std::string address;
    const pid_t bus = startBus(address);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    const pid_t server = ::fork();
    if (server == 0) {
        const std::string tdb = writeConfiguration(dir, 100);
        const std::string program = programDirectory() + "/vestrel-rudido";
        ::execl(program.c_str(), program.c_str(), "--headless", tdb.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }

    // The echo object on a connection of its own, served by its own thread.
    auto echoConn = sdbus::createSessionBusConnection("org.loomcan.EchoBench");
    auto echo = sdbus::createObject(*echoConn, "/echo");
    echo->registerMethod("Echo").onInterface("org.loomcan.Echo").implementedAs([](std::uint32_t v) { return v; });
    echo->finishRegistration();
    echoConn->enterEventLoopAsync();

    auto c = Connection::open();
    std::unique_ptr<Server> s;
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < until && (!c || c->CreateInstance(s) != com::S_OK)) ::usleep(50'000);
    if (!s) {
        std::fprintf(stderr, "opc_dbus_bench: the server did not come up\n");
        return 1;
    }
    std::vector<OPCHANDLE> handles;
    auto g = addGroup(*s, "read", {"Port1.In0"}, handles);

    auto raw = sdbus::createSessionBusConnection();
    auto echoProxy = sdbus::createProxy(*raw, "org.loomcan.EchoBench", "/echo");
    const auto rate = [seconds](auto&& once) {
        long n = 0;
        const auto start = Clock::now();
        const auto end = start + std::chrono::duration<double>(seconds);
        while (Clock::now() < end) {
            once();
            ++n;
        }
        return n / std::chrono::duration<double>(Clock::now() - start).count();
    };
    const double echoRate = rate([&] {
        std::uint32_t out = 0;
        echoProxy->callMethod("Echo").onInterface("org.loomcan.Echo").withArguments(std::uint32_t{7}).storeResultsTo(out);
    });
    std::vector<ItemState> values;
    std::vector<com::HRESULT> errors;
    const double readRate = rate([&] { g->Read(com::OPC_DS_CACHE, handles, values, errors); });
    auto groupProxy = sdbus::createProxy(*raw, "org.loomcan.Vestrel", g->path());
    const double rawReadRate = rate([&] {
        std::uint32_t hr = 0;
        std::vector<sdbus::Struct<std::uint32_t, std::uint64_t, std::uint16_t, std::uint16_t,
                                  sdbus::Struct<std::uint16_t, sdbus::Variant>>> states;
        std::vector<std::uint32_t> e;
        groupProxy->callMethod("Read")
            .onInterface("org.loomcan.opc.IOPCSyncIO")
            .withArguments(com::OPC_DS_CACHE, handles)
            .storeResultsTo(hr, states, e);
    });
    std::printf("echo (plain sdbus-c++ call):         %10.0f calls/s\n", echoRate);
    std::printf("IOPCSyncIO.Read by a plain call:     %10.0f calls/s  ratio %.2f\n", rawReadRate,
                rawReadRate / echoRate);
    std::printf("IOPCSyncIO.Read, cache, 1 item:      %10.0f calls/s  ratio %.2f (goal >= 0.80)\n", readRate,
                readRate / echoRate);
    g->Release();

    // Memory: 10 clients x 10 groups x 100 items.
    const long before = rssKiB(server);
    std::vector<std::string> ids;
    for (int i = 0; i < 100; ++i) ids.push_back("Port1.In" + std::to_string(i));
    std::vector<std::shared_ptr<Connection>> clients;
    std::vector<std::unique_ptr<Server>> servers;
    std::vector<std::unique_ptr<Group>> groups;
    for (int k = 0; k < 10; ++k) {
        auto cc = Connection::open();
        std::unique_ptr<Server> ss;
        if (!cc || cc->CreateInstance(ss) != com::S_OK) continue;
        for (int j = 0; j < 10; ++j) {
            std::vector<OPCHANDLE> h;
            groups.push_back(addGroup(*ss, "g" + std::to_string(j), ids, h));
        }
        servers.push_back(std::move(ss));
        clients.push_back(cc);
    }
    ::usleep(500'000);
    const long after = rssKiB(server);
    std::printf("server memory: %ld KiB with one client, %ld KiB with %zu clients x 10 groups x 100 items "
                "(%.1f KiB per group)\n",
                before, after, clients.size(), groups.empty() ? 0.0 : double(after - before) / groups.size());

    groups.clear();
    servers.clear();
    clients.clear();
    s.reset();
    c.reset();
    echoConn->leaveEventLoop();
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
    ::kill(bus, SIGTERM);
    ::waitpid(bus, nullptr, 0);
    std::remove((dir + "/bench.tdb").c_str());
    ::rmdir(dir.c_str());
    return 0;
}
