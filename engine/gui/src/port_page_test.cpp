// A worker's page driven by a real worker thread of the test family, on the offscreen
// platform: what the page shows, and what its radio buttons make the worker do.
#include "loomcan/engine/gui/port_page.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QRadioButton>
#include <QTimer>
#include <thread>

#include "gui_test_support.h"
#include "loomcan/bobbin.h"
#include "test_support.h"

namespace loomcan::engine::gui {
namespace {

using testing::FakeHardware;
using testing::pumpFor;
using testing::pumpUntil;
using testing::TestWorker;

// Tests a port page together with the worker that feeds it. Frames given to the fake hardware are
// taken by the worker's thread, which hands text lines to the PortView; they wait in its backlog
// until redraw() moves them into the memo on the main thread. Radio clicks go the other way,
// through the view to the worker. pumpUntil serves the main thread while it waits and waitUntil
// does not, so the choice between them decides whether the page can react during a wait. The
// setting must be written before the worker is started.
class PortPageTest : public ::testing::Test {
protected:
    // The worker comes first because the view made by create() keeps a reference to it. The page
    // is shown because redraw() does nothing on an invisible page and the usage timer starts in
    // showEvent(); showing it also delivers the pending resize, which places the controls.
    void SetUp() override {
        testing::application();
        m_worker = std::make_unique<TestWorker>(m_context, m_hw);
        auto [page, view] = PortPage::create(*m_worker);
        m_page.reset(page);
        m_view = view;
        m_worker->BuildPortPanel(kPort, "0. Test", view);
        m_page->resize(kWidth, kHeight);
        m_page->show();
    }
    // The worker is stopped and destroyed while its page still exists. Destroying the page then
    // detaches the view, which m_view keeps alive until the fixture goes; a page already reset by
    // the test is simply null here.
    void TearDown() override {
        m_worker->terminate();
        pumpFor(m_context, std::chrono::milliseconds(1));
        m_worker.reset();
        m_page.reset();
    }
    // Waits with pumpUntil because the worker's "port active" update needs the main thread before
    // it goes on to state 20. A failed ASSERT leaves only this helper, not the test that called
    // it.
    void open() {
        ASSERT_EQ(BOBN_WriteLoomCANSetting(kPort, 6, 0, 0xFFFFFFFF), BOBN_OK);
        m_worker->start();
        ASSERT_TRUE(pumpUntil(m_context, [&] { return m_worker->state() == 20; }));
        pumpFor(m_context, std::chrono::milliseconds(5));
    }
    // Lines are joined by '\n' with none at the end, so n lines hold n - 1 of them; the tests wait
    // for counts on that basis.
    QString memoText(Side side) const { return m_page->memo(side)->toPlainText(); }
    static QColor titleColour(const QLabel* title) { return title->palette().color(QPalette::Window); }
    static QColor memoColour(const QPlainTextEdit* memo) { return memo->palette().color(QPalette::Base); }

    static constexpr std::uint8_t kPort = 3;
    static constexpr int kWidth = 800, kHeight = 500;
    EngineContext m_context;
    FakeHardware m_hw;
    std::unique_ptr<TestWorker> m_worker;
    std::unique_ptr<PortPage> m_page;
    // The page itself holds only a weak reference, so this one lets a test use the view after the
    // page is gone.
    std::shared_ptr<PortView> m_view;
};

TEST_F(PortPageTest, StartsIdleWithHiddenMemosAndTheDesignedLayout) {
    for (const Side side : {Side::CanIn, Side::CanOut}) {
        SCOPED_TRACE(static_cast<int>(side));
        EXPECT_EQ(m_page->title(side)->text(), side == Side::CanIn ? "CAN IN" : "CAN OUT");
        EXPECT_EQ(titleColour(m_page->title(side)), QColor(kColourMedGray));
        EXPECT_TRUE(m_page->radio(side, ViewMode::Hide)->isChecked());
        EXPECT_EQ(m_page->radio(side, ViewMode::Log)->text(), "Log Message");
        EXPECT_EQ(m_page->radio(side, ViewMode::Show)->text(), "Show Message");
        EXPECT_FALSE(m_page->memo(side)->isVisible());
        EXPECT_TRUE(m_page->memo(side)->isReadOnly());
        EXPECT_EQ(m_view->viewMode(side), ViewMode::Hide);
    }
    // W = 800, H = 500: the CAN OUT half starts at W/2 + 5; memos from 75 down to H - 5.
    struct Case { const char* what; QRect actual, expected; };
    // Worked out from W / 2 = 400: the CAN IN bar is 400 - 90 = 310 wide, the CAN OUT bar starts
    // at 400 + 80 and is 400 - 85 = 315 wide. The memos are 400 - 20 and 400 - 10 wide and 500 -
    // 80 = 420 high, the right one starting at 800 - 390 - 5 = 405.
    const Case cases[] = {
        {"CAN IN bar", m_page->usageBar(Side::CanIn)->geometry(), QRect(75, 25, 310, 17)},
        {"CAN OUT bar", m_page->usageBar(Side::CanOut)->geometry(), QRect(480, 25, 315, 17)},
        {"CAN IN memo", m_page->memo(Side::CanIn)->geometry(), QRect(5, 75, 380, 420)},
        {"CAN OUT memo", m_page->memo(Side::CanOut)->geometry(), QRect(405, 75, 390, 420)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.actual, c.expected);
    }
    EXPECT_EQ(m_page->title(Side::CanOut)->x(), 405);
    const QRadioButton* log = m_page->radio(Side::CanOut, ViewMode::Log);
    const QRadioButton* show = m_page->radio(Side::CanOut, ViewMode::Show);
    // Positions are relative to the panel, so both halves have the same ones: 5, then 120 further
    // for each button.
    EXPECT_EQ(std::make_pair(log->x(), log->width()), std::make_pair(125, 120));
    EXPECT_EQ(std::make_pair(show->x(), show->width()), std::make_pair(245, 120));
}

TEST_F(PortPageTest, ActiveAndResetShowTheirColoursAndTexts) {
    // Chosen before the port opens, so the frames received later are already made into lines for
    // the memo.
    m_page->radio(Side::CanIn, ViewMode::Show)->click();
    open();
    EXPECT_EQ(m_page->title(Side::CanIn)->text(), "CAN IN (Active)");
    EXPECT_EQ(m_page->title(Side::CanOut)->text(), "CAN OUT (Active)");
    EXPECT_EQ(titleColour(m_page->title(Side::CanIn)), QColor(kColourYellow));
    EXPECT_EQ(titleColour(m_page->title(Side::CanOut)), QColor(kColourLime));
    EXPECT_EQ(memoColour(m_page->memo(Side::CanIn)), QColor(kColourSkyBlue));
    EXPECT_EQ(memoColour(m_page->memo(Side::CanOut)), QColor(kColourSkyBlue));

    m_hw.receive(2, 0x100);
    ASSERT_TRUE(pumpUntil(m_context, [&] { return memoText(Side::CanIn).count('\n') == 1; }));
    // The application closes the port: its setting goes and a reset is asked for.
    ASSERT_EQ(BOBN_ClearLoomCANSetting(kPort), BOBN_OK);
    ASSERT_EQ(BOBN_WriteFunction(kPort, kFunctionReset, 0, nullptr), BOBN_OK);
    // showReset() runs in one piece on the main thread, so once the title has changed, the memos
    // and colours can be checked without further waiting.
    ASSERT_TRUE(pumpUntil(m_context, [&] { return m_page->title(Side::CanIn)->text() == "CAN IN"; }));
    EXPECT_EQ(m_page->title(Side::CanOut)->text(), "CAN OUT");
    EXPECT_EQ(memoText(Side::CanIn), "");
    const QColor window = QApplication::palette().color(QPalette::Base);
    for (const Side side : {Side::CanIn, Side::CanOut}) {
        SCOPED_TRACE(static_cast<int>(side));
        EXPECT_EQ(titleColour(m_page->title(side)), QColor(kColourMedGray));
        EXPECT_EQ(memoColour(m_page->memo(side)), window);
    }
}

TEST_F(PortPageTest, ShowMessageLinesAppearInOrderAndTheRadiosShowAndHideTheMemo) {
    open();
    m_page->radio(Side::CanIn, ViewMode::Show)->click();
    EXPECT_TRUE(m_page->memo(Side::CanIn)->isVisible());
    EXPECT_FALSE(m_page->memo(Side::CanOut)->isVisible());
    EXPECT_EQ(m_view->viewMode(Side::CanIn), ViewMode::Show);
    m_hw.receive(3, 0x100);
    // The first column counts the frames from 0 and the second is the identifier in hex, rising by
    // one per frame from 0x100.
    ASSERT_TRUE(pumpUntil(m_context, [&] { return memoText(Side::CanIn) == "000 100 1\n001 101 1\n002 102 1"; }))
        << memoText(Side::CanIn).toStdString();

    // Hiding the last visible memo stops the redraw timer and draws once more; text already in the
    // memo stays there.
    m_page->radio(Side::CanIn, ViewMode::Hide)->click();
    EXPECT_FALSE(m_page->memo(Side::CanIn)->isVisible());
    m_hw.receive(1, 0x200);
    // The counter proves the worker has taken the fourth frame, so the unchanged memo is not just
    // a frame that had yet to arrive.
    ASSERT_TRUE(pumpUntil(m_context, [&] { return m_worker->canInCounter() == 4; }));
    pumpFor(m_context, std::chrono::milliseconds(20));
    EXPECT_EQ(memoText(Side::CanIn), "000 100 1\n001 101 1\n002 102 1");  // hidden lines are not kept

    m_page->radio(Side::CanOut, ViewMode::Show)->click();
    for (int i = 0; i < 4; ++i) {
        std::uint8_t record[32] = {};
        // Byte 9 shows up as the line's second column and byte 14 as its third, so i = 3 gives
        // "003 13 2". The CAN OUT side counts its lines from 0 on its own.
        record[9] = static_cast<std::uint8_t>(0x10 + i);
        record[14] = 2;
        BOBN_WriteCAN_Out(kPort, 32, record);
    }
    ASSERT_TRUE(pumpUntil(m_context, [&] { return memoText(Side::CanOut).count('\n') == 3; }));
    EXPECT_EQ(memoText(Side::CanOut), "000 10 2\n001 11 2\n002 12 2\n003 13 2");
    EXPECT_TRUE(m_page->memo(Side::CanOut)->isVisible());
}

TEST_F(PortPageTest, LogMessageGivesTheWorkerANewFileForThatSide) {
    open();
    m_page->radio(Side::CanIn, ViewMode::Log)->click();
    m_page->radio(Side::CanOut, ViewMode::Log)->click();
    EXPECT_FALSE(m_page->memo(Side::CanIn)->isVisible());
    // Can be read right after the click, because the view tells the worker of the choice before it
    // stores the new mode.
    const std::string inFile = m_worker->canInLogger().fileName();
    const std::string outFile = m_worker->canOutLogger().fileName();
    // rfind() with position 0 only matches at the start, so this checks the prefix; the suffixes
    // below are 10 and 11 characters long.
    EXPECT_EQ(inFile.rfind(LogDirectory() + "0. Test_", 0), 0u) << inFile;
    EXPECT_EQ(inFile.substr(inFile.size() - 10), "_CANIN.txt");
    EXPECT_EQ(outFile.substr(outFile.size() - 11), "_CANOUT.txt");
    m_hw.receive(1, 0x100);
    ASSERT_TRUE(pumpUntil(m_context, [&] {
        return loomcan::testing::readFile(inFile).find("  000 100 1\r\n") != std::string::npos;
    }));
    EXPECT_EQ(memoText(Side::CanIn), "");
}

TEST_F(PortPageTest, TheMemoIsClearedAfterTheMarkedLine) {
    m_page->radio(Side::CanIn, ViewMode::Show)->click();
    struct Step { const char* line; bool clearAfter; bool flush; };
    struct Case { const char* name; std::vector<Step> steps; QString memo; };
    // A marked line is never shown: it empties the backlog and has the memo cleared at the next
    // redraw. In the first case b discards a and only c is left; in the third, a is already drawn
    // and b still waits when c removes both.
    const Case cases[] = {
        {"in one batch", {{"a", false, false}, {"b", true, false}, {"c", false, false}}, "c"},
        {"across batches", {{"a", false, true}, {"b", true, true}, {"c", false, true}}, "c"},
        {"cleared last", {{"a", false, true}, {"b", false, false}, {"c", true, false}}, ""},
        {"no mark", {{"a", false, false}, {"b", false, true}, {"c", false, false}}, "a\nb\nc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Empties both backlog and memo, so that the cases can share one page.
        m_page->showReset();
        for (const auto& s : c.steps) {
            m_view->appendLine(Side::CanIn, s.line, s.clearAfter);
            // No events are served in this loop, so the redraw timer cannot fire and the batches
            // are exactly those the steps ask for.
            if (s.flush) m_page->redraw();
        }
        m_page->redraw();
        EXPECT_EQ(memoText(Side::CanIn), c.memo);
    }
}

// A busy port never waits for its page and never queues work for the window per frame:
// its lines go into a bounded backlog that the page takes at most every kRedrawMs; what
// the window had no time for is dropped from the display, oldest first. A hidden side's
// lines are never even made.
TEST_F(PortPageTest, ABusyPortFillsABoundedBacklogThatThePageDrawsInBatches) {
    open();
    // The count is shared by all workers of the class, so only the difference from here on means
    // anything.
    const int madeBefore = TestWorker::linesMade.load();
    m_hw.receive(100, 0x100);
    ASSERT_TRUE(loomcan::testing::waitUntil([&] { return m_worker->canInCounter() == 100; }));
    EXPECT_EQ(TestWorker::linesMade.load(), madeBefore) << "Hide Message: no line is formatted";

    m_page->radio(Side::CanIn, ViewMode::Show)->click();
    EXPECT_TRUE(m_page->findChild<QTimer*>() != nullptr);
    m_page->redraw();
    // Nobody serves the window meanwhile (no events, no main-thread queue).
    constexpr int kFrames = 5000;
    m_hw.receive(kFrames, 0x1000);
    ASSERT_TRUE(loomcan::testing::waitUntil([&] { return m_worker->canInCounter() == 100 + kFrames; }, std::chrono::seconds(60)));
    EXPECT_EQ(TestWorker::linesMade.load(), madeBefore + kFrames);
    // Once the ring is full, each new line pushes out the oldest and is counted as one drop, so
    // everything beyond kBacklogLines is dropped.
    EXPECT_EQ(m_page->droppedLines(Side::CanIn), kFrames - PortPage::kBacklogLines);

    m_page->redraw();
    const QStringList lines = memoText(Side::CanIn).split('\n');
    // Holds only while the memo's own line limit is not below kBacklogLines; otherwise the memo
    // would cut the batch further.
    ASSERT_EQ(lines.size(), static_cast<qsizetype>(PortPage::kBacklogLines));
    // Counting goes on from the 100 hidden frames, so the last line has number 100 + 5000 - 1 =
    // 5099 and identifier 0x1000 + 4999 = 0x2387. toUpper() matches the worker's upper-case hex.
    EXPECT_EQ(lines.back(), QString("%1 %2 1").arg(100 + kFrames - 1).arg(0x1000 + kFrames - 1, 0, 16).toUpper());
    EXPECT_EQ(lines.front(), QString("%1 %2 1").arg(100 + kFrames - PortPage::kBacklogLines).arg(0x1000 + kFrames - PortPage::kBacklogLines, 0, 16).toUpper());
    // What the worker posted for the window meanwhile is nothing per line: one pass of the
    // main thread changes the memo no further.
    pumpFor(m_context, std::chrono::milliseconds(50));
    EXPECT_EQ(memoText(Side::CanIn).count('\n') + 1, static_cast<qsizetype>(PortPage::kBacklogLines));
    EXPECT_GE(PortPage::kRedrawMs, 33);
}

TEST_F(PortPageTest, UsageBarsShowTheLatestValueGivenFromAnyThread) {
    std::thread writer([&] {
        for (int i = 0; i <= 100; ++i) m_view->setUsage(Side::CanIn, i);
        // Lower than the loop's final 100, so the check shows that the last value wins and not the
        // highest. The bar reads it on the page's usage timer.
        m_view->setUsage(Side::CanIn, 37);
        m_view->setUsage(Side::CanOut, 100);
    });
    writer.join();
    EXPECT_TRUE(pumpUntil(m_context, [&] {
        return m_page->usageBar(Side::CanIn)->value() == 37 && m_page->usageBar(Side::CanOut)->value() == 100;
    }));
}

TEST_F(PortPageTest, AWorkerOutlivingItsPageDrawsNothingAndNeverWaits) {
    m_page->radio(Side::CanIn, ViewMode::Show)->click();
    // The page's destructor detaches the view, which turns every mode back to Hide; Show was
    // chosen before so that this change can be seen.
    m_page.reset();
    EXPECT_FALSE(m_view->visible());
    EXPECT_EQ(m_view->viewMode(Side::CanIn), ViewMode::Hide);
    // Nobody serves the main thread now: a worker that still waited for its page would
    // never reach state 20.
    ASSERT_EQ(BOBN_WriteLoomCANSetting(kPort, 6, 0, 0xFFFFFFFF), BOBN_OK);
    m_worker->start();
    EXPECT_TRUE(loomcan::testing::waitUntil([&] { return m_worker->state() == 20; }));
    m_hw.receive(5, 0x100);
    EXPECT_TRUE(loomcan::testing::waitUntil([&] { return m_worker->canInCounter() == 5; }));
    // Called on the main thread after the detach: appendLine() returns at its visible() check and
    // never touches the backlog.
    m_view->appendLine(Side::CanIn, "late", false);  // posted before the page went: dropped
    pumpFor(m_context, std::chrono::milliseconds(5));
}

}  // namespace
}  // namespace loomcan::engine::gui
