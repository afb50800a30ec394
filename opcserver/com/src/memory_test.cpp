/*
 * Tests task memory, global blocks, medium release and the clipboard format registry through their
 * public functions. The memory tests read a live-block counter first and compare later readings
 * with it, so blocks left by other tests do not matter. The format registry lasts as long as the
 * process and has no reset, so its tests check ranges, equality and differences and not exact
 * numbers.
 */
#include "loomcan/opc/com/memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "loomcan/opc/com/unknown.h"

namespace loomcan::com {
namespace {

TEST(TaskMemory, CountsLiveBlocks) {
    const std::size_t before = taskMemLiveBlocks();
    void* a = CoTaskMemAlloc(16);
    // An empty request must still give a real block that is counted and needs freeing.
    void* b = CoTaskMemAlloc(0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(taskMemLiveBlocks(), before + 2);
    a = CoTaskMemRealloc(a, 4096);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(taskMemLiveBlocks(), before + 2);
    EXPECT_EQ(CoTaskMemRealloc(b, 0), nullptr);  // frees
    void* c = CoTaskMemRealloc(nullptr, 8);      // allocates
    // Freeing b took the count to before + 1 and allocating c brought it back to before + 2.
    EXPECT_EQ(taskMemLiveBlocks(), before + 2);
    CoTaskMemFree(a);
    CoTaskMemFree(c);
    CoTaskMemFree(nullptr);
    EXPECT_EQ(taskMemLiveBlocks(), before);
}

TEST(GlobalMemory, GrowsKeepingItsBytes) {
    const std::size_t before = globalLiveBlocks();
    GlobalMemory block(GlobalAlloc(GMEM_MOVEABLE | GMEM_SHARE, 20));
    ASSERT_TRUE(block);
    EXPECT_EQ(block.size(), 20u);
    EXPECT_EQ(block.bytes(), std::vector<std::uint8_t>(20, 0));
    auto* p = static_cast<std::uint8_t*>(GlobalLock(block.get()));
    // The length is given explicitly because the data contains zero bytes, at which a string copy
    // would stop.
    std::memcpy(p, "\x3C\x00\x00\x00\x01", 5);

    // Resizing a locked block would leave the pointer dangling: refused, block unchanged.
    EXPECT_EQ(GlobalReAlloc(block.get(), 4096, GMEM_MOVEABLE), nullptr);
    EXPECT_EQ(block.size(), 20u);
    // There was a single lock, so false here means that the block is now unlocked, not that the
    // call failed.
    EXPECT_FALSE(GlobalUnlock(block.get()));

    // The handle must stay the same after growth even if the bytes move, because the GlobalMemory
    // owner still holds the old value.
    EXPECT_EQ(GlobalReAlloc(block.get(), 4096 + 20, GMEM_MOVEABLE), block.get());
    const std::vector<std::uint8_t> bytes = block.bytes();
    ASSERT_EQ(bytes.size(), 4116u);
    EXPECT_EQ(bytes[0], 0x3C);
    EXPECT_EQ(bytes[4], 0x01);
    // The last index of 4096 + 20 = 4116 bytes: the added part must read as zero.
    EXPECT_EQ(bytes[4115], 0);
    EXPECT_EQ(globalLiveBlocks(), before + 1);

    EXPECT_EQ(GlobalAlloc(GMEM_MOVEABLE, kGlobalBlockMaxBytes + 1), nullptr);
    EXPECT_EQ(GlobalReAlloc(block.get(), kGlobalBlockMaxBytes + 1, GMEM_MOVEABLE), nullptr);
    // A refused resize must leave the earlier size in place.
    EXPECT_EQ(block.size(), 4116u);

    // Ownership moves to other, so block turns false and the single block is freed once, by reset.
    GlobalMemory other = std::move(block);
    EXPECT_FALSE(block);
    other.reset();
    EXPECT_EQ(globalLiveBlocks(), before);
}

struct IProbe : IUnknown {
    static constexpr IID kIid = guidLiteral("{0F0F0F0F-0000-0000-0000-000000000001}");
};
// Adds nothing to ComObject; the test needs just an object whose reference count it can read.
class Probe final : public ComObject<IProbe> {};

TEST(GlobalMemory, MediumReleasesItsBlockOrItsOwner) {
    const std::size_t before = globalLiveBlocks();
    // The null third member means that the medium itself owns the block, so releasing it must free
    // the block.
    STGMEDIUM medium{TYMED_HGLOBAL, GlobalAlloc(GMEM_MOVEABLE, 60), nullptr};
    ReleaseStgMedium(&medium);
    EXPECT_EQ(globalLiveBlocks(), before);
    EXPECT_EQ(medium.hGlobal, nullptr);

    // With a release object the block belongs to that object, not to the receiver.
    ComPtr<Probe> owner = makeComObject<Probe>();
    GlobalMemory kept(GlobalAlloc(GMEM_MOVEABLE, 8));
    medium = STGMEDIUM{TYMED_HGLOBAL, kept.get(), owner->unknown()};
    // This is the reference that the medium gives up: the count goes from 1 to 2 here and back to
    // 1 in ReleaseStgMedium.
    owner->AddRef();
    ReleaseStgMedium(&medium);
    EXPECT_EQ(owner->refCount(), 1u);
    // The block is still live because kept owns it and frees it when the test ends.
    EXPECT_EQ(globalLiveBlocks(), before + 1);
}

TEST(ClipboardFormats, GiveOneNumberPerName) {
    const std::uint32_t data = RegisterClipboardFormat("OPCSTMFORMATDATA");
    const std::uint32_t time = RegisterClipboardFormat("OPCSTMFORMATDATATIME");
    EXPECT_GE(data, 0xC000u);
    EXPECT_LE(data, 0xFFFFu);
    EXPECT_NE(data, time);
    EXPECT_EQ(RegisterClipboardFormat("OPCSTMFORMATDATA"), data);
    EXPECT_EQ(RegisterClipboardFormat("opcstmformatdata"), data);  // case does not matter
    EXPECT_EQ(clipboardFormatName(data), "OPCSTMFORMATDATA");      // the first spelling is kept
    EXPECT_FALSE(clipboardFormatName(0xBFFF));
    // 0xFFFF is the last number of the range and would be in use only after 16384 names, so it has
    // no name here.
    EXPECT_FALSE(clipboardFormatName(0xFFFF));
    EXPECT_EQ(RegisterClipboardFormat(""), 0u);
    EXPECT_EQ(RegisterClipboardFormat(std::string(256, 'x')), 0u);
    // 255 bytes is the longest name accepted; the 256 above is the first length refused.
    EXPECT_NE(RegisterClipboardFormat(std::string(255, 'x')), 0u);
}

TEST(ClipboardFormats, FindingANameRegistersNothing) {
    EXPECT_EQ(FindClipboardFormat("never registered here"), 0u);
    // The second lookup would find an entry if the first had added one.
    EXPECT_EQ(FindClipboardFormat("never registered here"), 0u);
    const std::uint32_t number = RegisterClipboardFormat("never registered here");
    EXPECT_EQ(FindClipboardFormat("NEVER registered here"), number);
    EXPECT_EQ(FindClipboardFormat(""), 0u);
}

TEST(ClipboardFormats, AgreeAcrossThreads) {
    constexpr int kThreads = 4, kNames = 200;
    // The rows are sized before the threads start and each thread writes to its own row, so the
    // results need no lock.
    std::vector<std::vector<std::uint32_t>> seen(kThreads, std::vector<std::uint32_t>(kNames));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Each thread walks the names in another order.
            for (int k = 0; k < kNames; ++k) {
                // Odd threads go from 199 down to 0 and even ones from 0 up, so threads meet names
                // that are new as well as names another thread has just added.
                const int i = t % 2 ? kNames - 1 - k : k;
                seen[t][i] = RegisterClipboardFormat("AgreeAcrossThreads." + std::to_string(i));
            }
        });
    }
    for (auto& th : threads) th.join();
    std::map<std::uint32_t, int> owners;
    for (int i = 0; i < kNames; ++i) {
        for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[t][i], seen[0][i]) << i;
        EXPECT_GE(seen[0][i], 0xC000u);
        // emplace fails on a key already present, which would mean that two different names share
        // a number.
        EXPECT_TRUE(owners.emplace(seen[0][i], i).second) << "number given to two names";
    }
}

}  // namespace
}  // namespace loomcan::com
