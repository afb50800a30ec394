// The wait window on the offscreen platform: its layout, the hint's scroll-and-rest cycle
// (driven tick by tick) and the percent label's format.
#include "loomcan/engine/gui/wait_window.h"

#include <gtest/gtest.h>

#include <QFontMetrics>
#include <QFrame>
#include <QLabel>
#include <QProgressBar>
#include <QTimer>
#include <vector>

#include "gui_test_support.h"

namespace loomcan::engine::gui {
namespace {

TEST(WaitWindow, LayoutTextsAndTimers) {
    testing::application();
    TForm_Wait wait(nullptr);
    EXPECT_EQ(wait.objectName(), "Form_Wait");
    EXPECT_EQ(wait.windowTitle(), "Searching....");
    EXPECT_EQ(wait.width(), 585);
    EXPECT_GE(wait.height(), 78);
    EXPECT_TRUE(wait.windowFlags() & Qt::FramelessWindowHint);
    EXPECT_TRUE(wait.windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(wait.cursor().shape(), Qt::WaitCursor);
    EXPECT_EQ(wait.palette().color(QPalette::Window), QColor(Qt::black));

    EXPECT_EQ(wait.ProgressBar_Status->geometry().topLeft(), QPoint(24, 32));
    EXPECT_EQ(wait.ProgressBar_Status->width(), 537);
    EXPECT_EQ(wait.ProgressBar_Status->minimum(), 0);
    EXPECT_EQ(wait.ProgressBar_Status->maximum(), 100);
    EXPECT_EQ(wait.Label_Percent->pos(), QPoint(272, 52));
    EXPECT_EQ(wait.Label_Percent->text(), "50 %");
    EXPECT_TRUE(wait.Label_Percent->font().bold());
    EXPECT_EQ(wait.Label_Percent->font().pointSize(), 19);
    EXPECT_EQ(wait.Label_Percent->palette().color(QPalette::WindowText), QColor(0, 255, 0));
    EXPECT_EQ(wait.Panel1->geometry(), QRect(184, 8, 217, 23));
    EXPECT_EQ(wait.Label_Hint->parentWidget(), wait.Panel1);
    EXPECT_EQ(wait.Label_Hint->pos(), QPoint(0, 0));
    EXPECT_EQ(wait.Label_Hint->text(), "Searching... Please wait !!");
    EXPECT_EQ(wait.Label_Hint->palette().color(QPalette::WindowText), QColor(0, 255, 255));

    EXPECT_EQ(wait.Timer_Move->interval(), 50);
    EXPECT_TRUE(wait.Timer_Move->isActive());
    EXPECT_EQ(wait.Timer_Suspend->interval(), 1000);
    EXPECT_FALSE(wait.Timer_Suspend->isActive());
    EXPECT_EQ(wait.Timer_Refresh->interval(), 100);
    EXPECT_TRUE(wait.Timer_Refresh->isActive());
}

TEST(WaitWindow, HintScrollsUpReentersFromBelowAndRestsTwoSuspendTicks) {
    testing::application();
    TForm_Wait wait(nullptr);
    std::vector<int> tops;
    // From 0 up to -20, then -22 is beyond the panel's top: back in at 26 and up to 0.
    while (wait.Timer_Move->isActive() && tops.size() < 100) {
        wait.Timer_MoveTimer();
        tops.push_back(wait.Label_Hint->y());
    }
    std::vector<int> expected;
    for (int top = -2; top >= -20; top -= 2) expected.push_back(top);
    for (int top = 26; top >= 0; top -= 2) expected.push_back(top);
    EXPECT_EQ(tops, expected);
    EXPECT_TRUE(wait.Timer_Suspend->isActive());

    wait.Timer_SuspendTimer();  // the first tick is only noted
    EXPECT_TRUE(wait.Timer_Suspend->isActive());
    EXPECT_EQ(wait.Label_Hint->y(), 0);
    wait.Timer_SuspendTimer();
    EXPECT_FALSE(wait.Timer_Suspend->isActive());
    EXPECT_TRUE(wait.Timer_Move->isActive());
    EXPECT_EQ(wait.Label_Hint->y(), -2);

    // The next rest again lasts two ticks.
    while (wait.Timer_Move->isActive()) wait.Timer_MoveTimer();
    wait.Timer_SuspendTimer();
    EXPECT_TRUE(wait.Timer_Suspend->isActive());
}

TEST(WaitWindow, PercentLabelShowsTheBarWithTwoDigits) {
    testing::application();
    TForm_Wait wait(nullptr);
    // Before the search reports anything: 0, never the unset bar's -1.
    wait.Timer_RefreshTimer();
    EXPECT_EQ(wait.Label_Percent->text(), "00 %");
    const struct { int value; const char* text; } cases[] = {{0, "00 %"}, {7, "07 %"}, {63, "63 %"}, {100, "100 %"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        wait.ProgressBar_Status->setValue(c.value);
        wait.Timer_RefreshTimer();
        EXPECT_EQ(wait.Label_Percent->text(), c.text);
    }
}

// The big percentage is never clipped: the label holds its font's full height and "100 %",
// and the strip holds the label.
TEST(WaitWindow, PercentageFitsItsLabelAndTheStrip) {
    testing::application();
    TForm_Wait wait(nullptr);
    const QFontMetrics metrics(wait.Label_Percent->font());
    EXPECT_GE(wait.Label_Percent->height(), metrics.height());
    EXPECT_GE(wait.Label_Percent->width(), metrics.horizontalAdvance("100 %"));
    EXPECT_TRUE(wait.rect().contains(wait.Label_Percent->geometry())) << "the label lies inside the strip";
}

}  // namespace
}  // namespace loomcan::engine::gui
