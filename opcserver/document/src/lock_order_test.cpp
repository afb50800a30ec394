// The tree's locks under the paths that take them together: the monitor's device switch
// (DocumentLock, then TagDataLock), its passes (PassMutex, then TagDataLock), OPC lookups
// (DocumentLock), OPC writes (TagDataLock, then the binding re-entering it) and selection
// changes, all at once. Under the thread sanitizer an inversion is reported even when the
// run does not deadlock; builds with assertions also refuse the reverse order outright.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "loomcan/opc/binding/locks.h"
#include "loomcan/opc/document/doc.h"
#include "loomcan/opc/tagdb/ranges.h"

namespace loomcan::opc::document {
namespace {

using namespace std::chrono_literals;

OLoomCANDevice* addDevice(CDoc& doc, std::uint8_t port, int tags) {
    auto device = std::make_unique<OLoomCANDevice>();
    device->name = "LoomCAN_Port_0" + std::to_string(port);
    device->portNo = port;
    device->params.nID = tagdb::kLoomCANDeviceId;
    device->params.deviceKind = tagdb::kLoomCANDeviceKind;
    device->parent = &doc.root;
    for (int i = 0; i < tags; ++i) {
        auto tag = std::make_unique<OLoomCANTag>();
        tag->name = "CAN_Tag" + std::to_string(i + 1);
        tag->m_CANCH = i % 2 == 0 ? tagdb::kRangeCanIn : tagdb::kRangeCanOut;
        tag->strRange = tag->strRange2 = std::string(tagdb::RangeName(tag->m_CANCH));
        tag->LoomCANPortNo = port;
        tag->pGroup = device.get();
        device->tags.push_back(std::move(tag));
    }
    OLoomCANDevice* added = device.get();
    doc.root.groups.push_back(std::move(device));
    return added;
}

TEST(LockOrder, TheTreePathsTogetherKeepTheOrder) {
    CDoc doc;
    doc.NewDocument();
    OLoomCANDevice* a = addDevice(doc, 1, 4);
    OLoomCANDevice* b = addDevice(doc, 2, 4);
    doc.SelectDevice(a);
    doc.OnMonitor();

    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {  // OPC lookups
        while (!stop.load()) {
            doc.FindTag("LoomCAN_Port_01.CAN_Tag1");
            doc.FindTag("loomcan_port_02.unlisted");
        }
    });
    threads.emplace_back([&] {  // OPC writes: the group holds TagDataLock around the binding
        auto* out = static_cast<OLoomCANTag*>(b->tags[1].get());
        while (!stop.load()) {
            std::lock_guard guard(TagDataLock());
            out->value = com::Variant::text("t1232AB01");
            binding::WriteLoomCANTag(*b, *out);
        }
    });
    threads.emplace_back([&] {  // OPC group updates: passes on their own poll lists
        binding::TagList list;
        for (auto& t : b->tags) LoomCAN_InsertByAddress(t.get(), list);
        while (!stop.load()) binding::UpdateLoomCANTags(*b, list, 0);
    });
    for (int i = 0; i < 50; ++i) {  // the tree's selection, on this (the window's) thread
        doc.SelectDevice(i % 2 == 0 ? static_cast<OTagGroup*>(b) : a);
        std::this_thread::sleep_for(4ms);
    }
    stop.store(true);
    for (auto& t : threads) t.join();
    doc.OnMonitor();
    EXPECT_FALSE(doc.MonitorRunning());
    EXPECT_EQ(a->usageCount.load() + b->usageCount.load(), 0);
}

TEST(LockOrderDeathTest, TheReverseOrderIsRefusedInCheckedBuilds) {
    if (!LockOrderChecked()) GTEST_SKIP() << "this build does not check the lock order";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            std::lock_guard data(TagDataLock());
            std::lock_guard tree(DocumentLock());
        },
        "DocumentLock taken while holding TagDataLock");
    EXPECT_DEATH(
        {
            std::lock_guard data(TagDataLock());
            std::lock_guard pass(PassMutex());
        },
        "binding pass started while holding TagDataLock");
    // Re-entering DocumentLock inside TagDataLock when it is already held is not a reversal.
    std::lock_guard tree(DocumentLock());
    std::lock_guard data(TagDataLock());
    std::lock_guard again(DocumentLock());
    EXPECT_EQ(DocumentLockDepth(), 2);
    EXPECT_EQ(TagDataLockDepth(), 1);
}

}  // namespace
}  // namespace loomcan::opc::document
