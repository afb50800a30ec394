/*
 * Checks two helpers behind the simulated converters: how an acceptance code and mask are matched
 * against a CAN frame, and how the garble fault counts down and alters a text. The filter runs
 * from a table of code, mask, frame and expected result. The fault test steps one object through
 * its calls, so each expectation depends on the calls before it.
 */
#include "converter_support.h"

#include <gtest/gtest.h>

#include "loomcan/sim/sim_device.h"

namespace loomcan::sim::detail {
namespace {

// The length follows from the data, so a remote frame made with an empty list has length 0. The
// list must fit f.data.
CanFrame make(std::uint32_t id, bool extended, bool remote, std::initializer_list<std::uint8_t> data) {
    CanFrame f;
    f.id = id;
    f.extended = extended;
    f.remote = remote;
    f.length = static_cast<std::uint8_t>(data.size());
    std::size_t i = 0;
    for (auto b : data) f.data[i++] = b;
    return f;
}

TEST(AcceptanceFilter, SingleFilterOverIdentifierRtrAndData) {
    // 0x123: id bits 10-3 = 0x24 in byte 0, bits 2-0 = 3 in byte 1 bits 7-5 (0x60).
    const std::uint32_t only123 = 0x00006024, only123Mask = 0xFFFF0F00;
    // Extended 0x1ABCDEF5: bytes 0-2 = id >> 5 = 0xD5E6F7 (0xD5, 0xE6, 0xF7), byte 3 = 0x15 << 3 = 0xA8.
    const std::uint32_t ext = 0xA8F7E6D5, extMask = 0x03000000;
    // Standard frames with the first data byte 0x42 only.
    const std::uint32_t data42 = 0x00420000, data42Mask = 0xFF00FFFF;
    // Byte 0 is the lowest byte of both words, and a 1 bit in the mask means "not compared".
    // only123Mask leaves byte 0 and the top four bits of byte 1: the last three id bits and, below
    // them, RTR, which is why the remote frame fails.
    struct Case {
        const char* name;
        std::uint32_t code, mask;
        CanFrame frame;
        bool passes;
    };
    const Case cases[] = {
        {"open filter", 0, 0xFFFFFFFF, make(0x7FF, false, false, {}), true},
        {"open filter, extended", 0, 0xFFFFFFFF, make(0x1FFFFFFF, true, true, {}), true},
        {"exact id", only123, only123Mask, make(0x123, false, false, {9}), true},
        {"other id", only123, only123Mask, make(0x124, false, false, {9}), false},
        {"remote frame differs in RTR", only123, only123Mask, make(0x123, false, true, {}), false},
        {"extended exact", ext, extMask, make(0x1ABCDEF5, true, false, {}), true},
        {"extended other", ext, extMask, make(0x1ABCDEF4, true, false, {}), false},
        {"data byte matches", data42, data42Mask, make(0x555, false, false, {0x42, 1}), true},
        {"data byte differs", data42, data42Mask, make(0x555, false, false, {0x43}), false},
        {"no data byte: not compared", data42, data42Mask, make(0x555, false, false, {}), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(acceptancePasses(c.code, c.mask, c.frame), c.passes);
    }
}

TEST(DeviceFaults, GarbleCountsDown) {
    DeviceFaults f;
    EXPECT_FALSE(f.takeGarble());
    f.setGarble(2);
    EXPECT_TRUE(f.takeGarble());
    EXPECT_TRUE(f.takeGarble());
    EXPECT_FALSE(f.takeGarble());
    // A count of 0 does not mean "none": takeGarble() now stays true until clearGarble().
    f.setGarble(0);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(f.takeGarble());
    f.clearGarble();
    EXPECT_FALSE(f.takeGarble());
    std::string text = "Gannet";
    garbleText(text);
    EXPECT_EQ(text, "~annet");
}

}  // namespace
}  // namespace loomcan::sim::detail
