// The main window on the offscreen platform: its layout and texts, its pages, its timers
// and images, and closing it while a worker waits for it.
#include "loomcan/engine/gui/main_window.h"

#include <gtest/gtest.h>

#include <QHeaderView>
#include <QLabel>
#include <QProgressBar>
#include <QRadioButton>
#include <QSplitter>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>
#include <future>

#include "gui_test_support.h"
#include "loomcan/bobbin.h"
#include "loomcan/engine/engine_core.h"
#include "loomcan/engine/gui/artwork.h"
#include "loomcan/engine/gui/port_page.h"
#include "loomcan/engine/gui/wait_window.h"
#include "loomcan/engine/port_mapping.h"
#include "test_support.h"

namespace loomcan::engine::gui {
namespace {

using testing::FakeHardware;
using testing::pumpFor;
using testing::pumpUntil;
using testing::TestWorker;

// Runs the main window against a real EngineCore, with fake hardware behind the workers that the
// tests make themselves. The test thread is the main thread: work queued for it in the core's
// context runs while a test calls pumpFor or pumpUntil, and the closing test depends on leaving it
// unserved. Where the core itself has to update the window, the test attaches it with setView()
// after create() and detaches it at the end. Widgets are reached through the window's members or
// by object name, and the engine's state is read back through the BOBN_ calls.
class MainWindowTest : public ::testing::Test {
protected:
    // Qt needs its application object before the first widget is constructed, so application() has
    // to come before the window.
    void SetUp() override {
        testing::application();
        m_window = std::make_unique<TForm_Main_Spindle>(m_core);
    }
    // Destroys the window while the core it was constructed with still exists.
    void TearDown() override { m_window.reset(); }

    // Searches the window's whole object tree by name and type. The check is an EXPECT because a
    // gtest ASSERT cannot be used in a function that returns a value, so a missing widget comes
    // back as null.
    template <typename T>
    T* child(const char* name) const {
        T* found = m_window->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }

    FakeHardware m_hw;  // outlives the workers in the core's tables
    EngineCore m_core;
    // Declared after m_core, so even without TearDown the window would be destroyed first.
    std::unique_ptr<TForm_Main_Spindle> m_window;
};

TEST_F(MainWindowTest, LayoutCaptionsAndColumns) {
    m_window->show();
    // Showing a window only queues part of its layout work; serving events for a moment lets sizes
    // settle before they are compared.
    pumpFor(m_core.context(), std::chrono::milliseconds(20));
    EXPECT_EQ(m_window->objectName(), "TForm_Main_Spindle");
    EXPECT_EQ(m_window->windowTitle(), "Spindle");
    EXPECT_EQ(m_window->size(), QSize(855, 650));

    struct Text { const char* name; QString text; };
    const Text labels[] = {{"Label1", "Searched CAN Devices"}, {"Label5", "LoomCAN Mapping Table"}};
    for (const auto& l : labels) {
        SCOPED_TRACE(l.name);
        auto* label = child<QLabel>(l.name);
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->text(), l.text);
        EXPECT_EQ(label->height(), 21);
        // Alignment is a set of flags, so the horizontal bit is masked out and the vertical
        // alignment may be anything.
        EXPECT_TRUE(label->alignment() & Qt::AlignHCenter);
        EXPECT_TRUE(label->font().bold());
        EXPECT_EQ(label->palette().color(QPalette::Window), QColor(0x00, 0x80, 0x80));
        EXPECT_EQ(label->palette().color(QPalette::WindowText), QColor(Qt::white));
    }

    auto* button = child<QToolButton>("SpeedButton1");
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->text(), "Search Again");
    EXPECT_EQ(button->toolTip(), "Search CAN Device");
    EXPECT_EQ(button->geometry(), QRect(12, 12, 129, 37));
    EXPECT_EQ(child<QWidget>("Panel2")->height(), 61);

    EXPECT_EQ(m_window->PageControl_Main->objectName(), "PageControl_Main");
    // Before a mapping is applied there is only the search page; port pages are added behind it,
    // from index 1 on.
    ASSERT_EQ(m_window->PageControl_Main->count(), 1);
    EXPECT_EQ(m_window->PageControl_Main->tabText(0), "Search CAN Devices");
    EXPECT_EQ(child<QWidget>("ScrollBox2")->width(), 297);
    EXPECT_EQ(m_window->TreeView_SearchCAN->objectName(), "TreeView_SearchCAN");

    QTreeWidget* list = m_window->ListView_LoomCAN;
    EXPECT_EQ(list->objectName(), "ListView_LoomCAN");
    struct Column { QString header; int width; bool centred; };
    const Column columns[] = {
        {"LoomCAN Port", 90, false}, {"Name", 120, true}, {"Module IP / ID", 120, true}, {"Local CAN Port", 110, true}};
    ASSERT_EQ(list->columnCount(), 4);
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(list->headerItem()->text(i), columns[i].header);
        EXPECT_EQ(list->columnWidth(i), columns[i].width);
        EXPECT_EQ((list->headerItem()->textAlignment(i) & Qt::AlignHCenter) != 0, columns[i].centred);
    }
    EXPECT_EQ(list->selectionBehavior(), QAbstractItemView::SelectRows);
    EXPECT_EQ(list->editTriggers(), QAbstractItemView::NoEditTriggers);

    // The window is on screen here, so isVisible() being false is not merely the effect of a
    // window that was never shown.
    EXPECT_FALSE(m_window->ProgressBar_Status->isVisible());
    EXPECT_FALSE(m_window->Label_Percent->isVisible());
    EXPECT_EQ(m_window->Timer_IsSearchOK->interval(), 1000);
    // The completion check stays idle until a search starts, whereas Timer1 runs without one.
    EXPECT_FALSE(m_window->Timer_IsSearchOK->isActive());
    EXPECT_EQ(m_window->Timer1->interval(), 400);
    EXPECT_TRUE(m_window->Timer1->isActive());
}

TEST_F(MainWindowTest, ImagesAreDistinctAndTheTrayFrameCyclesThroughEleven) {
    // QIcon has no equality operator, so each pair is compared by its rendered 16-pixel image.
    // Starting b at a + 1 avoids comparing an icon with itself; eleven icons make 55 pairs.
    const auto distinct = [](const QList<QIcon>& icons) {
        for (int a = 0; a < icons.size(); ++a)
            for (int b = a + 1; b < icons.size(); ++b)
                if (icons[a].pixmap(16).toImage() == icons[b].pixmap(16).toImage()) return false;
        return true;
    };
    ASSERT_EQ(m_window->imageList().size(), kDeviceImageCount);
    EXPECT_TRUE(distinct(m_window->imageList()));
    EXPECT_EQ(trayFrames().size(), 11);
    EXPECT_TRUE(distinct(trayFrames()));

    std::vector<int> frames;
    // The frame is read before each tick, so the first value is the starting frame 0 and the
    // twelfth read sees the wrap from 10 back to 0. The handler is called directly, which spares
    // waiting 400 ms per frame.
    for (int tick = 0; tick < 12; ++tick) {
        frames.push_back(m_window->trayFrame());
        m_window->Timer1Timer();
    }
    EXPECT_EQ(frames, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0}));
}

TEST_F(MainWindowTest, WithoutATrayMinimiseIsAPlainMinimise) {
    if (QSystemTrayIcon::isSystemTrayAvailable()) GTEST_SKIP() << "this desktop has a tray";
    EXPECT_EQ(m_window->trayIcon(), nullptr);
    m_window->show();
    m_window->showMinimized();
    pumpFor(m_core.context(), std::chrono::milliseconds(20));
    EXPECT_TRUE(m_window->isMinimized());
    EXPECT_TRUE(m_window->isVisible());  // still there to be restored
    // Command 5 brings the minimised window back, and command 0 below hides it altogether.
    m_window->applyShowCommand(5);
    pumpFor(m_core.context(), std::chrono::milliseconds(20));
    EXPECT_FALSE(m_window->isMinimized());
    m_window->applyShowCommand(0);
    EXPECT_FALSE(m_window->isVisible());
}

// However small the window is made, every radio button of a port page stays reachable.
TEST_F(MainWindowTest, NeverSoSmallThatAPagesRadioButtonsAreCutOff) {
    m_core.create();
    TestWorker worker(m_core.context(), m_hw);
    m_window->addPortPage(worker, "0. Test");
    m_window->show();
    // Index 0 is the search page. The port page has to be the current tab to be shown and laid out
    // at its real size.
    m_window->PageControl_Main->setCurrentIndex(1);
    // Deliberately asks for less than the page's minimum width; the window has to stay wider than
    // requested.
    m_window->resize(500, 300);
    pumpFor(m_core.context(), std::chrono::milliseconds(20));
    auto* page = qobject_cast<PortPage*>(m_window->PageControl_Main->widget(1));
    ASSERT_NE(page, nullptr);
    EXPECT_GE(m_window->width(), PortPage::kMinimumWidth);
    for (const Side side : {Side::CanIn, Side::CanOut}) {
        SCOPED_TRACE(static_cast<int>(side));
        for (const ViewMode mode : {ViewMode::Hide, ViewMode::Log, ViewMode::Show}) {
            QRadioButton* radio = page->radio(side, mode);
            // A radio button's geometry is relative to its panel, so it is mapped into page
            // coordinates first. The last button of the CAN OUT half ends at w / 2 + 370, so a
            // page narrower than 740 would cut it off.
            const QRect inPage(radio->mapTo(page, QPoint(0, 0)), radio->size());
            EXPECT_TRUE(page->rect().contains(inPage)) << static_cast<int>(mode);
            QWidget* panel = radio->parentWidget();
            // The panel is the tighter limit: the last button's right() is 245 + 120 - 1 = 364,
            // and the CAN IN panel is w / 2 - 20 wide, which takes a page of at least 768.
            EXPECT_LE(radio->geometry().right(), panel->width()) << "inside its panel";
        }
    }
    worker.terminate();
    pumpFor(m_core.context(), std::chrono::milliseconds(1));
}

TEST_F(MainWindowTest, ShowsTheMappingThenSearchAgainStopsItsWorkersAndSearches) {
    m_core.create();
    m_core.setView(m_window.get());
    HardwareList hardware;
    hardware.gannet = {"127.0.0.77"};
    hardware.boards = {{"Corvina-B2", 0, 2}};
    // One network device and one board whose entry ends in 2 give three ports: port 0 for the
    // device, ports 1 and 2 for the board, whose local ports count from 1 again.
    m_core.applyMapping(hardware);

    QTreeWidget* tree = m_window->TreeView_SearchCAN;
    ASSERT_EQ(tree->topLevelItemCount(), 2);
    EXPECT_EQ(tree->topLevelItem(0)->text(0), "Gannet Series");
    EXPECT_EQ(tree->topLevelItem(0)->child(0)->text(0), "Gannet (127.0.0.77)");
    EXPECT_EQ(tree->topLevelItem(1)->text(0), "CORVINA Series");
    EXPECT_TRUE(tree->topLevelItem(1)->isExpanded());
    struct Row { QString caption, name, id, local; };
    const Row rows[] = {{"  0", "Gannet", "127.0.0.77", "1"}, {"  1", "Corvina-B2", "0", "1"}, {"  2", "Corvina-B2", "0", "2"}};
    QTreeWidget* list = m_window->ListView_LoomCAN;
    ASSERT_EQ(list->topLevelItemCount(), 3);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const QTreeWidgetItem* row = list->topLevelItem(i);
        EXPECT_EQ(row->text(0), rows[i].caption);
        EXPECT_EQ(row->text(1), rows[i].name);
        EXPECT_EQ(row->text(2), rows[i].id);
        EXPECT_EQ(row->text(3), rows[i].local);
        EXPECT_FALSE(row->icon(0).isNull());
    }
    ASSERT_EQ(m_window->PageControl_Main->count(), 4);  // one page per port
    EXPECT_NE(m_core.gannetWorkers()[0], nullptr);

    // click() runs the connected handler before it returns, so the checks below need no pumping.
    child<QToolButton>("SpeedButton1")->click();
    EXPECT_EQ(m_window->PageControl_Main->count(), 1);
    EXPECT_EQ(m_window->PageControl_Main->tabText(0), "Search CAN Devices");
    EXPECT_EQ(m_core.gannetWorkers()[0], nullptr);  // stopped before anything is reused
    EXPECT_EQ(tree->topLevelItemCount(), 0);
    EXPECT_EQ(list->topLevelItemCount(), 0);
    EXPECT_TRUE(m_window->Timer_IsSearchOK->isActive());
    ASSERT_NE(m_window->waitWindow(), nullptr);
    EXPECT_TRUE(m_window->waitWindow()->isVisible());
    std::uint32_t status = 0;
    BOBN_ReadStatus(&status);
    EXPECT_EQ(status, kStatusStarting);

    // Nothing answers on loopback: the timer's completion check publishes an empty mapping.
    ASSERT_TRUE(pumpUntil(m_core.context(), [&] { return !m_core.searching(); }, std::chrono::seconds(30)));
    BOBN_ReadStatus(&status);
    EXPECT_EQ(status, kStatusReady);
    EXPECT_FALSE(m_window->Timer_IsSearchOK->isActive());
    // This test never shows the main window, so isVisible() would be false in any case;
    // isVisibleTo() tells whether the bar itself is hidden.
    EXPECT_FALSE(m_window->ProgressBar_Status->isVisibleTo(m_window.get()));
    EXPECT_EQ(m_window->Label_Percent->text(), "Searching 100%");
    EXPECT_EQ(m_window->waitWindow(), nullptr);
    EXPECT_EQ(m_window->PageControl_Main->count(), 1);
    // The core outlives the window, so it must let go of its view before TearDown destroys it.
    m_core.setView(nullptr);
}

TEST_F(MainWindowTest, ProgressOfTheThreeSearchesIsTheirIntegerMean) {
    m_core.create();
    m_core.setView(m_window.get());
    m_window->show();
    // The Ethernet search at 30, the board search at 60, the COM-port search done at 100.
    m_core.overrideSearchProgress([] { return SearchProgress{30, 60, 100, false, false, true}; });
    m_window->StartSearch();
    TForm_Wait* wait = m_window->waitWindow();
    ASSERT_NE(wait, nullptr);
    // Calls the timer's handler directly instead of waiting for its 1000 ms interval. The mean is
    // (30 + 60 + 100) / 3 = 190 / 3, cut to 63, and two searches not yet done keep the whole
    // search open.
    m_window->Timer_IsSearchOKTimer();
    EXPECT_EQ(m_window->ProgressBar_Status->value(), 63);
    EXPECT_EQ(wait->ProgressBar_Status->value(), 63);
    EXPECT_EQ(m_window->Label_Percent->text(), "Searching 63%");
    EXPECT_TRUE(m_window->Label_Percent->isVisibleTo(m_window.get()));
    // The wait window's own label follows its bar on its next refresh tick.
    ASSERT_TRUE(pumpUntil(m_core.context(), [&] { return wait->Label_Percent->text() == "63 %"; },
                          std::chrono::seconds(2)));
    std::uint32_t status = 0;
    BOBN_ReadStatus(&status);
    EXPECT_EQ(status, kStatusStarting);

    // An empty function takes the override away, so the progress of the real searches counts again
    // and the search can finish.
    m_core.overrideSearchProgress({});
    ASSERT_TRUE(pumpUntil(m_core.context(), [&] { return !m_core.searching(); }, std::chrono::seconds(30)));
    EXPECT_EQ(m_window->waitWindow(), nullptr);
    m_core.setView(nullptr);
}

TEST_F(MainWindowTest, ClosingTheWindowClosesTheEngineWhileAWorkerWaitsForItsPage) {
    m_core.create();  // the test worker below is the whole mapping
    // A reference into the core's own table: closing the engine finds the worker there, and the
    // checks at the end still reach it through the same slot.
    auto& slot = m_core.gannetWorkers()[0];
    slot = std::make_unique<TestWorker>(m_core.context(), m_hw);
    slot->BuildPortPanel(0, "0. Test", m_window->addPortPage(*slot, "0. Test"));
    // The setting has to be in place before the worker starts, since it is what lets the worker
    // open its port.
    ASSERT_EQ(BOBN_WriteLoomCANSetting(0, 6, 0, 0xFFFFFFFF), BOBN_OK);
    m_window->show();
    slot->start();
    // Nobody serves the main thread: the worker now waits in its "port active" update.
    ASSERT_TRUE(loomcan::testing::waitUntil([&] { return m_hw.openCount() == 1; }));

    // A watchdog, since a deadlock here would otherwise hang the test.
    std::promise<void> closed;
    // Leaves as soon as the promise is fulfilled. After 20 seconds it ends the process with _Exit,
    // which runs no destructors or exit handlers that could get stuck on the same blocked threads.
    std::thread watchdog([done = closed.get_future()]() mutable {
        if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            std::fprintf(stderr, "closing the window deadlocked\n");
            std::_Exit(3);
        }
    });
    // Runs on the very thread the worker is waiting for, so closing has to release that wait
    // before it can wait for the worker to end.
    m_window->close();
    closed.set_value();
    watchdog.join();

    EXPECT_TRUE(m_core.closed());
    EXPECT_FALSE(slot->running());
    EXPECT_FALSE(m_window->Timer1->isActive());
    // The version starts at 1 so that reading 0 proves the call wrote it.
    std::uint32_t status = 0, version = 1;
    BOBN_ReadStatus(&status);
    BOBN_ReadVer(&version);
    EXPECT_EQ(status, kStatusStopped);
    EXPECT_EQ(version, 0u);
}

}  // namespace
}  // namespace loomcan::engine::gui
