// The OPC server over D-Bus against a plain sdbus-c++ echo method on the same private bus in
// the same run: synchronous cache reads of one item per call (goal: at least 0.8 of the echo
// rate), and the server's memory with 10 clients x 10 groups x 100 items.
//
// Then data changes to one client: a second server on 50 LoomCAN devices (ports 0..49) of a
// hub of this run's own, one "CAN In" tag each with 20 items on it (1000 items in a group at
// 10 ms), while this program writes one record into every port's CAN In ring every 10 ms (no
// engine: the benchmark is the plant). With 1 group and with 10 groups (each with its own
// sink): callbacks/s per group (goal: 100, one per update cycle), items/s, cycles delivered
// (per port, distinct records that reached the client) against records written, the time from
// writing a record to the callback that carries it (p50, p99), and the server's processor use
// from /proc/<pid>/stat (share of one core; goal with 1 group: at most 30 %).
//
// With OPC_BENCH_BASELINE naming another vestrel-rudido (an earlier build), the synchronous
// calls and both data-change cases run on it too, just before this build's, in the same run.
//
// Then 19 clients x 5 groups x 100 items at 100 ms, callbacks per second alone and beside a
// 20th client whose sinks never answer; the ratio (goal: at least 0.95).
//
// Last, the server's threads and resident memory with 1, 100 and 5000 groups (active, one
// item, 1 s) of one client (the server's limit of groups per client raised to 5000).
//
// The caller check (the calling name's process from the cache, then whether it holds a
// reference on the object) is timed on the server's own table and cache with 5000 objects,
// against the time of one synchronous Read measured above (goal: under 5 %).
//
//   tests/support/hub_sandbox.sh opc_dbus_bench [SECONDS [changes]]
//                                (vestrel-rudido is looked for beside this program;
//                                 "changes": the data-change cases alone)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

#include "loomcan/bobbin.h"
#include "loomcan/opc/document/doc.h"
#include "loomcan/opc/tagdb/doc.h"
#include "loomcan/opc/tagdb/ranges.h"
#include "loomcan/opc_client.h"
#include "../src/bus_support.h"
#include "dispatch.h"
#include "object_table.h"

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

// A configuration with "Port1" holding `count` simulated tags of one range, named
// <prefix>0, <prefix>1, ..., saved as <dir>/<file>.
std::string writeTags(const std::string& dir, int count, std::int16_t range, const char* prefix, const char* file) {
    document::CDoc doc;
    auto dev = std::make_unique<tagdb::OLoomCANDevice>();
    dev->name = "Port1";
    dev->simulate = 1;
    dev->params.nID = tagdb::kLoomCANDeviceId;
    dev->params.deviceKind = tagdb::kLoomCANDeviceKind;
    dev->parent = &doc.root;
    for (int i = 0; i < count; ++i) {
        auto t = std::make_unique<tagdb::OLoomCANTag>();
        t->name = prefix + std::to_string(i);
        t->m_CANCH = range;
        t->strRange = t->strRange2 = std::string(tagdb::RangeName(range));
        t->canonicalType = com::VT_BSTR;
        dev->InsertTagByName(std::move(t));
    }
    doc.root.groups.push_back(std::move(dev));
    const std::string path = dir + "/" + file;
    tagdb::SaveDocumentFile(doc, path);
    return path;
}

// CAN In tags "In0".. in bench.tdb.
std::string writeConfiguration(const std::string& dir, int count) {
    return writeTags(dir, count, tagdb::kRangeCanIn, "In", "bench.tdb");
}

constexpr int kPorts = 50;
constexpr int kItemsPerPort = 20;
constexpr DWORD kRate = 10;

// 50 LoomCAN devices "Port0".."Port49" on ports 0..49, each with one "CAN In" tag "In". A
// pass hands everything waiting in a port's ring to the port's first CAN In tag, so 20
// items on one tag (not 20 tags) make 20 items that change with every record.
std::string writeCanConfiguration(const std::string& dir) {
    document::CDoc doc;
    for (int p = 0; p < kPorts; ++p) {
        auto dev = std::make_unique<tagdb::OLoomCANDevice>();
        dev->name = "Port" + std::to_string(p);
        dev->portNo = static_cast<std::uint8_t>(p);
        dev->params.nID = tagdb::kLoomCANDeviceId;
        dev->params.deviceKind = tagdb::kLoomCANDeviceKind;
        dev->parent = &doc.root;
        auto t = std::make_unique<tagdb::OLoomCANTag>();
        t->name = "In";
        t->m_CANCH = tagdb::kRangeCanIn;
        t->LoomCANPortNo = static_cast<std::uint8_t>(p);
        t->strRange = t->strRange2 = std::string(tagdb::RangeName(tagdb::kRangeCanIn));
        t->canonicalType = com::VT_BSTR;
        dev->InsertTagByName(std::move(t));
        doc.root.groups.push_back(std::move(dev));
    }
    const std::string path = dir + "/can.tdb";
    tagdb::SaveDocumentFile(doc, path);
    return path;
}

// The server under test: the one beside this program.
std::string serverProgram() { return programDirectory() + "/vestrel-rudido"; }

// The server to compare with in the same run (OPC_BENCH_BASELINE, e.g. an earlier build's
// vestrel-rudido); empty for none.
std::string baselineProgram() {
    const char* p = std::getenv("OPC_BENCH_BASELINE");
    return p != nullptr ? std::string(p) : std::string();
}

pid_t startServer(const std::string& tdb, const std::string& program = serverProgram()) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl(program.c_str(), program.c_str(), "--headless", tdb.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

// User plus system time of a process in seconds.
double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = all.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(all.substr(close + 2));
    std::string f;
    unsigned long long utime = 0, stime = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && (fields >> f); ++i) {
        if (i == 14) utime = std::stoull(f);
        if (i == 15) stime = std::stoull(f);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The processor time of all of a process's threads in seconds, to the nanosecond (the
// scheduler's own count per thread), for short runs where clock ticks are too coarse.
double preciseCpuSeconds(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    unsigned long long ns = 0;
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
        std::ifstream in(task.path() / "schedstat");
        unsigned long long run = 0;
        if (in >> run) ns += run;
    }
    return static_cast<double>(ns) / 1e9;
}

int hexDigit(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// The bus daemon this run started (its processor use is shown beside the server's).
pid_t g_busPid = -1;

// When each record was written (ns on the steady clock), by sequence number.
using WriteTimes = std::vector<std::atomic<std::int64_t>>;

std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Counts callbacks and items, and per port the records (sequence numbers) that arrived; the
// time from writing port 0's record to the callback that carries it.
class CountingSink final : public DataCallbackSink {
public:
    explicit CountingSink(const WriteTimes& written) : m_written(written) {}
    HRESULT OnDataChange(DWORD, OPCHANDLE, HRESULT, HRESULT, const std::vector<OPCHANDLE>& clients,
                         const std::vector<com::Variant>& values, const std::vector<std::uint16_t>&,
                         const std::vector<com::FILETIME>&, const std::vector<HRESULT>&) override {
        std::lock_guard lock(m_mutex);
        if (!m_counting) return com::S_OK;
        ++m_callbacks;
        m_items += clients.size();
        const auto now = Clock::now();
        if (m_last != Clock::time_point{}) {
            const double gapMs = std::chrono::duration<double, std::milli>(now - m_last).count();
            m_maxGapMs = std::max(m_maxGapMs, gapMs);
            m_longGaps += gapMs > 1.5 * kRate;
        }
        m_last = now;
        for (std::size_t i = 0; i < clients.size() && i < values.size(); ++i) {
            if (clients[i] % kItemsPerPort != 0 || values[i].vt() != com::VT_BSTR) continue;  // one item per port
            // "t" + 3-digit id + length + data: the first four data bytes carry the sequence
            // number, lowest byte first.
            const std::string text = values[i].bstr().toUtf8();
            if (text.size() < 13 || text[0] != 't') continue;
            std::uint32_t seq = 0;
            for (int b = 0; b < 4; ++b)
                seq |= static_cast<std::uint32_t>(hexDigit(text[static_cast<std::size_t>(5 + 2 * b)]) * 16 +
                                                  hexDigit(text[static_cast<std::size_t>(6 + 2 * b)]))
                       << (8 * b);
            m_seen[clients[i] / kItemsPerPort].insert(seq);
            if (clients[i] == 0 && seq < m_written.size()) {
                const std::int64_t at = m_written[seq].load();
                if (at != 0) m_latencyMs.push_back(static_cast<double>(nowNs() - at) / 1e6);
            }
        }
        return com::S_OK;
    }
    void count(bool on) {
        std::lock_guard lock(m_mutex);
        m_counting = on;
    }

    std::mutex m_mutex;
    bool m_counting = false;
    std::uint64_t m_callbacks = 0, m_items = 0, m_longGaps = 0;
    Clock::time_point m_last{};
    double m_maxGapMs = 0;
    std::set<std::uint32_t> m_seen[kPorts];
    std::vector<double> m_latencyMs;
    const WriteTimes& m_written;
};

void writeRecord(std::uint8_t port, std::uint32_t seq) {
    std::uint8_t bytes[32] = {};
    bytes[9] = port;  // identifier
    bytes[14] = 8;    // length
    for (int b = 0; b < 4; ++b) bytes[15 + b] = static_cast<std::uint8_t>(seq >> (8 * b));
    BOBN_WriteCAN_In(port, 32, bytes);
}

// `groups` groups of one client, each with the 1000 items at 10 ms and a sink of its own, on
// the server `program`; `label` names it in the figures.
void dataChanges(const std::string& dir, double seconds, int groups, const std::string& program, const char* label) {
    for (int p = 0; p < kPorts; ++p) BOBN_ClearCAN_In(static_cast<std::uint32_t>(p));
    const pid_t server = startServer(writeCanConfiguration(dir), program);
    auto c = Connection::open();
    std::unique_ptr<Server> s;
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < until && (!c || c->CreateInstance(s) != com::S_OK)) ::usleep(50'000);
    if (!s) {
        std::fprintf(stderr, "opc_dbus_bench: the CAN server did not come up\n");
        ::kill(server, SIGTERM);
        ::waitpid(server, nullptr, 0);
        return;
    }
    // Sequence numbers start at 1 and count cycles of 10 ms; room for the whole run.
    WriteTimes written(static_cast<std::size_t>((seconds + 5) * 1000 / kRate) + 1000);
    struct Subscription {
        OPCHANDLE handle = 0;
        std::unique_ptr<Group> group;
        std::shared_ptr<CountingSink> sink;
        std::unique_ptr<ConnectionPoint> point;
        DWORD cookie = 0;
    };
    std::vector<Subscription> subs(static_cast<std::size_t>(groups));
    std::vector<ItemDef> defs;
    for (int p = 0; p < kPorts; ++p)
        for (int k = 0; k < kItemsPerPort; ++k)
            defs.push_back({"", "Port" + std::to_string(p) + ".In", true,
                            static_cast<OPCHANDLE>(p * kItemsPerPort + k), {}, com::VT_EMPTY});
    for (int k = 0; k < groups; ++k) {
        Subscription& sub = subs[static_cast<std::size_t>(k)];
        DWORD revised = 0;
        s->AddGroup("busy" + std::to_string(k), true, kRate, 1, nullptr, nullptr, 1033, sub.handle, revised,
                    com::IID_IOPCItemMgt, sub.group);
        sub.sink = std::make_shared<CountingSink>(written);
        HRESULT advised = com::E_FAIL;
        if (sub.group && sub.group->FindConnectionPoint(com::IID_IOPCDataCallback, sub.point) == com::S_OK)
            advised = sub.point->Advise(c->exportSink(sub.sink), sub.cookie);
        std::vector<ItemResult> results;
        std::vector<HRESULT> errors;
        const HRESULT added = sub.group ? sub.group->AddItems(defs, results, errors) : com::E_FAIL;
        if (advised != com::S_OK || added != com::S_OK) {
            std::fprintf(stderr, "opc_dbus_bench: group set-up failed (Advise %08X, AddItems %08X)\n",
                         static_cast<unsigned>(advised), static_cast<unsigned>(added));
        }
    }

    // One record into every port's ring every 10 ms; the first second settles.
    std::atomic<bool> writing{true};
    std::atomic<std::uint32_t> firstCounted{0}, lastCounted{0};
    std::atomic<bool> counting{false};
    std::thread writer([&] {
        std::uint32_t seq = 1;
        auto next = Clock::now();
        while (writing.load()) {
            if (seq < written.size()) written[seq] = nowNs();
            for (int p = 0; p < kPorts; ++p) writeRecord(static_cast<std::uint8_t>(p), seq);
            if (counting.load()) {
                if (firstCounted.load() == 0) firstCounted = seq;
                lastCounted = seq;
            }
            ++seq;
            next += std::chrono::milliseconds(kRate);
            std::this_thread::sleep_until(next);
        }
    });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    for (auto& sub : subs) sub.sink->count(true);
    counting = true;
    const double cpu0 = cpuSeconds(server), own0 = cpuSeconds(::getpid()), bus0 = cpuSeconds(g_busPid);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    counting = false;
    const double cpu1 = cpuSeconds(server), own1 = cpuSeconds(::getpid()), bus1 = cpuSeconds(g_busPid);
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    // Let the last cycles arrive before the count stops.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (auto& sub : subs) sub.sink->count(false);
    writing = false;
    writer.join();

    std::uint64_t callbacks = 0, items = 0, longGaps = 0, fewestCallbacks = UINT64_MAX;
    double maxGap = 0;
    std::size_t minSeen = SIZE_MAX, sumSeen = 0;
    std::vector<double> latency;
    const std::uint32_t first = firstCounted.load(), last = lastCounted.load();
    const std::size_t recordsWritten = first == 0 ? 0 : last - first + 1;
    for (auto& sub : subs) {
        std::lock_guard lock(sub.sink->m_mutex);
        callbacks += sub.sink->m_callbacks;
        fewestCallbacks = std::min(fewestCallbacks, sub.sink->m_callbacks);
        items += sub.sink->m_items;
        longGaps += sub.sink->m_longGaps;
        maxGap = std::max(maxGap, sub.sink->m_maxGapMs);
        latency.insert(latency.end(), sub.sink->m_latencyMs.begin(), sub.sink->m_latencyMs.end());
        for (const auto& seen : sub.sink->m_seen) {
            std::size_t n = 0;
            for (const auto seq : seen) n += seq >= first && seq <= last;
            minSeen = std::min(minSeen, n);
            sumSeen += n;
        }
    }
    std::sort(latency.begin(), latency.end());
    const auto pct = [&](double q) {
        return latency.empty() ? 0.0 : latency[std::min(latency.size() - 1, static_cast<std::size_t>(q * latency.size()))];
    };
    const double perGroup = callbacks / wall / groups;
    std::printf("data changes, %s, 1 client x %d group%s x %d items (%d ports x %d) at %u ms, %.1f s:\n", label, groups,
                groups == 1 ? "" : "s", kPorts * kItemsPerPort, kPorts, kItemsPerPort, kRate, wall);
    std::printf("  callbacks per group:    %10.1f /s  (fewest %.1f; goal %.0f, one per update cycle)\n", perGroup,
                fewestCallbacks / wall, 1000.0 / kRate);
    std::printf("  items:                  %10.0f /s  (%.1f per callback)\n", items / wall,
                callbacks ? double(items) / double(callbacks) : 0.0);
    // The group's pass takes the last record waiting in each ring: a record that arrives in
    // the same pass period as the one before it is never seen by anybody, so records seen is
    // a floor; a missed update cycle shows as a gap of two periods between callbacks.
    std::printf("  records seen:           %zu of %zu written per port and group (mean %.1f, fewest %zu)\n",
                sumSeen / kPorts / static_cast<std::size_t>(groups), recordsWritten,
                double(sumSeen) / kPorts / groups, minSeen);
    std::printf("  cycles missed:          %llu gaps > %.0f ms between callbacks, longest %.1f ms (goal: none)\n",
                static_cast<unsigned long long>(longGaps), 1.5 * kRate, maxGap);
    std::printf("  write to callback:      p50 %.2f ms, p99 %.2f ms, max %.2f ms (%zu records)\n", pct(0.50), pct(0.99),
                latency.empty() ? 0.0 : latency.back(), latency.size());
    std::printf("  server processor use:   %10.1f %% of a core%s\n", 100.0 * (cpu1 - cpu0) / wall,
                groups == 1 ? " (goal <= 30 %)" : "");
    std::printf("  client processor use:   %10.1f %% of a core (this program: the client library, its sinks, the "
                "ring writer)\n",
                100.0 * (own1 - own0) / wall);
    std::printf("  bus daemon's use:       %10.1f %% of a core (every message passes through it)\n",
                100.0 * (bus1 - bus0) / wall);
    if (callbacks > 0) {
        std::printf("  processor time per callback of %.0f items: server %.3f ms, client %.3f ms, bus daemon %.3f ms\n",
                    double(items) / double(callbacks), 1e3 * (cpu1 - cpu0) / double(callbacks),
                    1e3 * (own1 - own0) / double(callbacks), 1e3 * (bus1 - bus0) / double(callbacks));
    }

    for (auto& sub : subs) {
        if (sub.point) sub.point->Unadvise(sub.cookie);
        if (sub.point) sub.point->Release();
        if (sub.group) sub.group->Release();
        s->RemoveGroup(sub.handle, true);
    }
    subs.clear();
    s->Release();
    s.reset();
    c.reset();
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
    std::remove((dir + "/can.tdb").c_str());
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

// CAN Out tags "Out0".. in out.tdb.
std::string writeOutConfiguration(const std::string& dir, int count) {
    return writeTags(dir, count, tagdb::kRangeCanOut, "Out", "out.tdb");
}

class CallCounter final : public DataCallbackSink {
public:
    explicit CallCounter(std::atomic<long>& calls) : m_calls(calls) {}
    com::HRESULT OnDataChange(DWORD, OPCHANDLE, com::HRESULT, com::HRESULT, const std::vector<OPCHANDLE>&,
                              const std::vector<com::Variant>&, const std::vector<std::uint16_t>&,
                              const std::vector<com::FILETIME>&, const std::vector<com::HRESULT>&) override {
        ++m_calls;
        return com::S_OK;
    }

private:
    std::atomic<long>& m_calls;
};

// 20 clients x 5 groups x 100 items at 100 ms, every item changing every cycle (a writer
// client writes the 100 CAN Out tags every 50 ms): the callbacks per second the first 19
// clients receive, first alone, then with a 20th client whose sinks never answer (each of
// its calls waits for the 5 s time-out). Goal: the ratio at least 0.95.
void stalledClient(const std::string& dir, double seconds) {
    constexpr int kClients = 19, kGroups = 5, kItems = 100;
    const pid_t server = startServer(writeOutConfiguration(dir, kItems));
    std::vector<std::string> ids;
    for (int i = 0; i < kItems; ++i) ids.push_back("Port1.Out" + std::to_string(i));
    auto writerConn = Connection::open();
    std::unique_ptr<Server> writerServer;
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < until && (!writerConn || writerConn->CreateInstance(writerServer) != com::S_OK))
        ::usleep(50'000);
    if (!writerServer) {
        std::fprintf(stderr, "opc_dbus_bench: the server did not come up\n");
        ::kill(server, SIGTERM);
        ::waitpid(server, nullptr, 0);
        return;
    }
    std::vector<OPCHANDLE> writeHandles;
    auto writerGroup = addGroup(*writerServer, "writer", ids, writeHandles);

    std::atomic<long> calls{0};
    std::vector<std::shared_ptr<Connection>> conns;
    std::vector<std::unique_ptr<Server>> servers;
    std::vector<std::unique_ptr<Group>> groups;
    std::vector<std::unique_ptr<ConnectionPoint>> points;
    for (int c = 0; c < kClients; ++c) {
        auto conn = Connection::open();
        std::unique_ptr<Server> srv;
        if (!conn || conn->CreateInstance(srv) != com::S_OK) continue;
        const std::string sink = conn->exportSink(std::make_shared<CallCounter>(calls));
        for (int g = 0; g < kGroups; ++g) {
            OPCHANDLE h = 0;
            DWORD revised = 0;
            std::unique_ptr<Group> grp;
            if (srv->AddGroup("g" + std::to_string(g), true, 100, 1, nullptr, nullptr, 1033, h, revised,
                              com::IID_IOPCItemMgt, grp) != com::S_OK)
                continue;
            std::unique_ptr<ConnectionPoint> point;
            DWORD cookie = 0;
            if (grp->FindConnectionPoint(com::IID_IOPCDataCallback, point) == com::S_OK) point->Advise(sink, cookie);
            std::vector<ItemDef> defs;
            for (int i = 0; i < kItems; ++i) defs.push_back({"", ids[i], true, static_cast<OPCHANDLE>(i), {}, com::VT_EMPTY});
            std::vector<ItemResult> results;
            std::vector<com::HRESULT> errors;
            grp->AddItems(defs, results, errors);
            groups.push_back(std::move(grp));
            points.push_back(std::move(point));
        }
        servers.push_back(std::move(srv));
        conns.push_back(conn);
    }
    std::atomic<bool> writing{true};
    std::thread writer([&] {
        std::vector<com::HRESULT> errors;
        for (long n = 0; writing.load(); ++n) {
            const com::Variant v = com::Variant::text(n % 2 ? "t1232AB01" : "t1232AB02");
            writerGroup->Write(writeHandles, std::vector<com::Variant>(writeHandles.size(), v), errors);
            ::usleep(50'000);
        }
    });
    const auto measure = [&](double secs) {
        ::usleep(1'000'000);  // settle
        const long before = calls.load();
        const auto t0 = Clock::now();
        ::usleep(static_cast<useconds_t>(secs * 1e6));
        return (calls.load() - before) / std::chrono::duration<double>(Clock::now() - t0).count();
    };
    const double alone = measure(seconds);

    // The stalled client: its sink takes every call and answers none.
    auto stalledConn = sdbus::createSessionBusConnection();
    auto stalledSink = sdbus::createObject(*stalledConn, "/stalled/sink");
    std::mutex keptLock;
    std::vector<sdbus::Result<std::uint32_t>> kept;
    std::atomic<long> stalledCalls{0};
    stalledSink->registerMethod("OnDataChange")
        .onInterface("org.loomcan.opc.IOPCDataCallback")
        .implementedAs([&](sdbus::Result<std::uint32_t>&& r, std::uint32_t, std::uint32_t, std::uint32_t,
                           std::uint32_t, const std::vector<std::uint32_t>&,
                           const std::vector<sdbus::Struct<std::uint16_t, sdbus::Variant>>&,
                           const std::vector<std::uint16_t>&, const std::vector<std::uint64_t>&,
                           const std::vector<std::uint32_t>&) {
            ++stalledCalls;
            std::lock_guard lock(keptLock);
            kept.push_back(std::move(r));
        });
    stalledSink->finishRegistration();
    stalledConn->enterEventLoopAsync();
    // Its calls, made from here while its loop keeps taking the server's calls.
    const auto callOn = [&](const std::string& path, const char* iface, const char* method, auto&&... in) {
        auto proxy = sdbus::createProxy(*stalledConn, "org.loomcan.Vestrel", path);
        auto done = std::make_shared<std::promise<sdbus::MethodReply>>();
        auto f = done->get_future();
        auto m = proxy->createMethodCall(std::string("org.loomcan.opc.") + iface, method);
        if constexpr (sizeof...(in) > 0) (m << ... << in);
        proxy->callMethod(m, [done](sdbus::MethodReply& reply, const sdbus::Error* e) {
            if (e) done->set_exception(std::make_exception_ptr(*e)); else done->set_value(std::move(reply));
        }, 20'000'000);
        return f.get();
    };
    try {
        std::uint32_t hr = 0;
        sdbus::ObjectPath srvPath;
        callOn("/org/loomcan/Vestrel", "IClassFactory", "CreateInstance") >> hr >> srvPath;
        for (int g = 0; g < kGroups; ++g) {
            std::uint32_t handle = 0, revised = 0;
            sdbus::ObjectPath grp, point;
            callOn(srvPath, "IOPCServer", "AddGroup", std::string("s") + std::to_string(g), true, std::uint32_t{100},
                   std::uint32_t{1}, std::vector<std::int32_t>{}, std::vector<double>{}, std::uint32_t{1033},
                   com::formatGuid(com::IID_IOPCItemMgt)) >> hr >> handle >> revised >> grp;
            callOn(grp, "IConnectionPointContainer", "FindConnectionPoint",
                   com::formatGuid(com::IID_IOPCDataCallback)) >> hr >> point;
            std::uint32_t cookie = 0;
            auto advised = callOn(point, "IConnectionPoint", "Advise", sdbus::ObjectPath("/stalled/sink"));
            advised >> hr >> cookie;
            std::vector<sdbus::Struct<std::string, std::string, bool, std::uint32_t, std::vector<std::uint8_t>,
                                      std::uint16_t, std::uint16_t>> defs;
            for (int i = 0; i < kItems; ++i)
                defs.push_back({"", ids[i], true, static_cast<std::uint32_t>(i), {}, std::uint16_t{0}, std::uint16_t{0}});
            auto added = callOn(grp, "IOPCItemMgt", "AddItems", defs);
            added >> hr;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "opc_dbus_bench: the stalled client's set-up failed: %s\n", e.what());
    }
    const double beside = measure(seconds);
    writing.store(false);
    writer.join();
    std::printf("%d clients x %d groups x %d items at 100 ms: %.0f callbacks/s alone, %.0f beside a client whose "
                "sinks never answer (%ld calls to it, none answered): ratio %.3f (goal >= 0.95)\n",
                kClients, kGroups, kItems, alone, beside, stalledCalls.load(), beside / alone);
    stalledConn->leaveEventLoop();
    points.clear();
    groups.clear();
    servers.clear();
    conns.clear();
    writerGroup.reset();
    writerServer.reset();
    writerConn.reset();
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
    std::remove((dir + "/out.tdb").c_str());
}

}  // namespace

void groupsOfOneClient(const std::string& dir) {
    const std::string config = dir + "/config";
    std::filesystem::create_directories(config + "/ORVANE");
    {
        std::ofstream out(config + "/ORVANE/Vestrel.CAN DA Server.conf");
        out << "[Limits]\nGroupsPerClient=5000\n";
    }
    const std::string tdb = writeConfiguration(dir, 1);
    const pid_t server = ::fork();
    if (server == 0) {
        ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        const std::string program = programDirectory() + "/vestrel-rudido";
        ::execl(program.c_str(), program.c_str(), "--headless", tdb.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    auto c = Connection::open();
    std::unique_ptr<Server> s;
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < until && (!c || c->CreateInstance(s) != com::S_OK)) ::usleep(50'000);
    if (s) {
        std::vector<std::unique_ptr<Group>> groups;
        for (const std::size_t stage : {std::size_t{1}, std::size_t{100}, std::size_t{5000}}) {
            while (groups.size() < stage) {
                std::vector<OPCHANDLE> h;
                auto g = addGroup(*s, "g" + std::to_string(groups.size()), {"Port1.In0"}, h);
                if (!g) break;
                groups.push_back(std::move(g));
            }
            ::usleep(500'000);
            const auto [threads, rss] = threadsAndRss(server);
            std::printf("one client, %5zu groups: server threads %5ld, RSS %7ld KiB\n", groups.size(), threads, rss);
            if (groups.size() < stage) break;
        }
        for (auto& g : groups) g->Release();
        groups.clear();
        s->Release();
        s.reset();
    }
    c.reset();
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
}

struct IProbe : com::IUnknown {
    static constexpr const com::IID& kIid = com::IID_IEnumString;
};
class Probe final : public com::ComObject<IProbe> {};

void callerCheckCost(double readsPerSecond) {
    auto conn = sdbus::createSessionBusConnection();
    dbus::Callers callers(*conn);
    std::vector<std::shared_ptr<dbus::Entry>> entries;
    dbus::ObjectTable table([&entries](const std::shared_ptr<dbus::Entry>& e) { entries.push_back(e); });
    const std::string me = conn->getUniqueName();
    const auto key = callers.resolve(me);  // asks the bus once
    if (!key) {
        std::printf("caller check: the bus did not say who this is\n");
        return;
    }
    for (int i = 0; i < 5000; ++i) {
        auto p = com::makeComObject<Probe>();
        table.exportObject(static_cast<com::IUnknown*>(p.detach()), *key);
    }
    constexpr long kChecks = 2'000'000;
    long held = 0;
    const auto start = Clock::now();
    for (long i = 0; i < kChecks; ++i) {
        const auto k = callers.resolve(me);
        if (k && table.holds(*entries[static_cast<std::size_t>(i) % entries.size()], *k)) ++held;
    }
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kChecks;
    const double readNs = 1e9 / readsPerSecond;
    std::printf("caller check: %.0f ns per call (%ld of %ld held), %.2f %% of a synchronous Read (%.0f ns; goal < 5 %%)\n",
                ns, held, kChecks, 100.0 * ns / readNs, readNs);
    entries.clear();
    table.takeAll().clear();
}

// Synchronous cache reads of one item against the echo round trip on the same bus, on the
// server `program` (its own instance, ended here); the echo takes turns with the reads.
// Returns the rate of plain Read calls (one over the median round trip).
double syncReads(const std::string& dir, double seconds, const std::string& program, const char* label) {
    const pid_t server = startServer(writeConfiguration(dir, 100), program);
    auto c = Connection::open();
    std::unique_ptr<Server> s;
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < until && (!c || c->CreateInstance(s) != com::S_OK)) ::usleep(50'000);
    if (!s) {
        std::fprintf(stderr, "opc_dbus_bench: the server did not come up\n");
        ::kill(server, SIGTERM);
        ::waitpid(server, nullptr, 0);
        return 0;
    }
    std::vector<OPCHANDLE> handles;
    auto g = addGroup(*s, "read", {"Port1.In0"}, handles);

    auto raw = sdbus::createSessionBusConnection();
    auto echoProxy = sdbus::createProxy(*raw, "org.loomcan.EchoBench", "/echo");
    const auto echoOnce = [&] {
        std::uint32_t out = 0;
        echoProxy->callMethod("Echo").onInterface("org.loomcan.Echo").withArguments(std::uint32_t{7}).storeResultsTo(out);
    };
    std::vector<ItemState> values;
    std::vector<com::HRESULT> errors;
    const auto readOnce = [&] { g->Read(com::OPC_DS_CACHE, handles, values, errors); };
    auto groupProxy = sdbus::createProxy(*raw, "org.loomcan.Vestrel", g->path());
    const auto rawReadOnce = [&] {
        std::uint32_t hr = 0;
        std::vector<sdbus::Struct<std::uint32_t, std::uint64_t, std::uint16_t, std::uint16_t,
                                  sdbus::Struct<std::uint16_t, sdbus::Variant>>> states;
        std::vector<std::uint32_t> e;
        groupProxy->callMethod("Read")
            .onInterface("org.loomcan.opc.IOPCSyncIO")
            .withArguments(com::OPC_DS_CACHE, handles)
            .storeResultsTo(hr, states, e);
    };
    // The server's cheapest call: what its message loop costs beside the echo's.
    auto serverProxy = sdbus::createProxy(*raw, "org.loomcan.Vestrel", s->path());
    const auto trivialOnce = [&] {
        std::uint32_t hr = 0, lcid = 0;
        serverProxy->callMethod("GetLocaleID").onInterface("org.loomcan.opc.IOPCCommon").storeResultsTo(hr, lcid);
    };
    // The calls take turns one by one, each timed alone, so that other load on the machine
    // falls on all of them alike; a figure is the median round trip (bursts of load move
    // medians little), and a ratio is the echo's median over the call's.
    std::vector<double> echoNs, rawNs, readNs, trivialNs;
    const auto timed = [](std::vector<double>& into, auto&& once) {
        const auto t0 = Clock::now();
        once();
        into.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
    };
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        timed(echoNs, echoOnce);
        timed(rawNs, rawReadOnce);
        timed(readNs, readOnce);
        timed(trivialNs, trivialOnce);
    }
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    const double echo = median(echoNs), trivial = median(trivialNs), plain = median(rawNs), lib = median(readNs);
    std::printf("synchronous calls, %s (median round trips of %zu calls each, taking turns):\n", label, echoNs.size());
    std::printf("  echo (plain sdbus-c++ call):         %8.1f us\n", echo / 1000);
    std::printf("  IOPCCommon.GetLocaleID, plain call:  %8.1f us  ratio %.2f\n", trivial / 1000, echo / trivial);
    std::printf("  IOPCSyncIO.Read by a plain call:     %8.1f us  ratio %.2f\n", plain / 1000, echo / plain);
    std::printf("  IOPCSyncIO.Read, cache, 1 item:      %8.1f us  ratio %.2f (goal >= 0.80)\n", lib / 1000, echo / lib);
    // What a call costs the server, from its processor time over a run of calls of one kind
    // (other load on the machine moves this much less than a round trip).
    const auto serverCost = [&](auto&& once) {
        constexpr int kCalls = 3000;
        const double before = preciseCpuSeconds(server);
        for (int i = 0; i < kCalls; ++i) once();
        return (preciseCpuSeconds(server) - before) / kCalls * 1e6;
    };
    const double readCost = serverCost(rawReadOnce), libCost = serverCost(readOnce), trivialCost = serverCost(trivialOnce);
    std::printf("  server processor time per call:      Read %.1f us (through the library %.1f us), GetLocaleID %.1f us\n",
                readCost, libCost, trivialCost);
    g->Release();
    g.reset();
    s.reset();
    c.reset();
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
    return 1e9 / plain;
}

int main(int argc, char** argv) {
    // The servers this run starts and the CAN In rings it writes belong to a hub of the run's
    // own: the hub library attaches when it is loaded, before main, so the name must come in
    // the environment (tests/support/hub_sandbox.sh gives one).
    const char* hubName = std::getenv("LOOMCAN_HUB");
    if (hubName == nullptr || std::strcmp(hubName, "loomcan") == 0) {
        std::fprintf(stderr, "opc_dbus_bench: needs a hub of its own: tests/support/hub_sandbox.sh %s [SECONDS]\n",
                     argv[0]);
        return 2;
    }
    const double seconds = argc > 1 ? std::atof(argv[1]) : 6.0;
    // "changes" runs the data-change cases alone.
    const bool changesOnly = argc > 2 && std::strcmp(argv[2], "changes") == 0;
    char dirTemplate[] = "/tmp/opc-dbus-bench.XXXXXX";
    const std::string dir = ::mkdtemp(dirTemplate);
    std::string address;
    const pid_t bus = startBus(address);
    g_busPid = bus;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

    // The echo object on a connection of its own, served by its own thread.
    auto echoConn = sdbus::createSessionBusConnection("org.loomcan.EchoBench");
    auto echo = sdbus::createObject(*echoConn, "/echo");
    echo->registerMethod("Echo").onInterface("org.loomcan.Echo").implementedAs([](std::uint32_t v) { return v; });
    echo->finishRegistration();
    echoConn->enterEventLoopAsync();

    // The server under test and, when one is named, the earlier one, case by case in turn.
    const std::string baseline = baselineProgram();
    const auto both = [&](auto&& run) {
        if (!baseline.empty()) run(baseline, "baseline");
        run(serverProgram(), "this build");
    };
    const double changeSeconds = seconds < 5 ? 5 : seconds;
    if (changesOnly) {
        echoConn->leaveEventLoop();
        for (const int groupCount : {1, 10}) {
            both([&](const std::string& program, const char* label) {
                dataChanges(dir, changeSeconds, groupCount, program, label);
            });
        }
        ::kill(bus, SIGTERM);
        ::waitpid(bus, nullptr, 0);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        return 0;
    }
    double reads = 0;
    both([&](const std::string& program, const char* label) { reads = syncReads(dir, seconds, program, label); });
    echoConn->leaveEventLoop();
    if (reads > 0) callerCheckCost(reads);

    // Memory: 10 clients x 10 groups x 100 items.
    const pid_t server = startServer(writeConfiguration(dir, 100));
    auto c = Connection::open();
    std::unique_ptr<Server> s;
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < until && (!c || c->CreateInstance(s) != com::S_OK)) ::usleep(50'000);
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
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);

    for (const int groupCount : {1, 10}) {
        both([&](const std::string& program, const char* label) {
            dataChanges(dir, changeSeconds, groupCount, program, label);
        });
    }
    stalledClient(dir, seconds < 5 ? 5 : seconds);
    groupsOfOneClient(dir);

    ::kill(bus, SIGTERM);
    ::waitpid(bus, nullptr, 0);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
