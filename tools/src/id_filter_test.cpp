/*
 * Checks filter matching, the refusal of malformed filters, and port selections with their
 * filters. Matching is tested through parsed text, so each row exercises parseIdFilter and
 * IdFilter::takes together. The helpers build frames without data, since filters look only at
 * identifier, format and the remote flag.
 */
#include "loomcan/tools/id_filter.h"

#include <gtest/gtest.h>

namespace loomcan::tools {
namespace {

CanFrame standard(std::uint32_t id) { return CanFrame{id, false, false, 0, {}}; }
CanFrame extended(std::uint32_t id) { return CanFrame{id, true, false, 0, {}}; }
CanFrame remote(std::uint32_t id) { return CanFrame{id, false, true, 0, {}}; }

TEST(IdFilter, TakesFramesByIdentifierMaskAndFormat) {
    struct Case {
        const char* filter;
        CanFrame frame;
        bool taken;
    };
    // Most filters appear with a frame they take and one they refuse. For 100:700, 1FF differs
    // from 100 only in the low byte, which the mask ignores, while 200 differs in masked bits. The
    // rows with '~' show that inversion covers the format condition too: a 29-bit 123 fails
    // 123:800007FF and so passes 123~800007FF.
    const Case cases[] = {
        {"123:7FF", standard(0x123), true},
        {"123:7FF", standard(0x124), false},
        {"123:7FF", extended(0x123), true},       // no format bit in the mask: both formats
        {"123:7FF", extended(0x1F000123), true},  // only the masked identifier bits count
        {"123:800007FF", extended(0x123), false}, // format bit, 3 digits: 11-bit frames only
        {"123:800007FF", standard(0x123), true},
        {"100:700", standard(0x1FF), true},
        {"100:700", standard(0x200), false},
        {"00000123:1FFFFFFF", extended(0x123), true},
        {"00000123:1FFFFFFF", standard(0x123), true},
        {"00000123:9FFFFFFF", standard(0x123), false},
        {"1ABCDE00:1FFFFF00", extended(0x1ABCDEF0), true},
        {"1ABCDE00:1FFFFF00", extended(0x1ABCDF00), false},
        {"123:400007FF", remote(0x123), false},   // bit 30: data frames only
        {"123:400007FF", standard(0x123), true},
        {"123:7FF", remote(0x123), true},
        {"123~7FF", standard(0x123), false},
        {"123~7FF", standard(0x124), true},
        {"123~800007FF", extended(0x123), true},  // the inverse of a filter for 11-bit frames
        {"123~7FF", extended(0x123), false},
        {"0:0", standard(0x7FF), true},
        {"0:0", extended(0x7FF), true},
        {"0:80000000", extended(0x7FF), false},
    };
    for (const auto& c : cases) {
        // Filters repeat across rows, so the trace needs the frame as well to identify one.
        SCOPED_TRACE(std::string(c.filter) + " frame " + formatFrameText(c.frame));
        auto f = parseIdFilter(c.filter);
        ASSERT_TRUE(f.ok()) << f.error().text();
        EXPECT_EQ(f->takes(c.frame), c.taken);
    }
}

TEST(IdFilter, RefusesMalformedFilters) {
    struct Case {
        const char* text;
        const char* why;
    };
    // "123:" has its separator and gets as far as the mask, which is then empty; the mask
    // 123456789 is one digit too long. "800" and "20000000" are each one past the highest
    // identifier of their format.
    const Case cases[] = {
        {"123", "expected <id>:<mask>"},
        {":7FF", "1-3 hex digits"},
        {"12345:7FF", "1-3 hex digits"},
        {"12G:7FF", "not hexadecimal"},
        {"123:", "mask \"\""},
        {"123:123456789", "1-8 hex digits"},
        {"800:7FF", "at most 7FF"},
        {"20000000:0", "at most 1FFFFFFF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto f = parseIdFilter(c.text);
        ASSERT_FALSE(f.ok());
        EXPECT_NE(f.error().text().find(c.why), std::string::npos) << f.error().text();
    }
}

TEST(PortSelection, ParsesPortsAndTheirFilters) {
    struct Case {
        const char* text;
        std::optional<unsigned> port;
        std::size_t filters;
    };
    // A port of nullopt stands for "any". The last row mixes both separators and both identifier
    // lengths in one selection.
    const Case cases[] = {
        {"3", 3u, 0}, {"loomcan49", 49u, 0}, {"any", std::nullopt, 0},
        {"0,123:7FF", 0u, 1}, {"any,123:7FF,00000001~1FFFFFFF", std::nullopt, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto s = parsePortSelection(c.text);
        ASSERT_TRUE(s.ok()) << s.error().text();
        EXPECT_EQ(s->port, c.port);
        EXPECT_EQ(s->filters.size(), c.filters);
    }
    // 50 is just past the last port. "3," and "3,123:7FF," end in an empty filter, "3,123" lacks a
    // mask, ",123:7FF" lacks a port, and "anything" shows that "any" must match as a whole word.
    for (const char* bad : {"50", "x", "3,", "3,123", "3,123:7FF,", ",123:7FF", "anything"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parsePortSelection(bad).ok());
    }
}

// One matching filter is enough: 200 fails the first and passes the second, while 300 fails both.
// The last line covers a selection without filters, which takes even a 29-bit frame.
TEST(PortSelection, AnyOfItsFiltersTakesAFrame) {
    auto s = parsePortSelection("1,100:7FF,200:7FF");
    ASSERT_TRUE(s.ok());
    EXPECT_TRUE(s->takes(standard(0x100)));
    EXPECT_TRUE(s->takes(standard(0x200)));
    EXPECT_FALSE(s->takes(standard(0x300)));
    EXPECT_TRUE(parsePortSelection("1")->takes(extended(0x1ABCDEF0)));
}

}  // namespace
}  // namespace loomcan::tools
