/*
 * Drives a group through its COM methods: adding and validating items, reading, writing,
 * data-change callbacks and removal during a callback. The item calls return S_FALSE when some
 * items fail and put each item's own result in a parallel error array. The callback tests advise a
 * DataSink on the group's connection point before they add items, so the first callback cannot be
 * missed.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "loomcan/opc/objects/server_globals.h"
#include "test_client.h"

namespace loomcan::opc::test {
namespace {

using namespace com;
using namespace std::chrono_literals;

using GroupTest = OpcFixture;

TEST_F(GroupTest, InvalidAndUnknownAmongValid) {
    auto g = addGroup(false);
    const OPCITEMDEF defs[] = {{nullptr, u"Port1.In", 1, 1, 0, nullptr, VT_EMPTY, 0},
                               {nullptr, u"Nowhere.In", 1, 2, 0, nullptr, VT_EMPTY, 0}};
    TaskArray<OPCITEMRESULT> results(2);
    TaskArray<HRESULT> errors(2);
    ASSERT_EQ(g->AddItems(2, defs, results.put(), errors.put()), S_FALSE);
    EXPECT_EQ(errors[0], S_OK);
    EXPECT_EQ(errors[1], OPC_E_UNKNOWNITEMID);
    EXPECT_EQ(results[0].dwAccessRights, 1u);
    // One handle the group gave out next to two it did not; zero is refused like any other unknown
    // handle.
    const OPCHANDLE handles[] = {results[0].hServer, 0xDEADBEEF, 0};
    TaskArray<OPCITEMSTATE> states(3);
    TaskArray<HRESULT> readErrors(3);
    ASSERT_EQ(g->Read(OPC_DS_CACHE, 3, handles, states.put(), readErrors.put()), S_FALSE);
    EXPECT_EQ(readErrors[0], S_OK);
    EXPECT_EQ(readErrors[1], OPC_E_INVALIDHANDLE);
    EXPECT_EQ(readErrors[2], OPC_E_INVALIDHANDLE);
    // Inactive group: the tag's value with quality out of service.
    EXPECT_EQ(states[0].wQuality, OPC_QUALITY_OUT_OF_SERVICE);
    EXPECT_EQ(states[0].vDataValue.bstr().toUtf8(), "t1232AB01");

    // The tag has access rights 1, read only, so even a well-formed message text is answered with
    // OPC_E_BADRIGHTS.
    const Variant values[] = {Variant::text("t1232AB01"), Variant::text("x")};
    TaskArray<HRESULT> writeErrors(2);
    const OPCHANDLE writeHandles[] = {results[0].hServer, 99};
    ASSERT_EQ(g->Write(2, writeHandles, values, writeErrors.put()), S_FALSE);
    EXPECT_EQ(writeErrors[0], OPC_E_BADRIGHTS);
    EXPECT_EQ(writeErrors[1], OPC_E_INVALIDHANDLE);
    EXPECT_EQ(g->Read(OPC_DS_CACHE, 1, nullptr, states.put(), readErrors.put()), E_POINTER);
}

TEST_F(GroupTest, ValidateReportsWriteRightsOfCanOut) {
    auto g = addGroup(false);
    const OPCITEMDEF def{nullptr, u"Port1.Out", 1, 1, 0, nullptr, VT_EMPTY, 0};
    TaskArray<OPCITEMRESULT> results(1);
    TaskArray<HRESULT> errors(1);
    ASSERT_EQ(g->ValidateItems(1, &def, 0, results.put(), errors.put()), S_OK);
    // 1 for reading plus 2 for writing.
    EXPECT_EQ(results[0].dwAccessRights, 3u);
}

TEST_F(GroupTest, DataChangeCarriesChangesBeyondTheDeadband) {
    auto g = addGroup(true, 10);
    auto sink = makeComObject<DataSink>();
    IConnectionPoint* cp = nullptr;
    ASSERT_EQ(g->FindConnectionPoint(IID_IOPCDataCallback, &cp), S_OK);
    DWORD cookie = 0;
    ASSERT_EQ(cp->Advise(sink->unknown(), &cookie), S_OK);
    addItems(*g, {"Scaled"});
    ASSERT_TRUE(sink->waitFor(1));
    EXPECT_EQ(sink->calls()[0].values.at(0).r8(), 10.0);
    EXPECT_EQ(sink->calls()[0].qualities.at(0), OPC_QUALITY_GOOD);
    setValue("Scaled", Variant(14.9));  // within 5 % of 0..100
    // Nothing signals a callback that does not come, so the test waits a fixed time before it
    // counts.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(sink->calls().size(), 1u);
    // The deadband is measured from the last value sent, 10.0, not from the suppressed 14.9: 15.1
    // - 10.0 = 5.1 exceeds 5, while 15.1 - 14.9 = 0.2 would not.
    setValue("Scaled", Variant(15.1));
    ASSERT_TRUE(sink->waitFor(2));
    EXPECT_EQ(sink->calls()[1].values.at(0).r8(), 15.1);
    cp->Unadvise(cookie);
    cp->Release();
}

TEST_F(GroupTest, ShutdownWhileASinkBlocksDoesNotDeadlock) {
    auto g = addGroup(true, 10);
    auto sink = makeComObject<DataSink>();
    std::promise<void> entered, release;
    auto releasedFuture = release.get_future().share();
    std::atomic<bool> first{true};
    sink->onCall = [&] {
        // A promise can be set only once, so just the first callback signals and blocks.
        if (first.exchange(false)) {
            entered.set_value();
            releasedFuture.wait_for(5s);
        }
    };
    IConnectionPoint* cp = nullptr;
    ASSERT_EQ(g->FindConnectionPoint(IID_IOPCDataCallback, &cp), S_OK);
    DWORD cookie = 0;
    ASSERT_EQ(cp->Advise(sink->unknown(), &cookie), S_OK);
    cp->Release();
    addItems(*g, {"In"});
    ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);
    const long before = LiveObjectCount().load();
    // The client lets go of everything while the callback blocks: nothing waits for it.
    auto done = std::async(std::launch::async, [&] {
        OPCHANDLE h = 0;
        // Only the last argument, the server handle, is asked for, because RemoveGroup needs it.
        g->GetState(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &h);
        server->RemoveGroup(h, 1);
        g.reset();
    });
    ASSERT_EQ(done.wait_for(3s), std::future_status::ready) << "shutdown waited for a blocked sink";
    release.set_value();
    // The last reference may go on another thread after the release, so the count is polled for up
    // to 500 x 10 ms = 5 s.
    for (int i = 0; i < 500 && LiveObjectCount().load() >= before; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(LiveObjectCount().load(), before - 1);
}

}  // namespace
}  // namespace loomcan::opc::test
