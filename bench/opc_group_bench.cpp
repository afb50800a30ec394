// Synchronous cache read of one item through IOPCSyncIO, in process (goal: >= 1 M calls/s).
// Baseline in the same run: copying the tag's value under TagDataLock alone.
#include <benchmark/benchmark.h>

#include <mutex>

#include "loomcan/opc/binding/locks.h"
#include "loomcan/opc/document/doc.h"
#include "loomcan/opc/objects/opc_server.h"
#include "loomcan/opc/objects/opc_group.h"
#include "loomcan/opc/objects/task_memory.h"
#include "loomcan/opc/tagdb/ranges.h"

using namespace loomcan::opc;
using namespace loomcan::com;

namespace {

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
        tag = t.get();
        dev->InsertTagByName(std::move(t));
        doc.root.groups.push_back(std::move(dev));
        server = makeComObject<OPCServer>();
        IUnknown* unk = nullptr;
        server->AddGroup(u"g", 1, 1000, 1, nullptr, nullptr, 0, nullptr, nullptr, IID_IUnknown, &unk);
        group = ComPtr<OPCGroupBase>::attach(static_cast<OPCGroupBase*>(static_cast<IOPCGroupStateMgt*>(unk)));
        const OPCITEMDEF def{nullptr, u"Port1.In", 1, 1, 0, nullptr, VT_EMPTY, 0};
        TaskArray<OPCITEMRESULT> results(1);
        TaskArray<HRESULT> errors(1);
        group->AddItems(1, &def, results.put(), errors.put());
        handle = results[0].hServer;
    }
};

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

}  // namespace

BENCHMARK_MAIN();
