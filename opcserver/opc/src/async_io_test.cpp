/*
 * Exercises a group's asynchronous reads and refreshes over both kinds of client connection:
 * streams advised with DAdvise and callbacks through the IOPCDataCallback connection point. Each
 * test adds a group and items through the fixture, makes requests, and checks the return codes at
 * once. The answers arrive later on a sink, so a test looks at them only after waitFor. The last
 * test also counts the tag source's passes to see which requests share one.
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

using AsyncTest = OpcFixture;

FORMATETC formatOf(std::uint32_t cf) {
    FORMATETC f;
    f.cfFormat = static_cast<CLIPFORMAT>(cf);
    return f;
}

TEST_F(AsyncTest, Da1ConnectionRules) {
    auto g = addGroup(true, 1000);
    const auto h = addItems(*g, {"In"});
    const StreamFormats& f = streamFormats();
    DWORD tid = 0;
    TaskArray<HRESULT> errors(1);
    // Nothing is advised yet, so a well-formed request fails for want of a connection. The
    // write-complete format in the next call is a bad argument for a read, connected or not.
    EXPECT_EQ(g->Read(f.data, OPC_DS_CACHE, 1, h.data(), &tid, errors.put()), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(g->Read(f.writeComplete, OPC_DS_CACHE, 1, h.data(), &tid, errors.put()), E_INVALIDARG);
    auto sink = makeComObject<StreamSink>();
    DWORD conn = 0;
    const FORMATETC fmt = formatOf(f.data);
    ASSERT_EQ(g->DAdvise(&fmt, 0, sink.get(), &conn), S_OK);
    EXPECT_EQ(conn, f.data);
    EXPECT_EQ(g->DAdvise(&fmt, 0, sink.get(), &conn), CONNECT_E_ADVISELIMIT);
    EXPECT_EQ(g->DUnadvise(f.dataTime), OLE_E_NOCONNECTION);
    const OPCHANDLE mixed[] = {h[0], 12345};
    TaskArray<HRESULT> mixedErrors(2);
    // One unknown handle does not sink the request: S_FALSE sends the caller to the per-item
    // errors.
    EXPECT_EQ(g->Read(f.data, OPC_DS_CACHE, 2, mixed, &tid, mixedErrors.put()), S_FALSE);
    EXPECT_EQ(g->DUnadvise(f.data), S_OK);
}

TEST_F(AsyncTest, Da2CancelRefreshAndPartialRead) {
    auto g = addGroup(false, 1000);
    const auto h = addItems(*g, {"In", "Out"});
    DWORD cancel = 0;
    EXPECT_EQ(g->Refresh2(OPC_DS_CACHE, 1, &cancel), E_FAIL);  // inactive group
    auto sink = makeComObject<DataSink>();
    IConnectionPoint* cp = nullptr;
    ASSERT_EQ(g->FindConnectionPoint(IID_IOPCDataCallback, &cp), S_OK);
    DWORD cookie = 0;
    ASSERT_EQ(cp->Advise(sink->unknown(), &cookie), S_OK);
    cp->Release();
    const OPCHANDLE mixed[] = {h[1], 4242};
    TaskArray<HRESULT> errors(2);
    ASSERT_EQ(g->Read(2, mixed, 7, &cancel, errors.put()), S_FALSE);
    ASSERT_TRUE(sink->waitFor(1));
    const Callback c = sink->calls()[0];
    EXPECT_EQ(c.kind, "read");
    EXPECT_EQ(c.tid, 7u);
    // Only the known handle reaches the callback, under its client handle. The fixture numbers
    // items from 100, so "Out", the second one, is 101.
    EXPECT_EQ(c.handles, std::vector<OPCHANDLE>{101});
    EXPECT_EQ(g->Cancel2(cancel), E_FAIL);  // already served
}

TEST_F(AsyncTest, ConsecutiveDeviceRefreshesRunOnePass) {
    auto g = addGroup(true, 60'000);  // the update cycle stays out of the way
    addItems(*g, {"In"});
    std::this_thread::sleep_for(50ms);  // the first cycle has run
    auto sink = makeComObject<DataSink>();
    IConnectionPoint* cp = nullptr;
    ASSERT_EQ(g->FindConnectionPoint(IID_IOPCDataCallback, &cp), S_OK);
    DWORD cookie = 0;
    ASSERT_EQ(cp->Advise(sink->unknown(), &cookie), S_OK);
    cp->Release();
    // Hold the queue: the first request's pass waits until both refreshes are queued.
    const auto run = [&](bool readBetween) {
        const int before = source.passes.load();
        const std::size_t calls = sink->calls().size();
        DWORD cancel = 0;
        std::promise<void> go;
        auto goFuture = go.get_future().share();
        // The wait gives up after 2 s, so the pass cannot hang for good if go is never set.
        source.setBeforePass([goFuture] { goFuture.wait_for(2s); });
        const OPCHANDLE h = 1;
        TaskArray<HRESULT> errors(1);
        EXPECT_EQ(g->Read(1, &h, 1, &cancel, errors.put()), S_OK);
        EXPECT_EQ(g->Refresh2(OPC_DS_DEVICE, 2, &cancel), S_OK);
        if (readBetween) {
            EXPECT_EQ(g->Read(1, &h, 3, &cancel, errors.put()), S_OK);
        }
        EXPECT_EQ(g->Refresh2(OPC_DS_DEVICE, 4, &cancel), S_OK);
        go.set_value();
        // Each request gets its own callback, even when two refreshes share a pass.
        EXPECT_TRUE(sink->waitFor(calls + (readBetween ? 4 : 3)));
        source.setBeforePass(nullptr);
        // One pass per read, plus the refresh runs.
        return source.passes.load() - before - (readBetween ? 2 : 1);
    };
    // Read, refresh, refresh: 2 passes, less 1 for the read, leaves 1 for both refreshes.
    EXPECT_EQ(run(false), 1);
    // The read in between splits the refreshes: 4 passes less 2 reads leaves 2.
    EXPECT_EQ(run(true), 2);
}

}  // namespace
}  // namespace loomcan::opc::test
