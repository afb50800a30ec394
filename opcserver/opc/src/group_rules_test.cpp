// The group's rules beyond the happy path: a removed group, SetState, the item enumerator,
// clones, quality-only changes, device reads of inactive items, cancel, and the DA 1.0
// streams as the group itself hands them out.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <functional>
#include <future>
#include <thread>

#include "loomcan/opc/binding/locks.h"
#include "loomcan/opc/binding/trace.h"
#include "loomcan/opc/objects/data_stream.h"
#include "loomcan/opc/objects/server_globals.h"
#include "test_client.h"

namespace loomcan::opc::test {
namespace {

using namespace com;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

using GroupRules = OpcFixture;

// Only the format number is set here; the other fields keep what FORMATETC starts with.
FORMATETC formatOf(std::uint32_t cf) {
    FORMATETC f;
    f.cfFormat = static_cast<CLIPFORMAT>(cf);
    return f;
}

// Reads a stream field by copying, so the offset need not be aligned. The caller makes sure that
// at + 4 does not pass the end.
std::uint32_t u32At(const Bytes& b, std::size_t at) {
    std::uint32_t v = 0;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

// Connects a new sink to the group's data callback and returns it. The cookie is dropped, so a
// test using this helper cannot unadvise the sink. The checks are EXPECT because gtest's ASSERT
// macros cannot be used in a function that returns a value.
ComPtr<DataSink> adviseData(OPCGroupBase& g) {
    auto sink = makeComObject<DataSink>();
    IConnectionPoint* cp = nullptr;
    EXPECT_EQ(g.FindConnectionPoint(IID_IOPCDataCallback, &cp), S_OK);
    DWORD cookie = 0;
    EXPECT_EQ(cp->Advise(sink->unknown(), &cookie), S_OK);
    cp->Release();
    return sink;
}

// The group is removed from the server while g still holds a reference, so the object is alive but
// no longer in service. Each call gets arguments that name real items and formats, so that E_FAIL
// comes from the removal and not from a bad argument.
TEST_F(GroupRules, EveryMethodOfARemovedGroupAnswersEFail) {
    auto g = addGroup(true, 1000);
    const auto h = addItems(*g, {"In", "Out"});
    auto streams = makeComObject<StreamSink>();
    const StreamFormats& f = streamFormats();
    const FORMATETC fmt = formatOf(f.data);
    DWORD conn = 0;
    ASSERT_EQ(g->DAdvise(&fmt, 0, streams.get(), &conn), S_OK);
    OPCHANDLE hGroup = 0;
    // The only thing wanted is the group's server handle, the last argument, which RemoveGroup
    // needs; the other outputs may be null.
    ASSERT_EQ(g->GetState(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &hGroup), S_OK);
    ASSERT_TRUE(SUCCEEDED(server->RemoveGroup(hGroup, 0)));  // the client still holds it

    const OPCITEMDEF def{nullptr, u"Port1.In", 1, 1, 0, nullptr, VT_EMPTY, 0};
    const Variant values[] = {Variant::text("t1"), Variant::text("t2")};
    const OPCHANDLE clients[] = {1, 2};
    const VARTYPE types[] = {VT_BSTR, VT_BSTR};
    DWORD rate = 0, id = 0;
    BOOL enable = 0;
    IUnknown* unk = nullptr;
    IConnectionPoint* cp = nullptr;
    IEnumConnectionPoints* points = nullptr;
    TaskArray<OPCITEMRESULT> results(1);
    TaskArray<OPCITEMSTATE> states(2);
    TaskArray<HRESULT> errors(2);
    // The calls sit in lambdas so that one loop can run them and name the one that fails. They
    // share the output arrays, which works because put() frees the previous array before it hands
    // out the pointer again.
    const std::pair<const char*, std::function<HRESULT()>> calls[] = {
        {"GetState", [&] { return g->GetState(&rate, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr); }},
        {"SetState", [&] { return g->SetState(nullptr, &rate, nullptr, nullptr, nullptr, nullptr, nullptr); }},
        {"SetName", [&] { return g->SetName(u"other"); }},
        {"CloneGroup", [&] { return g->CloneGroup(u"clone", IID_IUnknown, &unk); }},
        {"AddItems", [&] { return g->AddItems(1, &def, results.put(), errors.put()); }},
        {"ValidateItems", [&] { return g->ValidateItems(1, &def, 0, results.put(), errors.put()); }},
        {"RemoveItems", [&] { return g->RemoveItems(2, h.data(), errors.put()); }},
        {"SetActiveState", [&] { return g->SetActiveState(2, h.data(), 0, errors.put()); }},
        {"SetClientHandles", [&] { return g->SetClientHandles(2, h.data(), clients, errors.put()); }},
        {"SetDatatypes", [&] { return g->SetDatatypes(2, h.data(), types, errors.put()); }},
        {"CreateEnumerator", [&] { return g->CreateEnumerator(IID_IEnumOPCItemAttributes, &unk); }},
        {"SyncRead", [&] { return g->Read(OPC_DS_CACHE, 2, h.data(), states.put(), errors.put()); }},
        {"SyncWrite", [&] { return g->Write(2, h.data(), values, errors.put()); }},
        {"Read1", [&] { return g->Read(f.data, OPC_DS_CACHE, 2, h.data(), &id, errors.put()); }},
        {"Write1", [&] { return g->Write(f.writeComplete, 2, h.data(), values, &id, errors.put()); }},
        {"Refresh1", [&] { return g->Refresh(f.data, OPC_DS_CACHE, &id); }},
        {"Read2", [&] { return g->Read(2, h.data(), 1, &id, errors.put()); }},
        {"Write2", [&] { return g->Write(2, h.data(), values, 1, &id, errors.put()); }},
        {"Refresh2", [&] { return g->Refresh2(OPC_DS_CACHE, 1, &id); }},
        {"SetEnable", [&] { return g->SetEnable(1); }},
        {"GetEnable", [&] { return g->GetEnable(&enable); }},
        {"DAdvise", [&] { return g->DAdvise(&fmt, 0, streams.get(), &id); }},
        {"EnumConnectionPoints", [&] { return g->EnumConnectionPoints(&points); }},
        {"FindConnectionPoint", [&] { return g->FindConnectionPoint(IID_IOPCDataCallback, &cp); }},
    };
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        EXPECT_EQ(call(), E_FAIL);
    }
    // A refused call must leave no interface pointer behind, since a client might try to use or
    // release it.
    EXPECT_EQ(unk, nullptr);
    EXPECT_EQ(cp, nullptr);
    EXPECT_EQ(points, nullptr);
    // The exceptions: they work on what is left.
    EXPECT_EQ(g->Cancel(2), E_FAIL);
    EXPECT_EQ(g->Cancel2(2), E_FAIL);
    // Whether a format is supported does not depend on the group's being in service.
    EXPECT_EQ(g->QueryGetData(&fmt), S_OK);
}

// A requested rate of 0 is raised to 1 and answered with OPC_S_UNSUPPORTEDRATE, a success code; 50
// and 1 are taken as they are. GetState must then give the same number that SetState reported.
TEST_F(GroupRules, SetStateRates) {
    auto g = addGroup(false, 100);
    struct Case {
        DWORD requested;
        HRESULT result;
        DWORD revised;
    };
    for (const Case c : {Case{0, OPC_S_UNSUPPORTEDRATE, 1}, Case{50, S_OK, 50}, Case{1, S_OK, 1}}) {
        SCOPED_TRACE(c.requested);
        // A start value that no case expects shows that SetState really wrote the revised rate.
        DWORD revised = 12345;
        EXPECT_EQ(g->SetState(&c.requested, &revised, nullptr, nullptr, nullptr, nullptr, nullptr), c.result);
        EXPECT_EQ(revised, c.revised);
        DWORD stored = 0;
        ASSERT_EQ(g->GetState(&stored, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), S_OK);
        EXPECT_EQ(stored, c.revised);
    }
    const DWORD rate = 10;
    // The revised rate is a required output: without a place for it the call fails, even with a
    // valid rate.
    EXPECT_EQ(g->SetState(&rate, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), E_POINTER);
}

TEST_F(GroupRules, DeactivateStopsReportsAndReactivateSendsGoodQualityAgain) {
    auto g = addGroup(true, 10);
    auto sink = adviseData(*g);
    const auto h = addItems(*g, {"In"});
    // The first report has to be in before the group is switched off, so that the counts below
    // start from exactly one.
    ASSERT_TRUE(sink->waitFor(1));
    DWORD revised = 0;
    const BOOL off = 0, on = 1;
    ASSERT_EQ(g->SetState(nullptr, &revised, &off, nullptr, nullptr, nullptr, nullptr), S_OK);
    TaskArray<OPCITEMSTATE> states(1);
    TaskArray<HRESULT> errors(1);
    ASSERT_EQ(g->Read(OPC_DS_CACHE, 1, h.data(), states.put(), errors.put()), S_OK);
    // A cached read of an item in an inactive group gives out of service, whatever quality the tag
    // itself has.
    EXPECT_EQ(states[0].wQuality, OPC_QUALITY_OUT_OF_SERVICE);
    setValue("In", Variant::text("t1232AB02"));
    // Ten update periods of 10 ms, enough for a report to show up if the group were still sending
    // them.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(sink->calls().size(), 1u) << "an inactive group reported";
    ASSERT_EQ(g->SetState(nullptr, &revised, &on, nullptr, nullptr, nullptr, nullptr), S_OK);
    ASSERT_TRUE(sink->waitFor(2));
    // The second report carries the value set while the group was inactive, so the change was held
    // back and not lost.
    const Callback c = sink->calls()[1];
    ASSERT_EQ(c.handles, std::vector<OPCHANDLE>{100});
    EXPECT_EQ(c.values[0].bstr().toUtf8(), "t1232AB02");
    EXPECT_EQ(c.qualities[0], OPC_QUALITY_GOOD);
}

TEST_F(GroupRules, AnItemMadeActiveAgainIsReportedAtTheNextUpdate) {
    auto g = addGroup(true, 10);
    auto sink = adviseData(*g);
    // "Out" stays active, so the group's passes go on (and can be counted) while "In" rests.
    const auto h = addItems(*g, {"In", "Out"});
    ASSERT_TRUE(sink->waitFor(1));
    TaskArray<HRESULT> errors(1);
    ASSERT_EQ(g->SetActiveState(1, &h[0], 0, errors.put()), S_OK);
    const int before = source.passes.load();
    // Waits for five more passes, for 5 s at most, so that the group has gone through whole cycles
    // with "In" inactive before the reports are counted.
    for (int i = 0; i < 500 && source.passes.load() < before + 5; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GE(source.passes.load(), before + 5);
    const std::size_t reports = sink->calls().size();
    ASSERT_EQ(g->SetActiveState(1, &h[0], 1, errors.put()), S_OK);
    ASSERT_TRUE(sink->waitFor(reports + 1)) << "the reactivated item was never reported";
    // The index is the number of reports seen before, so this is the first one after the
    // reactivation. It must hold "In" alone: "Out" has not changed. The test never sets the value
    // of "In", so only the reactivation can have caused the report.
    const Callback c = sink->calls().at(reports);
    ASSERT_EQ(c.handles, std::vector<OPCHANDLE>{100});
    EXPECT_EQ(c.values.at(0).bstr().toUtf8(), "t1232AB01");
    EXPECT_EQ(c.qualities.at(0), OPC_QUALITY_GOOD);
}

TEST_F(GroupRules, ARefusedWriteLeavesTheTagAsItWas) {
    auto g = addGroup(false, 60'000);
    const auto h = addItems(*g, {"Out"});
    setValue("Out", Variant::text("t1232AB01"));
    // A real port parses the text; a simulated one takes anything.
    device->simulate = 0;
    TaskArray<HRESULT> errors(1);
    const Variant bad = Variant::text("1234");
    // The result is kept and checked later, so that the device is simulated again before any
    // check.
    const HRESULT hr = g->Write(1, h.data(), &bad, errors.put());
    device->simulate = 1;
    // The call as a whole gives S_FALSE, and the reason stands in the item's own error.
    EXPECT_EQ(hr, S_FALSE);
    EXPECT_EQ(errors[0], OPC_E_BADTYPE);
    TaskArray<OPCITEMSTATE> states(1);
    ASSERT_EQ(g->Read(OPC_DS_CACHE, 1, h.data(), states.put(), errors.put()), S_OK);
    EXPECT_EQ(states[0].vDataValue.bstr().toUtf8(), "t1232AB01");
    // The quality is read from the tag itself, because a cached read through this inactive group
    // would show out of service. Tag data is shared with other threads, hence the lock.
    std::lock_guard data(TagDataLock());
    EXPECT_EQ(tag("Out").quality, OPC_QUALITY_GOOD);
}

TEST_F(GroupRules, TheQueueRefusesReadsAndWritesOnlyWhileMoreThanItsLimitWait) {
    auto g = addGroup(false, 60'000);
    const auto h = addItems(*g, {"Out"});
    auto sink = adviseData(*g);
    // The first request holds the AsyncThread in its device read until the queue is full.
    std::promise<void> entered, release;
    auto released = release.get_future().share();
    std::atomic<bool> first{true};
    source.setBeforePass([&] {
        // Only the first pass blocks. Later passes go straight through, and entered is not set a
        // second time, which would throw.
        if (first.exchange(false)) {
            entered.set_value();
            released.wait_for(10s);
        }
    });
    DWORD cancelId = 0;
    TaskArray<HRESULT> errors(1);
    ASSERT_EQ(g->Read(1, h.data(), 1, &cancelId, errors.put()), S_OK);
    // Once the pass has begun, the first request has left the queue and does not count among those
    // waiting.
    ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);
    const Variant value = Variant::text("t1232AB01");
    std::size_t accepted = 0;
    HRESULT refused = S_OK;
    // One request more than should be accepted is tried. With a limit of L, request L + 1 finds L
    // waiting and is taken; request L + 2 finds L + 1 waiting and is refused, so accepted ends at
    // L + 1. The bound also ends the loop if nothing is ever refused.
    while (accepted <= kQueueLimit + 1) {
        // Reads and writes take turns, so the limit is tested on the two kinds together.
        const HRESULT hr = accepted % 2 == 0 ? g->Read(1, h.data(), 1, &cancelId, errors.put())
                                             : g->Write(1, h.data(), &value, 1, &cancelId, errors.put());
        if (hr != S_OK) {
            refused = hr;
            break;
        }
        ++accepted;
    }
    // The worker is let go before the checks, so it can work through the queue whatever they find.
    release.set_value();
    source.setBeforePass(nullptr);
    EXPECT_EQ(refused, CONNECT_E_ADVISELIMIT);
    EXPECT_EQ(accepted, kQueueLimit + 1) << "the request that finds exactly the limit waiting is taken";
}

TEST_F(GroupRules, AChangeOfQualityAloneIsReported) {
    auto g = addGroup(true, 10);
    auto sink = adviseData(*g);
    addItems(*g, {"In"});
    ASSERT_TRUE(sink->waitFor(1));
    // The simulated device's pass makes every quality good: the change comes after it.
    source.setAfterPass([this] { setValue("In", Variant::text("t1232AB01"), OPC_QUALITY_UNCERTAIN); });
    // The outcome is kept so that the hook is removed first; a failed ASSERT leaves the test at
    // once and would leave the hook in place.
    const bool reported = sink->waitFor(2);
    source.setAfterPass(nullptr);
    ASSERT_TRUE(reported);
    // The value is the same as in the first report, so the quality is the only reason for the
    // second.
    EXPECT_EQ(sink->calls()[1].values.at(0).bstr().toUtf8(), "t1232AB01");
    EXPECT_EQ(sink->calls()[1].qualities.at(0), OPC_QUALITY_UNCERTAIN);
}

TEST_F(GroupRules, ItemEnumeratorWalksTheMapAndClones) {
    auto g = addGroup(false);
    const auto h = addItems(*g, {"In", "Out", "Scaled"});
    IUnknown* unk = nullptr;
    ASSERT_EQ(g->CreateEnumerator(IID_IEnumOPCItemAttributes, &unk), S_OK);
    // attach takes over the reference that CreateEnumerator returned, without adding another. The
    // cast is valid because unk was asked for as this very interface.
    auto e = ComPtr<IEnumOPCItemAttributes>::attach(static_cast<IEnumOPCItemAttributes*>(unk));
    OPCITEMATTRIBUTES* a = nullptr;
    ULONG fetched = 0;
    // Both items asked for are there, so the answer is S_OK; fewer than asked for would give
    // S_FALSE.
    ASSERT_EQ(e->Next(2, &a, &fetched), S_OK);
    ASSERT_EQ(fetched, 2u);
    EXPECT_EQ(utf8Of(a[0].szItemID), "Port1.In");
    EXPECT_EQ(a[0].hServer, h[0]);
    // The rights are bits, 1 for reading and 2 for writing, so "CAN Out" has 3.
    EXPECT_EQ(a[0].dwAccessRights, 1u);
    EXPECT_EQ(a[1].dwAccessRights, 3u);  // "CAN Out"
    EXPECT_EQ(a[1].hClient, 101u);
    // The records hold texts and values of their own, so freeing only the array would leak them.
    freeItemAttributes(a, fetched);
    IEnumOPCItemAttributes* clone = nullptr;
    // The clone starts where the original stands, after two of the three items, and not at the
    // beginning.
    ASSERT_EQ(e->Clone(&clone), S_OK);
    auto c = ComPtr<IEnumOPCItemAttributes>::attach(clone);
    ASSERT_EQ(c->Next(5, &a, &fetched), S_FALSE);  // one left
    ASSERT_EQ(fetched, 1u);
    EXPECT_EQ(utf8Of(a[0].szItemID), "Port1.Scaled");
    EXPECT_EQ(a[0].dwEUType, OPC_ANALOG);
    EXPECT_EQ(a[0].vtCanonicalDataType, VT_R8);
    freeItemAttributes(a, fetched);
    // The clone's Next has not moved the original, which still has one item to skip; the second
    // Skip finds none.
    EXPECT_EQ(e->Skip(1), S_OK);
    EXPECT_EQ(e->Skip(1), S_FALSE);
    ASSERT_EQ(e->Reset(), S_OK);
    ASSERT_EQ(e->Next(1, &a, &fetched), S_OK);
    EXPECT_EQ(a[0].hServer, h[0]);
    freeItemAttributes(a, fetched);
    // Without a place for the records the call is refused, even though items are left.
    EXPECT_EQ(e->Next(1, nullptr, &fetched), E_INVALIDARG);
}

TEST_F(GroupRules, CloneIsAnInactiveGroupWithTheSettingsAndNoItems) {
    auto g = addGroup(true, 250, u"orig");
    addItems(*g, {"In"});
    IUnknown* unk = nullptr;
    ASSERT_EQ(g->CloneGroup(u"copy", IID_IUnknown, &unk), S_OK);
    // The cast goes through IOPCGroupStateMgt because the group has several interface bases, each
    // at its own address. Only a downcast from the base that unk really points to gives the right
    // object.
    auto c = ComPtr<OPCGroupBase>::attach(static_cast<OPCGroupBase*>(static_cast<IOPCGroupStateMgt*>(unk)));
    DWORD rate = 0;
    // Starts as 1, so the 0 expected below must have been written by GetState.
    BOOL active = 1;
    LPWSTR name = nullptr;
    OPCHANDLE client = 0, serverHandle = 0, origHandle = 0;
    ASSERT_EQ(c->GetState(&rate, &active, &name, nullptr, nullptr, nullptr, &client, &serverHandle), S_OK);
    EXPECT_EQ(utf8Of(name), "copy");
    // The name is a task memory copy that belongs to the caller.
    CoTaskMemFree(name);
    EXPECT_EQ(rate, 250u);
    EXPECT_EQ(active, 0);
    // The client handle is copied from the original group, while the server handle must be a new
    // one.
    EXPECT_EQ(client, 77u);
    ASSERT_EQ(g->GetState(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &origHandle), S_OK);
    EXPECT_NE(serverHandle, origHandle);
    ASSERT_EQ(c->CreateEnumerator(IID_IEnumOPCItemAttributes, &unk), S_OK);
    auto e = ComPtr<IEnumOPCItemAttributes>::attach(static_cast<IEnumOPCItemAttributes*>(unk));
    OPCITEMATTRIBUTES* a = nullptr;
    ULONG fetched = 9;
    // An empty group still gives a valid enumerator, whose first Next finds nothing and sets
    // fetched to 0, replacing the 9.
    EXPECT_EQ(e->Next(1, &a, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 0u);
    freeItemAttributes(a, 0);
    // The first clone still uses this name, and group names must differ within the server.
    EXPECT_EQ(g->CloneGroup(u"copy", IID_IUnknown, &unk), OPC_E_DUPLICATENAME);
}

// The item is added inactive and the update rate is a minute, so that the group's own cycle does
// not disturb the pass count. The cached read makes no pass and hides the tag's quality behind out
// of service. The device read makes exactly one pass and gives the quality as it is.
TEST_F(GroupRules, DeviceReadOfAnInactiveItemRefreshesItsTagAndGivesItsQuality) {
    auto g = addGroup(true, 60'000);
    const auto h = addItems(*g, {"In"}, false);
    // Uncertain differs from both results expected below, so neither can simply be the quality set
    // here.
    setValue("In", Variant::text("t1232AB01"), OPC_QUALITY_UNCERTAIN);
    const int before = source.passes.load();
    TaskArray<OPCITEMSTATE> states(1);
    TaskArray<HRESULT> errors(1);
    ASSERT_EQ(g->Read(OPC_DS_CACHE, 1, h.data(), states.put(), errors.put()), S_OK);
    EXPECT_EQ(states[0].wQuality, OPC_QUALITY_OUT_OF_SERVICE);
    EXPECT_EQ(source.passes.load(), before);
    ASSERT_EQ(g->Read(OPC_DS_DEVICE, 1, h.data(), states.put(), errors.put()), S_OK);
    EXPECT_EQ(source.passes.load(), before + 1);
    // The simulated device's pass makes the quality good; the inactive item shows it.
    EXPECT_EQ(states[0].wQuality, OPC_QUALITY_GOOD);
    EXPECT_EQ(states[0].hClient, 100u);
    EXPECT_EQ(states[0].vDataValue.bstr().toUtf8(), "t1232AB01");
}

TEST_F(GroupRules, Da1CancelDropsAQueuedRequestAndRefusesAServedOne) {
    auto g = addGroup(true, 60'000);
    const auto h = addItems(*g, {"In"});
    std::this_thread::sleep_for(50ms);  // the first cycle has run
    auto streams = makeComObject<StreamSink>();
    const StreamFormats& f = streamFormats();
    const FORMATETC fmt = formatOf(f.data);
    DWORD conn = 0;
    ASSERT_EQ(g->DAdvise(&fmt, 0, streams.get(), &conn), S_OK);
    // Advising may already have brought a stream, so the answers are counted from here.
    const std::size_t before = streams->streams().size();
    // The first request's device read waits until the second one is cancelled.
    std::promise<void> go;
    auto goFuture = go.get_future().share();
    source.setBeforePass([goFuture] { goFuture.wait_for(2s); });
    DWORD first = 0, second = 0;
    TaskArray<HRESULT> errors(1);
    ASSERT_EQ(g->Read(f.data, OPC_DS_DEVICE, 1, h.data(), &first, errors.put()), S_OK);
    // A cached read needs no pass, yet it still waits its turn behind the blocked device read.
    // That gives the test time to cancel it.
    ASSERT_EQ(g->Read(f.data, OPC_DS_CACHE, 1, h.data(), &second, errors.put()), S_OK);
    // Transaction ids are handed out one after another.
    EXPECT_EQ(second, first + 1);
    EXPECT_EQ(g->Cancel(second), S_OK);
    go.set_value();
    ASSERT_TRUE(streams->waitFor(before + 1));
    // Gives a wrongly kept second request time to be answered before the streams are counted.
    std::this_thread::sleep_for(100ms);
    source.setBeforePass(nullptr);
    const auto got = streams->streams();
    ASSERT_EQ(got.size(), before + 1) << "a cancelled request was answered";
    // Offset 12 holds the transaction id, so the one answer belongs to the request that was not
    // cancelled.
    EXPECT_EQ(u32At(got.back().second, 12), first);
    EXPECT_EQ(g->Cancel(first), E_FAIL);  // served
}

// A read's completion stream also carries items that have changed but were not reported yet. "In"
// is therefore reported first and "Out" added afterwards, so that "Out" is the only change
// outstanding when "In" is read.
TEST_F(GroupRules, Da1ReadCompletionListsChangedItemsItDidNotName) {
    auto g = addGroup(true, 10);
    auto sink = adviseData(*g);
    const auto h = addItems(*g, {"In"});
    ASSERT_TRUE(sink->waitFor(1));  // "In" reported, its changed flag cleared
    // With a rate of one minute, the update cycle cannot report "Out" before the read does.
    const DWORD slow = 60'000;
    DWORD revised = 0;
    ASSERT_EQ(g->SetState(&slow, &revised, nullptr, nullptr, nullptr, nullptr, nullptr), S_OK);
    std::this_thread::sleep_for(100ms);      // the thread now waits a minute
    const auto out = addItems(*g, {"Out"});  // new: changed, not yet reported
    // A handle of its own makes "Out" easy to tell from the fixture's numbers, which start at 100.
    const OPCHANDLE client = 555;
    TaskArray<HRESULT> errors(1);
    ASSERT_EQ(g->SetClientHandles(1, out.data(), &client, errors.put()), S_OK);
    auto streams = makeComObject<StreamSink>();
    const StreamFormats& f = streamFormats();
    const FORMATETC fmt = formatOf(f.data);
    DWORD conn = 0, tid = 0;
    ASSERT_EQ(g->DAdvise(&fmt, 0, streams.get(), &conn), S_OK);
    ASSERT_EQ(g->Read(f.data, OPC_DS_CACHE, 1, h.data(), &tid, errors.put()), S_OK);
    ASSERT_TRUE(streams->waitFor(1));
    const Bytes s = streams->streams()[0].second;
    // The 20-byte group header and two item headers of 12 bytes make 44, so the reads below stay
    // inside the stream. The second item header starts at 20 + 12 = 32.
    ASSERT_GE(s.size(), 44u);
    EXPECT_EQ(u32At(s, 4), 2u);     // item count
    EXPECT_EQ(u32At(s, 12), tid);   // transaction id
    EXPECT_EQ(u32At(s, 20), 100u);  // "In", named
    EXPECT_EQ(u32At(s, 32), 555u);  // "Out", not named
}

// Little-endian pieces of the documented layout.
void put(Bytes& b, std::uint64_t v, int n) {
    // Lowest byte first: put(b, 77, 4) appends 4D 00 00 00.
    for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Takes a stream from a running group, once for each data format, and compares it byte for byte
// with one built by hand. This covers what the group itself fills in: its client handle 77,
// transaction id 0 for an update nobody asked for, and the tag's timestamp.
TEST_F(GroupRules, TheGroupsStreamsMatchTheDocumentedLayout) {
    const StreamFormats& f = streamFormats();
    for (const std::uint32_t format : {f.data, f.dataTime}) {
        const bool withTime = format == f.dataTime;
        SCOPED_TRACE(withTime);
        // The item is in place before the group is active, so the first cycle has passed
        // its tag before it reports it.
        auto g = addGroup(false, 10, withTime ? u"with time" : u"data");
        auto streams = makeComObject<StreamSink>();
        const FORMATETC fmt = formatOf(format);
        DWORD conn = 0, revised = 0;
        ASSERT_EQ(g->DAdvise(&fmt, 0, streams.get(), &conn), S_OK);
        addItems(*g, {"In"});
        const BOOL on = 1;
        ASSERT_EQ(g->SetState(nullptr, &revised, &on, nullptr, nullptr, nullptr, nullptr), S_OK);
        ASSERT_TRUE(streams->waitFor(1));
        FILETIME stamp;
        {
            // The tag's timestamp is shared data and is read under its lock. The comparison needs
            // it to be the same as when the stream was built.
            std::lock_guard lock(TagDataLock());
            stamp = tag("In").timestamp;
        }
        const std::u16string text = u"t1232AB01";
        const std::size_t valueAt = 20 + (withTime ? 20 : 12);
        Bytes expected;
        // For the nine characters of the text this is 32 + 16 + 4 + 18 + 2 = 72 bytes, or 80 with
        // the timestamp.
        put(expected, valueAt + 16 + 4 + 2 * text.size() + 2, 4), put(expected, 1, 4), put(expected, 77, 4);
        put(expected, 0, 4), put(expected, 0, 4);
        put(expected, 100, 4), put(expected, valueAt, 4), put(expected, OPC_QUALITY_GOOD, 2), put(expected, 0, 2);
        if (withTime) put(expected, stamp.ticks(), 8);
        put(expected, VT_BSTR, 2), put(expected, 0, 14);
        put(expected, 2 * text.size(), 4);
        for (char16_t ch : text) put(expected, ch, 2);
        put(expected, 0, 2);
        EXPECT_EQ(streams->streams()[0].first, format);
        EXPECT_EQ(streams->streams()[0].second, expected);
        EXPECT_EQ(expected.size(), withTime ? 80u : 72u);
        ASSERT_EQ(g->DUnadvise(conn), S_OK);
    }
}

// Collects trace lines while a few operations run, then looks for the entry line of each and the
// outcome line of each item. The read has one good and one unknown handle, so both kinds of
// outcome are traced.
TEST_F(GroupRules, OperationsTraceTheirEntryAndEachItemsOutcome) {
    std::mutex lock;
    std::vector<std::string> lines;
    SetTraceSink([&](std::string_view line) {
        std::lock_guard guard(lock);
        // The line is copied, because the view need not stay valid after the sink returns.
        lines.emplace_back(line);
    });
    auto g = addGroup(false);
    const auto h = addItems(*g, {"In"});
    const OPCHANDLE handles[] = {h[0], 0xBAD};
    TaskArray<OPCITEMSTATE> states(2);
    TaskArray<HRESULT> errors(2);
    g->Read(OPC_DS_CACHE, 2, handles, states.put(), errors.put());
    g->SetActiveState(1, handles, 1, errors.put());
    OPCSERVERSTATUS* status = nullptr;
    server->GetStatus(&status);
    freeServerStatus(status);
    // The sink uses lock and lines by reference, so it is removed before they go out of scope.
    SetTraceSink(nullptr);
    char first[16], invalid[64];
    // The trace shows handles in upper-case hexadecimal without leading zeros, and results with
    // eight digits.
    std::snprintf(first, sizeof first, "%X", h[0]);
    std::snprintf(invalid, sizeof invalid, " (OPCGroupBase::Read) --> item 0xBAD : 0x%08X",
                  static_cast<unsigned>(OPC_E_INVALIDHANDLE));
    const std::string expected[] = {
        "OPCServerBase::AddGroup (OPCServerBase.cpp)",
        "OPCGroupBase::AddItems (OPCGroupBase.cpp)",
        " (OPCGroup::DoAddItems) --> Create OPC item OK",
        "OPCGroupBase::Read (OPCGroupBase.cpp)",
        std::string(" (OPCGroupBase::Read) --> item 0x") + first + " : 0x00000000",
        invalid,
        "OPCGroupBase::SetActiveState (OPCGroupBase.cpp)",
        std::string(" (OPCGroupBase::SetActiveState) --> item 0x") + first + " : 0x00000000",
        "OPCServerBase::GetStatus (OPCServerBase.cpp)",
    };
    std::lock_guard guard(lock);
    for (const std::string& line : expected) {
        SCOPED_TRACE(line);
        // Each line must match in full, but order is not checked and other lines may stand
        // between.
        EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end());
    }
}

}  // namespace
}  // namespace loomcan::opc::test
