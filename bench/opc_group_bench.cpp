// The OPC group in process.
// - Synchronous cache read of one item through IOPCSyncIO (goal: >= 1 M calls/s). Baseline in
//   the same run: copying the tag's value under TagDataLock alone.
// - One group with 1000 active items on 50 devices (LoomCAN ports 0..49, 20 items on each
//   port's "CAN In" tag) at update rate 10 ms, while a writer puts one record into every
//   port's CAN In ring every 10 ms (no engine: the benchmark is the plant). Figures:
//   data-change callbacks per second, items per callback, processor use of the update thread
//   (share of one core), latency from a record written to the callback carrying it (median,
//   p99). Goal: p99 <= rate + 5 ms, update thread <= 20 % of a core.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loomcan/bobbin.h"
#include "loomcan/loomcan.h"

#include "loomcan/opc/binding/locks.h"
#include "loomcan/opc/document/doc.h"
#include "loomcan/opc/objects/opc_server.h"
#include "loomcan/opc/objects/opc_group.h"
#include "loomcan/opc/objects/task_memory.h"
#include "loomcan/opc/tagdb/ranges.h"

using namespace loomcan::opc;
using namespace loomcan::com;

namespace {

// Both single-item benchmarks build this same set-up, so the cached read and the bare copy work on
// the same 21-character text. Members are destroyed in reverse order of declaration: group and
// server are released before doc, which owns the tag they work on.
struct Plant {
    document::CDoc doc;
    tagdb::OLoomCANTag* tag = nullptr;
    ComPtr<OPCServer> server;
    ComPtr<OPCGroupBase> group;
    OPCHANDLE handle = 0;

    Plant() {
        auto dev = std::make_unique<tagdb::OLoomCANDevice>();
        dev->name = "Port1";
        dev->simulate = 1;
        dev->params.deviceKind = tagdb::kLoomCANDeviceKind;
        dev->params.nID = tagdb::kLoomCANDeviceId;
        dev->parent = &doc.root;
        auto t = std::make_unique<tagdb::OLoomCANTag>();
        t->name = "In";
        t->m_CANCH = tagdb::kRangeCanIn;
        t->strRange2 = "CAN In";
        t->canonicalType = VT_BSTR;
        t->value = Variant::text("t1232AB0100000000000\n");
        t->quality = OPC_QUALITY_GOOD;
        // Taken before the move below empties t; the document owns the tag from then on, and this
        // pointer only borrows it.
        tag = t.get();
        dev->InsertTagByName(std::move(t));
        doc.root.groups.push_back(std::move(dev));
        server = makeComObject<OPCServer>();
        IUnknown* unk = nullptr;
        server->AddGroup(u"g", 1, 1000, 1, nullptr, nullptr, 0, nullptr, nullptr, IID_IUnknown, &unk);
        // The downcast goes through IOPCGroupStateMgt and is not checked at run time, so it holds
        // only while the IUnknown handed out is that base's.
        group = ComPtr<OPCGroupBase>::attach(static_cast<OPCGroupBase*>(static_cast<IOPCGroupStateMgt*>(unk)));
        // The item is addressed as device name, dot, tag name, so it must match the names set
        // above. VT_EMPTY asks for the tag's canonical type, here VT_BSTR.
        const OPCITEMDEF def{nullptr, u"Port1.In", 1, 1, 0, nullptr, VT_EMPTY, 0};
        TaskArray<OPCITEMRESULT> results(1);
        TaskArray<HRESULT> errors(1);
        group->AddItems(1, &def, results.put(), errors.put());
        handle = results[0].hServer;
    }
};

// The set-up runs before the loop and is not timed. Read allocates both result arrays and the
// caller frees them, so each timed call includes two allocations and two releases.
void SyncReadOneItemFromCache(benchmark::State& state) {
    Plant p;
    for (auto _ : state) {
        OPCITEMSTATE* states = nullptr;
        HRESULT* errors = nullptr;
        benchmark::DoNotOptimize(p.group->Read(OPC_DS_CACHE, 1, &p.handle, &states, &errors));
        taskDeleteArray(states, 1);
        taskDeleteArray(errors, 1);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(SyncReadOneItemFromCache);

// The copy v is destroyed before the lock is released, so a timed iteration covers lock, copy,
// destruction and unlock.
void BaselineCopyTagValue(benchmark::State& state) {
    Plant p;
    for (auto _ : state) {
        std::lock_guard lock(TagDataLock());
        Variant v = p.tag->value;
        benchmark::DoNotOptimize(v);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BaselineCopyTagValue);

// --- one group, 1000 items, 50 busy ports ------------------------------------------------

constexpr int kPorts = 50;
// Client handles are numbered port * 20 + k, which lets the sink recover the port by division:
// handle 47 is item 7 of port 2.
constexpr int kItemsPerPort = 20;
constexpr DWORD kRate = 10;
// A port gets one record per 10 ms, so a slot is reused only after about 41 s. The 5 s run uses
// about 500 numbers and does not wrap.
constexpr int kSeqSlots = 4096;

using Clock = std::chrono::steady_clock;

std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Counts only the calling thread's processor time, so it has to be called from within the callback
// to measure the update thread.
std::int64_t threadCpuNs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// When each (port, sequence) record was written.
std::array<std::array<std::atomic<std::int64_t>, kSeqSlots>, kPorts> g_written;

int hexDigit(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// Records what the update thread hands over; runs on the update thread.
class LatencySink final : public ComObject<IOPCDataCallback> {
public:
    // The clock is read on entry, so the decoding below does not add to this callback's latencies.
    // The first call fixes the start of the measured span and each call moves its end.
    HRESULT OnDataChange(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD count, const OPCHANDLE* clients,
                         const Variant* values, const std::uint16_t*, const FILETIME*, const HRESULT*) override {
        const std::int64_t now = nowNs();
        if (m_firstCpu == 0) {
            m_firstCpu = threadCpuNs();
            m_firstWall = now;
        }
        ++m_callbacks;
        m_items += count;
        for (DWORD i = 0; i < count; ++i) {
            if (clients[i] % kItemsPerPort != 0 || values[i].vt() != VT_BSTR) continue;  // one item per port
            // "t" + 3-digit id (the port) + length + data: the first four data bytes carry the
            // sequence number, lowest byte first.
            const std::string text = values[i].bstr().toUtf8();
            // 13 characters are the least that hold the sequence number: "t", three id digits, one
            // length digit and eight hex digits for four bytes.
            if (text.size() < 13 || text[0] != 't') continue;
            const int port = static_cast<int>(clients[i] / kItemsPerPort);
            std::uint32_t seq = 0;
            // Sequence 300 is 0x012C and arrives as "2C010000": byte 0 gives 44, byte 1 gives 1 <<
            // 8 = 256, together 300.
            for (int b = 0; b < 4; ++b)
                seq |= static_cast<std::uint32_t>(hexDigit(text[5 + 2 * b]) * 16 + hexDigit(text[6 + 2 * b]))
                       << (8 * b);
            // A zero stamp means that nothing was written under this number; such samples are
            // dropped, as are those stamped later than this callback's entry.
            const std::int64_t written = g_written[static_cast<std::size_t>(port)][seq % kSeqSlots].load();
            if (written > 0 && now >= written) m_latencies.push_back(now - written);
        }
        // Read after the decoding, so the sink's own work counts towards the update thread's
        // processor share.
        m_lastCpu = threadCpuNs();
        m_lastWall = now;
        return S_OK;
    }
    HRESULT OnReadComplete(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD, const OPCHANDLE*, const Variant*,
                           const std::uint16_t*, const FILETIME*, const HRESULT*) override {
        return S_OK;
    }
    HRESULT OnWriteComplete(DWORD, OPCHANDLE, HRESULT, DWORD, const OPCHANDLE*, const HRESULT*) override {
        return S_OK;
    }
    HRESULT OnCancelComplete(DWORD, OPCHANDLE) override { return S_OK; }

    // Read after the group has stopped calling.
    std::uint64_t m_callbacks = 0, m_items = 0;
    std::int64_t m_firstCpu = 0, m_lastCpu = 0, m_firstWall = 0, m_lastWall = 0;
    std::vector<std::int64_t> m_latencies;
};

// The byte order at offset 15 must match the decoding in OnDataChange.
void writeRecord(std::uint8_t port, std::uint32_t seq) {
    std::uint8_t bytes[32] = {};
    bytes[9] = port;  // identifier
    bytes[14] = 8;    // length
    for (int b = 0; b < 4; ++b) bytes[15 + b] = static_cast<std::uint8_t>(seq >> (8 * b));
    // Stamped before the write: the update thread may pick the record up at once and must find its
    // time already there.
    g_written[port][seq % kSeqSlots].store(nowNs());
    BOBN_WriteCAN_In(port, 32, bytes);
}

// Builds the plant, connects the sink before adding items, runs the writer for the measured time,
// then takes everything down before reading the sink. doc is declared first so that it outlives
// server and group.
void OneGroupThousandItemsFiftyBusyPorts(benchmark::State& state) {
    document::CDoc doc;
    for (int p = 0; p < kPorts; ++p) {
        auto dev = std::make_unique<tagdb::OLoomCANDevice>();
        dev->name = "Port" + std::to_string(p);
        dev->portNo = static_cast<std::uint8_t>(p);
        dev->params.deviceKind = tagdb::kLoomCANDeviceKind;
        dev->params.nID = tagdb::kLoomCANDeviceId;
        dev->parent = &doc.root;
        auto t = std::make_unique<tagdb::OLoomCANTag>();
        t->name = "In";
        t->m_CANCH = tagdb::kRangeCanIn;
        t->strRange2 = "CAN In";
        t->LoomCANPortNo = static_cast<std::uint8_t>(p);
        t->canonicalType = VT_BSTR;
        t->value = Variant::text("");
        dev->InsertTagByName(std::move(t));
        doc.root.groups.push_back(std::move(dev));
        // Records left from earlier would carry sequence numbers that this run has not stamped.
        LoomCAN_ClearRxBuffer(static_cast<std::uint8_t>(p));
    }
    auto server = makeComObject<OPCServer>();
    IUnknown* unk = nullptr;
    server->AddGroup(u"busy", 1, kRate, 1, nullptr, nullptr, 0, nullptr, nullptr, IID_IUnknown, &unk);
    auto group = ComPtr<OPCGroupBase>::attach(static_cast<OPCGroupBase*>(static_cast<IOPCGroupStateMgt*>(unk)));
    auto sink = makeComObject<LatencySink>();
    IConnectionPoint* cp = nullptr;
    group->FindConnectionPoint(IID_IOPCDataCallback, &cp);
    DWORD cookie = 0;
    cp->Advise(sink->unknown(), &cookie);
    std::vector<std::u16string> ids;
    std::vector<OPCITEMDEF> defs(kPorts * kItemsPerPort);
    for (int p = 0; p < kPorts; ++p) {
        for (int k = 0; k < kItemsPerPort; ++k) ids.push_back(utf8ToUtf16("Port" + std::to_string(p) + ".In"));
    }
    // Pointers are taken only once ids is complete: a growing vector moves its strings, and short
    // ones keep their characters inside the object, so earlier pointers would dangle.
    for (std::size_t i = 0; i < defs.size(); ++i) {
        defs[i].szItemID = ids[i].c_str();
        defs[i].bActive = 1;
        defs[i].hClient = static_cast<OPCHANDLE>(i);
    }
    TaskArray<OPCITEMRESULT> results(defs.size());
    TaskArray<HRESULT> errors(defs.size());
    group->AddItems(static_cast<DWORD>(defs.size()), defs.data(), results.put(), errors.put());

    std::atomic<bool> writing{true};
    std::thread writer([&] {
        // Every port gets one record per 10 ms, spread evenly over the 10 ms.
        std::uint32_t seq = 1;
        auto next = Clock::now();
        // 10,000 us / 50 ports = 200 us per record. Deadlines advance by this fixed step from the
        // start, so a late wake-up is caught up rather than added to later records.
        const auto step = std::chrono::microseconds(10'000 / kPorts);
        while (writing.load()) {
            // Checking the flag here too lets the writer stop after the current record instead of
            // finishing the round.
            for (int p = 0; p < kPorts && writing.load(); ++p) {
                writeRecord(static_cast<std::uint8_t>(p), seq);
                next += step;
                std::this_thread::sleep_until(next);
            }
            // Raised once per round, so the ports share a number and the slot is told apart by
            // port.
            ++seq;
        }
    });
    // The sleep is the measuring window; the work happens on the writer and update threads.
    for (auto _ : state) std::this_thread::sleep_for(std::chrono::seconds(5));
    writing = false;
    writer.join();
    cp->Unadvise(cookie);
    cp->Release();
    OPCHANDLE h = 0;
    // Only the last output, the server's group handle, is needed, because RemoveGroup takes that
    // one and not the client handle.
    group->GetState(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &h);
    server->RemoveGroup(h, 1);
    group.reset();  // joins the update thread: the sink's figures are final
    server.reset();

    auto& lat = sink->m_latencies;
    std::sort(lat.begin(), lat.end());
    // Picks a sample by truncated rank and converts ns to ms: with 500 samples, p99 is index 494
    // and the median index 249.
    const auto pct = [&](double q) {
        return lat.empty()
                   ? 0.0
                   : static_cast<double>(lat[static_cast<std::size_t>(q * static_cast<double>(lat.size() - 1))]) / 1e6;
    };
    const double wall = static_cast<double>(sink->m_lastWall - sink->m_firstWall) / 1e9;
    const double cpu = static_cast<double>(sink->m_lastCpu - sink->m_firstCpu) / 1e9;
    // Without callbacks the span is zero, and the guards report 0 instead of dividing by it.
    state.counters["callbacks_per_s"] = wall > 0 ? static_cast<double>(sink->m_callbacks) / wall : 0;
    state.counters["items_per_callback"] =
        sink->m_callbacks ? static_cast<double>(sink->m_items) / static_cast<double>(sink->m_callbacks) : 0;
    state.counters["update_thread_core_pct"] = wall > 0 ? 100.0 * cpu / wall : 0;
    state.counters["latency_median_ms"] = pct(0.5);
    state.counters["latency_p99_ms"] = pct(0.99);
    state.counters["latency_samples"] = static_cast<double>(lat.size());
    state.counters["goal_p99_ms"] = kRate + 5;
    state.counters["goal_core_pct"] = 20;
}
// One iteration is fixed because the body already lasts 5 s and rebuilds the whole plant. Real
// time is used since this thread mostly sleeps.
BENCHMARK(OneGroupThousandItemsFiftyBusyPorts)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
