#include "frame_selection.h"

#include <gtest/gtest.h>

namespace {

using loomcan::qt::FrameContent;
using loomcan::qt::passesFilters;
using loomcan::qt::SentRecord;
using Filter = QCanBusDevice::Filter;

QCanBusFrame frame(quint32 id, bool extended, bool remote = false) {
    QCanBusFrame f(remote ? QCanBusFrame::RemoteRequestFrame : QCanBusFrame::DataFrame);
    f.setExtendedFrameFormat(extended);
    f.setFrameId(id);
    return f;
}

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
        SCOPED_TRACE(c.name);
        EXPECT_EQ(passesFilters(c.filters, c.frame), c.passes);
    }
}

FrameContent content(std::uint32_t id, std::uint8_t first) {
    FrameContent c;
    c.identifier = id;
    c.length = 1;
    c.data[0] = first;
    return c;
}

TEST(SentRecord, TakesEachRecordedFrameOnceAndOnlyWhatWasRecorded) {
    SentRecord sent;
    sent.add(content(0x100, 1), 0);
    sent.add(content(0x100, 1), 10);
    sent.add(content(0x100, 2), 20);
    EXPECT_FALSE(sent.take(content(0x100, 3), 30)) << "another program's frame";
    EXPECT_FALSE(sent.take(content(0x101, 1), 30));
    EXPECT_TRUE(sent.take(content(0x100, 2), 30)) << "out of order: an earlier record may never show";
    EXPECT_TRUE(sent.take(content(0x100, 1), 30));
    EXPECT_TRUE(sent.take(content(0x100, 1), 30));
    EXPECT_FALSE(sent.take(content(0x100, 1), 30)) << "only as often as sent";
    EXPECT_EQ(sent.size(), 0u);
}

TEST(SentRecord, ForgetsWithdrawnOldAndSurplusRecords) {
    SentRecord sent;
    sent.add(content(0x1, 1), 0);
    sent.add(content(0x2, 1), 0);
    sent.withdraw(content(0x2, 1));
    EXPECT_FALSE(sent.take(content(0x2, 1), 1));
    EXPECT_FALSE(sent.take(content(0x1, 1), SentRecord::kMaxAgeUs + 1)) << "never shown on the tap: expired";

    for (std::size_t i = 0; i <= SentRecord::kMaxEntries; ++i) sent.add(content(static_cast<std::uint32_t>(i), 0), 5);
    EXPECT_EQ(sent.size(), SentRecord::kMaxEntries);
    EXPECT_FALSE(sent.take(content(0, 0), 5)) << "the oldest made room";
    EXPECT_TRUE(sent.take(content(SentRecord::kMaxEntries, 0), 5));
}

}  // namespace
