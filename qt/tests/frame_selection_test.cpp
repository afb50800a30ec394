/*
 * Checks passesFilters against a table of cases, each pairing a filter list and a frame with the
 * expected verdict. Two small builders keep the rows short: one makes frames of either format and
 * kind, the other makes filters that leave type and format open unless a row narrows them.
 */
#include "frame_selection.h"

#include <gtest/gtest.h>

namespace {

using loomcan::qt::passesFilters;
using Filter = QCanBusDevice::Filter;

QCanBusFrame frame(quint32 id, bool extended, bool remote = false) {
    QCanBusFrame f(remote ? QCanBusFrame::RemoteRequestFrame : QCanBusFrame::DataFrame);
    f.setExtendedFrameFormat(extended);
    f.setFrameId(id);
    return f;
}

// InvalidFrame as the type means that any frame type matches, so a row that omits it tests the
// identifier and mask alone.
Filter filter(quint32 id, quint32 mask, QCanBusFrame::FrameType type = QCanBusFrame::InvalidFrame,
              Filter::FormatFilter format = Filter::MatchBaseAndExtendedFormat) {
    Filter f;
    f.frameId = id;
    f.frameIdMask = mask;
    f.type = type;
    f.format = format;
    return f;
}

TEST(RawFilters, IdentifierMaskTypeAndFormatAllDecide) {
    struct Case {
        const char* name;
        QList<Filter> filters;
        QCanBusFrame frame;
        bool passes;
    };
    // With mask 0x7F0 the low four bits are ignored: 0x12F reduces to 0x120 and passes, while
    // 0x13F reduces to 0x130 and fails. The rows on frame type use mask 0, so the identifier
    // cannot affect their result.
    const Case cases[] = {
        {"no filter takes everything", {}, frame(0x1FFFFFFF, true, true), true},
        {"masked bits equal", {filter(0x120, 0x7F0)}, frame(0x12F, false), true},
        {"masked bits differ", {filter(0x120, 0x7F0)}, frame(0x13F, false), false},
        {"mask 0 takes any identifier", {filter(0x555, 0)}, frame(0x1234567, true), true},
        {"base format only refuses extended", {filter(0x100, 0x7FF, QCanBusFrame::InvalidFrame, Filter::MatchBaseFormat)},
         frame(0x100, true), false},
        {"extended format only", {filter(0x100, 0x7FF, QCanBusFrame::InvalidFrame, Filter::MatchExtendedFormat)},
         frame(0x100, true), true},
        {"data frames only refuses remote", {filter(0, 0, QCanBusFrame::DataFrame)}, frame(0x1, false, true), false},
        {"remote frames only", {filter(0, 0, QCanBusFrame::RemoteRequestFrame)}, frame(0x1, false, true), true},
        {"any one of several", {filter(0x100, 0x7FF), filter(0x200, 0x7FF)}, frame(0x200, false), true},
        {"none of several", {filter(0x100, 0x7FF), filter(0x200, 0x7FF)}, frame(0x300, false), false},
    };
    for (const auto& c : cases) {
        // Names the row in a failure message; EXPECT_EQ then lets the remaining rows run.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(passesFilters(c.filters, c.frame), c.passes);
    }
}

}  // namespace
