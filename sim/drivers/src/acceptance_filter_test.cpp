/*
 * Checks both receive filters with tables of cases, each row pairing a filter setting and a frame
 * with the expected verdict. A small helper builds the frames, and each test walks its table in
 * one loop. The last test covers the validity check of a Tarrock filter, which needs no frame.
 */
#include "acceptance_filter.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace loomcan::sim::drivers {
namespace {

CanFrame frame(std::uint32_t id, bool extended, bool remote, std::uint8_t length, std::uint8_t d0 = 0,
               std::uint8_t d1 = 0) {
    // Length and data are set independently, so a row can give a remote frame length 8, or leave
    // data bytes at 0 that the frame does not carry.
    CanFrame f;
    f.id = id;
    f.extended = extended;
    f.remote = remote;
    f.length = length;
    f.data[0] = d0;
    f.data[1] = d1;
    return f;
}

TEST(BoardFilter, LaysFrameOverCodeBytesLeastSignificantFirst) {
    struct Case {
        const char* what;
        std::uint32_t code, mask;
        CanFrame frame;
        bool passes;
    };
    // Standard 0x123: byte 0 = 0x24 (id bits 10-3), byte 1 = 0x60 (id bits 2-0 at 7-5).
    // Extended 0x12345678: bytes 0-2 = 0x91 0xA2 0xB3, byte 3 = 0xC0 (id bits 4-0 at 7-3).
    const Case cases[] = {
        {"all ones mask passes everything", 0x00000000, 0xFFFFFFFF, frame(0x7FF, false, false, 0), true},
        {"exact standard id", 0x00006024, 0xFFFF0000, frame(0x123, false, false, 0), true},
        {"standard id one bit off", 0x00006024, 0xFFFF0000, frame(0x122, false, false, 0), false},
        {"standard RTR bit compared", 0x00007024, 0xFFFF0000, frame(0x123, false, false, 0), false},
        {"standard remote frame matches RTR bit", 0x00007024, 0xFFFF0000, frame(0x123, false, true, 0), true},
        {"unused low bits of byte 1 never compared", 0x00006F24, 0xFFFF0000, frame(0x123, false, false, 0), true},
        {"first data byte compared", 0x00AB6024, 0xFF000000, frame(0x123, false, false, 1, 0xAB), true},
        {"first data byte differs", 0x00AB6024, 0xFF000000, frame(0x123, false, false, 1, 0xAC), false},
        {"absent data bytes never compared", 0x55AA6024, 0x00000000, frame(0x123, false, false, 0), true},
        {"remote frame carries no data bytes", 0x55AA7024, 0x00000000, frame(0x123, false, true, 8), true},
        {"exact extended id", 0xC0B3A291, 0x03000000, frame(0x12345678, true, false, 0), true},
        {"extended id low bit off", 0xC0B3A291, 0x03000000, frame(0x12345679, true, false, 0), false},
        {"extended RTR bit", 0xC4B3A291, 0x03000000, frame(0x12345678, true, true, 0), true},
        {"extended data never compared", 0xC0B3A291, 0x03000000, frame(0x12345678, true, false, 2, 1, 2), true},
        {"don't-care on id bits 10-3 only", 0x00006000, 0xFFFF00FF, frame(0x7FB, false, false, 0), true},
    };
    for (const auto& c : cases) {
        // EXPECT_EQ lets the loop go on after a failure, so the trace is what tells which row
        // failed.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(boardFilterPasses(c.code, c.mask, c.frame), c.passes);
    }
}

TEST(TarrockFilter, ModeSelectsIdentifierKindAndMaskBitsCompare) {
    struct Case {
        const char* what;
        TarrockFilter filter;
        CanFrame frame;
        bool passes;
    };
    // In the masked rows 0x12F XOR 0x120 is 0x00F, which mask 0x7F0 clears to 0, while 0x13F XOR
    // 0x120 is 0x01F and leaves 0x010.
    const Case cases[] = {
        {"default passes standard", {}, frame(0x7FF, false, false, 0), true},
        {"default passes extended", {}, frame(0x1FFFFFFF, true, false, 0), true},
        {"standard only refuses extended", {0, 0, 0}, frame(0x100, true, false, 0), false},
        {"extended only refuses standard", {1, 0, 0}, frame(0x100, false, false, 0), false},
        {"masked bits equal", {0, 0x120, 0x7F0}, frame(0x12F, false, false, 0), true},
        {"masked bits differ", {0, 0x120, 0x7F0}, frame(0x13F, false, false, 0), false},
        {"extended exact", {1, 0x1ABCDEF, 0x1FFFFFFF}, frame(0x1ABCDEF, true, false, 0), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.filter.passes(c.frame), c.passes);
    }
}

TEST(TarrockFilter, ValidOnlyWithinTheModesIdentifierWidth) {
    struct Case {
        TarrockFilter filter;
        bool valid;
    };
    // The values sit on the edges: 0x7FF and 0x1FFFFFFF are the largest that fit 11 and 29 bits,
    // 0x800 and 0x20000000 the first that do not. In mode 0 identifier and mask each exceed the
    // width in a row of their own, so neither check can hide the other.
    const Case cases[] = {
        {{0, 0x7FF, 0x7FF}, true},   {{0, 0x800, 0}, false},          {{0, 0, 0x800}, false},
        {{1, 0x1FFFFFFF, 0}, true},  {{1, 0x20000000, 0}, false},     {{2, 0, 0x1FFFFFFF}, true},
        {{3, 0, 0}, false},
    };
    for (const auto& c : cases) {
        char what[64];
        std::snprintf(what, sizeof what, "mode %u id %X mask %X", c.filter.mode, c.filter.id, c.filter.mask);
        SCOPED_TRACE(what);
        EXPECT_EQ(c.filter.valid(), c.valid);
    }
}

}  // namespace
}  // namespace loomcan::sim::drivers
