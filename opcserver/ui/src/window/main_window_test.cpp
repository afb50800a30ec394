// The server window on the offscreen platform: start-up and exit order, the exit prompt,
// the commands' enabled states, clipboard paste, the views following the document's hints,
// the splash screen, the timers of a program started for a client, and the program's
// registration switches without a display.
#include "loomcan/opc/ui/main_window.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QKeyEvent>
#include <QMimeData>
#include <QSettings>
#include <QSplitter>
#include <QToolBar>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "loomcan/opc/binding/locks.h"
#include "loomcan/opc/tagdb/ranges.h"
#include "loomcan/opc/ui/artwork.h"
#include "loomcan/opc/ui/server_program.h"
#include "loomcan/opc/ui/splash.h"
#include "loomcan/opc/ui/views.h"
#include "loomcan/opc/ui/window_instance.h"
#include "loomcan/platform/control_endpoint.h"
#include "loomcan/platform/paths.h"
#include "test_support.h"
#include "window_test_support.h"

namespace loomcan::opc::ui {
namespace {

using namespace std::chrono_literals;
using testing::addDevice;
using testing::CallLog;
using testing::FakeCom;
using testing::FakeEngine;
using testing::pumpFor;
using testing::pumpUntil;
using loomcan::testing::waitUntil;

// Walks the tree depth first, a parent before its children, and returns one column's text per
// item, so a test can compare a whole view with one string list. The iterator takes only a
// non-const tree, hence the cast; nothing is changed through it.
QStringList texts(const QTreeWidget& tree, int column = 0) {
    QStringList out;
    for (QTreeWidgetItemIterator it(const_cast<QTreeWidget*>(&tree)); *it; ++it) out << (*it)->text(column);
    return out;
}

// Replaces the profile's recent-file list with one entry, or with none when the path is empty. The
// program reads this list when no file is named, so a test must set it before start() rather than
// rely on what an earlier run left there.
void setRecentFile(const QString& path) {
    QSettings settings("ORVANE", kAppTitle);
    settings.beginGroup("Recent File List");
    // An empty key inside a group removes that group's keys. Without the beginGroup before it, the
    // same call would wipe the program's whole profile.
    settings.remove("");
    if (!path.isEmpty()) settings.setValue("File1", path);
}

// A window on a document of this test, with recorded engine calls and answered boxes.
class WindowTest : public ::testing::Test {
protected:
    void SetUp() override { testing::application(); }
    void TearDown() override {
        // The window goes first, while the document, the engine and the log it uses still exist.
        // The clipboard belongs to the application and not to the fixture, so tags copied here
        // would otherwise still be there for the next test's paste states.
        m_window.reset();
        QGuiApplication::clipboard()->clear();
    }
    // Builds and shows a window on m_doc. The engine, the wait, the splash and the mail check are
    // overwritten whatever the caller passed; liveObjects is filled in only when the caller left
    // it empty. Assigning to m_window builds the new window before the old one is destroyed, so a
    // test that makes several resets m_window in between.
    void makeWindow(WindowOptions options = {}) {
        options.engine = &m_engine;
        options.engineWait = 0ms;
        options.splash = false;
        if (!options.liveObjects) options.liveObjects = [this] { return m_live.load(); };
        options.mailAvailable = [] { return false; };
        WindowHooks hooks;
        hooks.messageBox = [this](QMessageBox::Icon, const QString& caption, const QString& text,
                                  QMessageBox::StandardButtons) {
            // The box never opens: its text is recorded and m_answer is returned as it stands at
            // that moment, so a test can change the answer after the window is made.
            m_boxes.push_back(caption + ": " + text);
            return m_answer;
        };
        m_window = std::make_unique<CMainFrame>(m_doc, std::move(hooks), options);
        m_window->show();
    }
    // Makes a device current in the tree and marks the tree as the view in use. The signal is
    // emitted by hand, so the result does not hang on the platform delivering a focus change;
    // Delete, Cut and Copy depend on which view was activated last.
    void selectDevice(tagdb::OTagGroup* group) {
        m_window->deviceView().setCurrentItem(m_window->deviceView().itemOf(group));
        m_window->deviceView().setFocus();
        emit m_window->deviceView().activated();
    }
    // Replaces the list's selection: rows not named are deselected, and a name without a row is
    // ignored. The signal comes after the selection is complete, so whoever listens sees the final
    // rows.
    void selectTags(const QStringList& names) {
        CTagView& list = m_window->tagView();
        for (int i = 0; i < list.topLevelItemCount(); ++i)
            list.topLevelItem(i)->setSelected(names.contains(list.topLevelItem(i)->text(0)));
        emit list.activated();
    }
    // Refreshes the commands before reading one. Without the refresh the action could still show
    // the state from before the test's last change.
    bool enabled(int id) {
        m_window->updateCommandStates();
        return m_window->action(id)->isEnabled();
    }

    // The order of these members matters. The engine is built on the log, so the log comes first;
    // the window is declared last and is therefore destroyed first, while what its options and
    // hooks refer to is still alive. Destroying it may still write CloseEngine to the log.
    CallLog m_log;
    FakeEngine m_engine{m_log};
    std::atomic<long> m_live{0};
    std::vector<QString> m_boxes;
    QMessageBox::StandardButton m_answer = QMessageBox::No;
    document::CDoc m_doc;
    std::unique_ptr<CMainFrame> m_window;
};

TEST(ServerProgramTest, StartUpOpensTheRightFileAndExitsInOrder) {
    testing::application();
    const std::string dir = loomcan::testing::scratchDirectory();
    const std::string file = testing::writeConfiguration(dir + "/plant.tdb");
    const std::string other = dir + "/other.tdb";
    {
        document::CDoc doc;
        addDevice(doc, "Other", 3, {});
        ASSERT_TRUE(tagdb::SaveDocumentFile(doc, other));
    }
    struct Case {
        const char* name;
        std::string recent, named;
        bool comStart;
        QString title;
        bool started;
    };
    // A lost recent file and a lost named file are treated differently: the first still starts,
    // with an untitled document, while the second makes start() fail. In the third row both are
    // given, recent plant.tdb and named other.tdb, and the title must be that of the named one.
    const Case cases[] = {
        {"no file, no profile", "", "", false, "Untitled", true},
        {"the most recent file", file, "", false, "plant.tdb", true},
        {"the command line wins", file, other, false, "other.tdb", true},
        {"a recent file that is gone", dir + "/gone.tdb", "", true, "Untitled", true},
        {"a named file that cannot be read", "", dir + "/gone.tdb", false, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set anew for each case, because opening a file also writes it to this list: the second
        // case would otherwise leave plant.tdb behind for the ones after it.
        setRecentFile(QString::fromStdString(c.recent));
        // Log, engine and client thread stand outside the inner block, so they outlive the program
        // and the log can still be compared after its destructor has run.
        CallLog log;
        FakeEngine engine(log);
        FakeCom com(log);
        std::vector<QString> boxes;
        WindowHooks hooks;
        hooks.messageBox = [&](QMessageBox::Icon, const QString&, const QString& text, QMessageBox::StandardButtons) {
            boxes.push_back(text);
            return QMessageBox::Ok;
        };
        ProgramOptions options;
        options.file = c.named;
        options.comStart = c.comStart;
        options.engineWait = 0ms;
        {
            ServerProgram program(options, hooks, engine, com);
            ASSERT_EQ(program.start(), c.started);
            if (!c.started) {
                EXPECT_EQ(boxes.size(), 1u);
                EXPECT_EQ(log, (CallLog{"ActiveEngine", "HideEngine"}));  // no client thread
                continue;
            }
            // The order is checked as well as the calls: the engine is looked for and hidden
            // before clients are let in.
            EXPECT_EQ(log, (CallLog{"ActiveEngine", "HideEngine", "com.start"}));
            CMainFrame& window = *program.window();
            EXPECT_EQ(window.windowTitle(), c.title + " - ORVANE Vestrel.CAN DA Server v2.1");
            EXPECT_TRUE(window.isVisible());
            EXPECT_TRUE(window.windowState() & Qt::WindowMaximized);
            // Only the row with comStart set has no splash; a program started for a client comes
            // up without one.
            EXPECT_EQ(window.splash() != nullptr, !c.comStart);
            if (c.title == "plant.tdb") {
                EXPECT_EQ(texts(window.deviceView()), (QStringList{"Port1", "Port2"}));
                EXPECT_EQ(texts(window.tagView()), (QStringList{"In1", "In2"}));
            }
        }
        // The last two entries come from the program's destruction at the end of the block. The
        // engine is closed before the client thread is stopped.
        EXPECT_EQ(log, (CallLog{"ActiveEngine", "HideEngine", "com.start", "CloseEngine", "com.stop"}));
    }
    // The opened file heads the profile's list afterwards.
    setRecentFile({});
    CallLog log;
    FakeEngine engine(log);
    FakeCom com(log);
    ProgramOptions options;
    options.file = file;
    options.engineWait = 0ms;
    {
        ServerProgram program(options, {}, engine, com);
        ASSERT_TRUE(program.start());
    }
    // Read after the program is gone, so it does not matter whether the list is written on opening
    // or on exit. The list was emptied before this run, so File1 can only come from it.
    QSettings settings("ORVANE", kAppTitle);
    EXPECT_EQ(settings.value("Recent File List/File1").toString(), QString::fromStdString(file));
}

TEST_F(WindowTest, LayoutToolbarAndTitle) {
    makeWindow();
    auto* splitter = qobject_cast<QSplitter*>(m_window->centralWidget());
    ASSERT_NE(splitter, nullptr);
    ASSERT_EQ(splitter->count(), 2);
    EXPECT_EQ(splitter->widget(0), &m_window->deviceView());
    EXPECT_EQ(splitter->widget(1), &m_window->tagView());
    const QList<int> sizes = splitter->sizes();
    // The tree gets a third of the width: sizes of 400 and 800 give 400 / 1200 = 0.333. The
    // tolerance lets shares from about 0.283 to 0.383 pass, which leaves room for rounding to
    // whole pixels.
    EXPECT_NEAR(double(sizes[0]) / (sizes[0] + sizes[1]), 1.0 / 3, 0.05);
    QStringList headers;
    for (int i = 0; i < m_window->tagView().columnCount(); ++i) headers << m_window->tagView().headerItem()->text(i);
    EXPECT_EQ(headers, (QStringList{"Name", "Type", "Port", "Value", "Quality", "Time Stamp"}));
    QStringList labels;
    // Separators carry no text of their own, so they are written as a bar to keep their place in
    // the comparison.
    for (QAction* a : m_window->toolBar()->actions()) labels << (a->isSeparator() ? "|" : a->iconText());
    EXPECT_EQ(labels, (QStringList{"New", "Open", "Save", "Save As", "Device", "Group", "Tag", "Debug", "Search",
                                   "Monitor", "|", "Cut", "Copy", "Past", "Delete", "Preview", "Print", "Manual", "Web",
                                   "Mail", "About", "Exit"}));
    // These commands are disabled in a fresh window on an empty document.
    for (int id : {kIdPreview, kIdPrint, kIdAddNewGroup, kIdSearchModules, kIdDebugLogging}) EXPECT_FALSE(enabled(id)) << id;
    EXPECT_EQ(m_window->action(kIdAddNewDevice)->shortcut(), QKeySequence("Ctrl+D"));
    EXPECT_EQ(m_window->action(kIdHelpManual)->shortcut(), QKeySequence("F1"));
    // Paste may have several shortcuts, so this one is looked for in the list instead of being
    // compared with the main one.
    EXPECT_TRUE(m_window->action(kIdEditPaste)->shortcuts().contains(QKeySequence("Shift+Ins")));
    EXPECT_EQ(m_window->action(kIdMonitor)->shortcut(), QKeySequence("Ctrl+U"));
    EXPECT_EQ(m_window->action(kIdEngineWindow)->shortcut(), QKeySequence("Ctrl+Alt+Shift+Q"));
    EXPECT_EQ(m_window->windowTitle(), "Untitled - ORVANE Vestrel.CAN DA Server v2.1");
}

TEST_F(WindowTest, ExitPromptWhileClientsAreConnected) {
    struct Case {
        long live;
        QMessageBox::StandardButton answer;
        bool closes, prompted;
    };
    // The answer matters only when somebody is connected. With no live objects the window closes
    // without asking, even though the prepared answer is No.
    const Case cases[] = {
        {1, QMessageBox::No, false, true},
        {2, QMessageBox::Yes, true, true},
        {0, QMessageBox::No, true, false},
    };
    for (const Case& c : cases) {
        // Packs both inputs into one number for the failure message: one client with No gives 10,
        // two clients with Yes give 21, no client with No gives 0.
        SCOPED_TRACE(c.live * 10 + (c.answer == QMessageBox::Yes));
        m_log.clear();
        m_boxes.clear();
        FakeCom com(m_log);
        com.start();
        // The window reads this count through the liveObjects callback, so it is the value at the
        // moment of the exit command that decides about the prompt.
        m_live = c.live;
        m_answer = c.answer;
        WindowOptions options;
        options.com = &com;
        makeWindow(options);
        bool closed = false;
        QObject::connect(m_window.get(), &CMainFrame::closed, [&] { closed = true; });
        m_window->trigger(kIdAppExit);
        EXPECT_EQ(closed, c.closes);
        EXPECT_EQ(m_window->isVisible(), !c.closes);
        if (c.prompted) {
            ASSERT_EQ(m_boxes.size(), 1u);
            EXPECT_EQ(m_boxes[0], "Vestrel.CAN DA Server: OPC Clients are currently connected to this server, Exit anyway?");
        } else {
            EXPECT_TRUE(m_boxes.empty());
        }
        // Only a confirmed exit with clients stops the client thread here; otherwise it stops
        // at the program's end.
        EXPECT_EQ(com.running(), !(c.prompted && c.closes));
        // The window's own close button goes the same way.
        if (!c.closes) {
            m_answer = QMessageBox::No;
            EXPECT_FALSE(m_window->close());
            EXPECT_TRUE(com.running());
        }
        // The window was given a pointer to com, which lives only for this round of the loop, so
        // the window must go before the round ends. The engine is closed even when the exit was
        // refused before, and its entry comes last, after any stop of the client thread.
        m_window.reset();
        EXPECT_EQ(m_log.back(), "CloseEngine");
    }
}

TEST_F(WindowTest, DeleteCutAndMonitorStates) {
    auto& device = addDevice(m_doc, "Port1", 1, {"In1", "In2"});
    makeWindow();
    // The device was put straight into the document, without a hint, so the views are told to read
    // it in now.
    m_doc.UpdateAllViews(document::kHintRebuild);
    EXPECT_FALSE(enabled(kIdEditDelete));  // nothing selected
    selectDevice(&device);
    ASSERT_EQ(m_doc.SelectedDevice(), &device);
    EXPECT_EQ(texts(m_window->tagView()), (QStringList{"In1", "In2"}));

    struct Case {
        const char* name;
        bool deviceView, monitor;
        int deviceUsers, tagUsers;
        bool del, cut, copy;
    };
    // Delete needs an item that is not in use and a stopped monitor. Cut needs the same and a tag,
    // since devices can be neither cut nor copied here. Copy changes nothing, so it stays
    // available for a tag that is in use or monitored.
    const Case cases[] = {
        {"device, idle", true, false, 0, 0, true, false, false},
        {"device in use", true, false, 1, 0, false, false, false},
        {"device, monitor on", true, true, 0, 0, false, false, false},
        {"tag, idle", false, false, 0, 0, true, true, true},
        {"tag in use", false, false, 0, 1, false, false, true},
        {"tag, monitor on", false, true, 0, 0, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Fetched again in each round, because the idle-tag case deletes this tag and puts a new
        // one in its place. The reference is dead after that deletion.
        tagdb::OTag& in1 = *device.tags[0];
        device.usageCount = c.deviceUsers;
        in1.usageCount = c.tagUsers;
        // The command toggles the monitor, so a case that switches it on must switch it off again
        // at the end; otherwise the next case would start from the wrong state.
        if (c.monitor) m_window->trigger(kIdMonitor);
        ASSERT_EQ(m_doc.MonitorRunning(), c.monitor);
        if (c.deviceView) {
            selectDevice(&device);
        } else {
            selectTags({"In1"});
        }
        EXPECT_EQ(enabled(kIdEditDelete), c.del);
        EXPECT_EQ(enabled(kIdEditCut), c.cut);
        EXPECT_EQ(enabled(kIdEditCopy), c.copy);
        EXPECT_TRUE(enabled(kIdMonitor));
        EXPECT_EQ(m_window->action(kIdMonitor)->isChecked(), c.monitor);
        // A disabled command does nothing when triggered anyway (the idle device goes last).
        if (!(c.del && c.deviceView)) m_window->trigger(kIdEditDelete);
        EXPECT_EQ(m_doc.root.groups.size(), 1u);
        // The tag goes although m_answer is No, because a single tag is deleted without a
        // question. After that case one tag is left; in the others the count stays at two.
        EXPECT_EQ(device.tags.size(), c.del && !c.deviceView ? 1u : 2u);
        if (c.del && !c.deviceView) {
            EXPECT_EQ(texts(m_window->tagView()), (QStringList{"In2"}));
            // Puts In1 back for the cases that follow. They take the first tag of the device to be
            // In1, which holds because the tag is inserted by its name, ahead of In2.
            auto tag = std::make_unique<tagdb::OLoomCANTag>();
            tag->name = "In1";
            device.InsertTagByName(std::move(tag));
            m_doc.UpdateAllViews(document::kHintUpdateTags);
        }
        if (c.monitor) m_window->trigger(kIdMonitor);
        device.usageCount = 0;
        // Goes through the device and not through in1, which points to a deleted object after the
        // idle-tag case.
        device.tags[0]->usageCount = 0;
    }
    // The idle device goes; then nothing is left to monitor.
    selectDevice(&device);
    m_window->trigger(kIdEditDelete);
    EXPECT_TRUE(m_doc.root.groups.empty());
    EXPECT_TRUE(texts(m_window->deviceView()).isEmpty());
    EXPECT_FALSE(enabled(kIdMonitor));
}

TEST_F(WindowTest, PasteNeedsTheTagFormatAndADevice) {
    auto& device = addDevice(m_doc, "Port1", 1, {"In1"});
    std::vector<std::string> asked;
    makeWindow();
    // Stands in for the dialog that a name clash opens. In1 is renamed; any other clash is
    // skipped, so a second question could not loop but would show up as an extra entry in asked.
    m_window->hooks().copyingTag = [&](document::CopyingTag& dialog) {
        asked.push_back(dialog.existsText);
        if (dialog.name == "In1") {
            dialog.name = "In1copy";
            return document::PasteChoice::Rename;
        }
        return document::PasteChoice::Skip;
    };
    m_doc.UpdateAllViews(document::kHintRebuild);
    QClipboard* clipboard = QGuiApplication::clipboard();

    clipboard->setText("In1");
    selectDevice(&device);
    EXPECT_FALSE(enabled(kIdEditPaste)) << "text is not tags";

    selectTags({"In1"});
    m_window->trigger(kIdEditCopy);
    ASSERT_TRUE(clipboard->mimeData()->hasFormat(kTagMimeType));
    // The clipboard still holds tags here, so the missing device is the only reason left for Paste
    // to be disabled.
    m_doc.SelectDevice(nullptr);
    EXPECT_FALSE(enabled(kIdEditPaste)) << "no device selected";
    selectDevice(&device);
    ASSERT_TRUE(enabled(kIdEditPaste));

    m_window->trigger(kIdEditPaste);
    // Exactly one question for one pasted tag: the new name In1copy is free and is taken without
    // asking again.
    EXPECT_EQ(asked, std::vector<std::string>{"In1 already exists."});
    EXPECT_EQ(texts(m_window->tagView()), (QStringList{"In1", "In1copy"}));
    EXPECT_TRUE(m_doc.IsModified());

    // Cut takes the tag out; pasting it back needs no dialog.
    selectTags({"In1copy"});
    m_window->trigger(kIdEditCut);
    EXPECT_EQ(texts(m_window->tagView()), (QStringList{"In1"}));
    m_window->trigger(kIdEditPaste);
    // Still one question from the first paste. The cut freed the name In1copy, so the tag comes
    // back under it without a clash.
    EXPECT_EQ(asked.size(), 1u);
    EXPECT_EQ(texts(m_window->tagView()), (QStringList{"In1", "In1copy"}));
}

TEST_F(WindowTest, ViewsFollowTheHints) {
    const std::string file = testing::writeConfiguration(loomcan::testing::scratchDirectory() + "/views.tdb");
    makeWindow();
    ASSERT_TRUE(m_window->openFile(QString::fromStdString(file)));
    EXPECT_EQ(texts(m_window->deviceView()), (QStringList{"Port1", "Port2"}));
    EXPECT_EQ(texts(m_window->tagView()), (QStringList{"In1", "In2"}));
    EXPECT_EQ(m_window->windowTitle(), "views.tdb - ORVANE Vestrel.CAN DA Server v2.1");

    // The tree's selection selects the device and lists its tags.
    tagdb::OTagGroup* port2 = m_doc.root.groups[1].get();
    selectDevice(port2);
    EXPECT_EQ(m_doc.SelectedDevice(), port2);
    EXPECT_EQ(texts(m_window->tagView()), (QStringList{"Out1"}));

    // A hint from another thread holding DocumentLock is not waited for; it arrives queued.
    tagdb::OTag& out1 = *port2->tags[0];
    {
        // Value, quality and time stamp are changed together under the tag data lock, which is
        // released again before the other thread sends its hints.
        std::lock_guard guard(TagDataLock());
        out1.value = com::Variant::text("t1232AB01");
        out1.quality = com::OPC_QUALITY_GOOD;
        out1.timestamp = com::CoFileTimeNow();
    }
    // Plays the part of a worker thread that changes the document while holding its lock. The
    // second hint names the device it is about.
    auto done = std::async(std::launch::async, [&] {
        std::lock_guard guard(DocumentLock());
        m_doc.UpdateAllViews(document::kHintUpdateTagValues);
        m_doc.UpdateAllViews(document::kHintUpdateDevices, port2);
    });
    // This thread is the window's own and runs no events while it waits. If a hint waited for the
    // window to take it, the worker could not finish and the wait would time out.
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    // The hints have been sent but no event has been handled yet, so the row still shows its old,
    // empty value. It changes once events are pumped.
    EXPECT_EQ(m_window->tagView().topLevelItem(0)->text(CTagView::kValue), "");
    EXPECT_TRUE(pumpUntil([&] { return m_window->tagView().topLevelItem(0)->text(CTagView::kValue) == "t1232AB01"; }));
    EXPECT_EQ(m_window->tagView().topLevelItem(0)->text(CTagView::kQuality), "Good");
    EXPECT_FALSE(m_window->tagView().topLevelItem(0)->text(CTagView::kTimeStamp).isEmpty());
    EXPECT_EQ(m_window->tagView().topLevelItem(0)->text(CTagView::kType), "String");

    // The monitor's timer redraws the values every half second.
    m_window->trigger(kIdMonitor);
    ASSERT_TRUE(m_doc.MonitorRunning());
    {
        std::lock_guard guard(TagDataLock());
        // No hint is sent for this change, so the new text can reach the list only through the
        // monitor's timer. The two seconds allowed cover several of its half-second ticks.
        out1.value = com::Variant::text("t7FF0");
    }
    EXPECT_TRUE(pumpUntil([&] { return m_window->tagView().topLevelItem(0)->text(CTagView::kValue) == "t7FF0"; }, 2s));
    m_window->trigger(kIdMonitor);

    // New Device through its hook adds and selects the device; Cancel adds nothing.
    bool accept = false;
    // Fills the device in on both passes and differs only in what it returns. The refused pass
    // therefore shows that the entries made in a cancelled dialog are dropped.
    m_window->hooks().newDevice = [&](tagdb::OLoomCANDevice& d) {
        d.name = "LoomCAN_Port_07";
        d.params.nID = tagdb::kLoomCANDeviceId;
        d.params.deviceKind = tagdb::kLoomCANDeviceKind;
        d.simulate = 1;
        return accept;
    };
    m_window->trigger(kIdAddNewDevice);
    EXPECT_EQ(texts(m_window->deviceView()), (QStringList{"Port1", "Port2"}));
    accept = true;
    m_window->trigger(kIdAddNewDevice);
    EXPECT_EQ(texts(m_window->deviceView()), (QStringList{"Port1", "Port2", "LoomCAN_Port_07"}));
    EXPECT_EQ(m_window->deviceView().currentItem()->text(0), "LoomCAN_Port_07");
    EXPECT_EQ(m_window->tagView().topLevelItemCount(), 0);

    // Renaming through the device's properties renames the tree item.
    m_window->hooks().editDevice = [](tagdb::OLoomCANDevice& d) {
        d.name = "Renamed";
        return true;
    };
    // Selecting the device again makes the tree the view in use, so Properties applies to the
    // device.
    selectDevice(m_doc.SelectedDevice());
    m_window->trigger(kIdEditProperties);
    EXPECT_EQ(texts(m_window->deviceView()), (QStringList{"Port1", "Port2", "Renamed"}));

    // New empties both views and leaves an untitled document (the changes are not saved).
    m_answer = QMessageBox::No;
    m_window->trigger(kIdFileNew);
    // The boxes were not cleared during this test, so a count of one also shows that none of the
    // earlier commands asked anything.
    EXPECT_EQ(m_boxes.size(), 1u);  // "Save changes to views.tdb?"
    EXPECT_TRUE(texts(m_window->deviceView()).isEmpty());
    EXPECT_EQ(m_window->tagView().topLevelItemCount(), 0);
    EXPECT_EQ(m_window->windowTitle(), "Untitled - ORVANE Vestrel.CAN DA Server v2.1");
}

// A person deciding in a device dialog never holds up an OPC client: while the dialog is
// open, another thread looks an item up as a client's read does (under DocumentLock). The
// hook waits for that lookup like a person who takes their time.
TEST_F(WindowTest, OpenDeviceDialogsNeverHoldUpOpcLookups) {
    auto& device = addDevice(m_doc, "Port1", 1, {"In1"});
    makeWindow();
    m_doc.UpdateAllViews(document::kHintRebuild);
    selectDevice(&device);

    bool lookupDone = false;
    std::chrono::steady_clock::duration lookupTook{};
    // Runs inside a dialog hook, so on the window's thread and in the middle of a command. It
    // starts the lookup on another thread and returns when that has reported or the time is up.
    auto lookUpWhileOpen = [&] {
        struct Lookup {
            std::mutex lock;
            std::condition_variable done;
            bool finished = false, found = false;
            std::chrono::steady_clock::duration took{};
        };
        // Shared by both threads, because the detached one may still be running after this
        // function has given up and returned; locals of this function would be gone by then.
        auto state = std::make_shared<Lookup>();
        // Detached: a lookup held up by the dialog ends only after the dialog, which must
        // not wait for it then.
        std::thread([state, doc = &m_doc] {
            const auto start = std::chrono::steady_clock::now();
            const bool found = doc->FindTag("Port1.In1") != nullptr;
            std::lock_guard guard(state->lock);
            state->took = std::chrono::steady_clock::now() - start;
            state->found = found;
            state->finished = true;
            state->done.notify_all();
        }).detach();
        // Far longer than any lookup takes.
        std::unique_lock lock(state->lock);
        // The predicate covers a lookup that reports before the wait begins, as well as spurious
        // wake-ups. Waiting releases the lock, which the other thread needs to report. After 20
        // seconds the result is false, and so it is when the lookup ends without finding the tag.
        lookupDone = state->done.wait_for(lock, 20s, [&] { return state->finished; }) && state->found;
        lookupTook = state->took;
    };
    m_window->hooks().newDevice = [&](tagdb::OLoomCANDevice& d) {
        lookUpWhileOpen();
        d.name = "LoomCAN_Port_05";
        d.portNo = 5;
        d.params.nID = tagdb::kLoomCANDeviceId;
        return true;
    };
    // Refuses the dialog, unlike the hook for a new device. Hence the final list shows Port1
    // unchanged and one device added.
    m_window->hooks().editDevice = [&](tagdb::OLoomCANDevice&) {
        lookUpWhileOpen();
        return false;
    };
    struct Case { const char* name; int command; };
    for (const Case& c : {Case{"New Device", kIdAddNewDevice}, Case{"Properties", kIdEditProperties}}) {
        SCOPED_TRACE(c.name);
        // Cleared before each command, so the second one cannot pass on the result of the first.
        lookupDone = false;
        // Adding a device selects the new one, so Port1 is chosen again before Properties is run.
        selectDevice(&device);
        m_window->trigger(c.command);
        EXPECT_TRUE(lookupDone);
        std::printf("[ %s ] lookup while the dialog was open: %.3f ms\n", c.name,
                    std::chrono::duration<double, std::milli>(lookupTook).count());
    }
    EXPECT_EQ(texts(m_window->deviceView()), (QStringList{"Port1", "LoomCAN_Port_05"}));
}

// An engine that ran before the window started is left running at the end: other programs
// use it. One the window started is asked to close.
TEST_F(WindowTest, ClosesOnlyTheEngineItStarted) {
    for (const bool runningBefore : {false, true}) {
        SCOPED_TRACE(runningBefore);
        m_log.clear();
        // Set before the window is made, because the engine is looked for while the window starts
        // and the answer decides whether it is closed at the end.
        m_engine.runningBefore = runningBefore;
        makeWindow();
        m_window.reset();
        EXPECT_EQ(m_log, runningBefore ? (CallLog{"ActiveEngine", "HideEngine"})
                                       : (CallLog{"ActiveEngine", "HideEngine", "CloseEngine"}));
    }
}

// The tag list shows a message without its line feed, and the port the device uses (the
// tag sheet's "LoomCAN Port No."), whatever the tag's own copy says.
TEST_F(WindowTest, TagListShowsOneLineValuesAndTheDevicePort) {
    auto& device = addDevice(m_doc, "Port2", 2, {"In1"});
    auto* tag = tagdb::DynamicDowncast<tagdb::OLoomCANTag>(device.tags[0].get());
    ASSERT_NE(tag, nullptr);
    // The tag's own port is made to differ from the device's port 2, so the column shows which of
    // the two is used.
    tag->port = 0;
    {
        std::lock_guard guard(TagDataLock());
        tag->value = com::Variant::text("t1232AB01000000000000\n");
    }
    makeWindow();
    m_doc.UpdateAllViews(document::kHintRebuild);
    selectDevice(&device);
    QTreeWidgetItem* row = m_window->tagView().topLevelItem(0);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->text(CTagView::kValue), "t1232AB01000000000000");
    EXPECT_EQ(row->text(CTagView::kPort), "2");
    // Taken only after the rows have been read, and held to the end of the test body; it is
    // released before TearDown destroys the window.
    std::lock_guard guard(TagDataLock());
    EXPECT_EQ(tag->value.bstr().toUtf8(), "t1232AB01000000000000\n") << "the value itself keeps it";
}

// Ctrl+U, shown beside Monitor, runs it; deleting several tags asks first, one tag does not.
TEST_F(WindowTest, MonitorShortcutAndDeletingSeveralTagsAsks) {
    auto& device = addDevice(m_doc, "Port1", 1, {"A", "B", "C"});
    makeWindow();
    m_doc.UpdateAllViews(document::kHintRebuild);
    selectDevice(&device);
    EXPECT_EQ(m_window->action(kIdMonitor)->shortcut(), QKeySequence("Ctrl+U"));
    // A tab in a menu text makes Qt show what follows as a shortcut without binding any key. The
    // key must come from the action's shortcut instead.
    EXPECT_FALSE(m_window->action(kIdMonitor)->text().contains('\t'));
    // Triggers the action itself, as the key or a click on the menu does, instead of going through
    // the window's trigger().
    m_window->action(kIdMonitor)->trigger();
    EXPECT_TRUE(m_doc.MonitorRunning());
    m_window->action(kIdMonitor)->trigger();
    EXPECT_FALSE(m_doc.MonitorRunning());

    struct Case { QStringList selected; QMessageBox::StandardButton answer; std::size_t asked, left; };
    // The cases build on one another. No keeps the three tags, Yes removes A and B and leaves C,
    // and C then goes without a question although the answer is set to No.
    const Case cases[] = {
        {{"A", "B"}, QMessageBox::No, 1, 3},
        {{"A", "B"}, QMessageBox::Yes, 1, 1},
        {{"C"}, QMessageBox::No, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.selected.join(",").toStdString());
        m_boxes.clear();
        m_answer = c.answer;
        selectTags(c.selected);
        m_window->trigger(kIdEditDelete);
        // Must stop the test on a mismatch, since the next check reads the first box.
        ASSERT_EQ(m_boxes.size(), c.asked);
        if (c.asked) {
            EXPECT_EQ(m_boxes[0], "Vestrel.CAN DA Server: Delete the 2 selected tags?");
        }
        EXPECT_EQ(device.tags.size(), c.left);
    }
}

// The manual is built from the README with its sections and pictures, and the program
// looks for it where it is installed.
TEST(ManualTest, BuiltFromTheReadmeAndLookedForWhereInstalled) {
    EXPECT_EQ(InstalledManualPath(), LOOMCAN_MANUAL_PATH);
    const std::string manual = loomcan::testing::readFile(LOOMCAN_BUILT_MANUAL);
    ASSERT_FALSE(manual.empty());
    // The data address shows that a picture is stored inside the page itself, so the manual does
    // not depend on image files beside it.
    for (const char* part : {"<h2 id=\"s0\">OPC server</h2>", "OPC clients over D-Bus", "<h3>OPC tags and CAN messages</h3>",
                             "<img alt=\"New Device", "data:image/png;base64,", "<pre>"})
        EXPECT_NE(manual.find(part), std::string::npos) << part;
}

// Manual and Web say so when nothing can open their targets.
TEST_F(WindowTest, HelpCommandsSayWhenNothingOpensThem) {
    makeWindow();
    const std::string installed = loomcan::testing::scratchDirectory() + "/manual.html";
    // An empty file is enough: the commands need the manual to exist, and its content is never
    // looked at here. Without it the second case would report a missing manual instead of a
    // missing program.
    std::FILE* f = std::fopen(installed.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    struct Case { const char* name; std::string manual; int command; const char* says; };
    const Case cases[] = {
        {"manual missing", "/nonexistent/manual.html", kIdHelpManual, "The user's manual is not installed"},
        {"no opener for the manual", installed, kIdHelpManual, "No program to show the user's manual"},
        {"no browser", installed, kIdHelpOnline, "No web browser to open https://"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_boxes.clear();
        // Takes the place of the desktop's opener and reports failure, so no viewer or browser is
        // started by the test.
        m_doc.openWithDesktop = [](const std::string&) { return false; };
        m_doc.help.manualPath = c.manual;
        m_window->trigger(c.command);
        ASSERT_EQ(m_boxes.size(), 1u);
        EXPECT_TRUE(m_boxes[0].contains(c.says)) << m_boxes[0].toStdString();
    }
    // Opened: nothing is said.
    m_boxes.clear();
    m_doc.openWithDesktop = [](const std::string&) { return true; };
    // The manual path is still the existing file from the last case, so the command gets as far as
    // the opener, which now reports success.
    m_window->trigger(kIdHelpManual);
    m_window->trigger(kIdHelpOnline);
    EXPECT_TRUE(m_boxes.empty());
}

TEST_F(WindowTest, NewAndOpenAreRefusedWhileClientsAreConnected) {
    const std::string file = testing::writeConfiguration(loomcan::testing::scratchDirectory() + "/busy.tdb");
    makeWindow();
    ASSERT_TRUE(m_window->openFile(QString::fromStdString(file)));
    // This count is not part of the fixture, so it would stay set for later tests. It is put back
    // to zero before the first ASSERT below, which could leave the test early.
    document::ConnectedServerObjects() = 1;
    m_window->trigger(kIdFileNew);
    // Even opening the file that is already open is refused. Both attempts leave a box, and the
    // document keeps its devices and its path.
    EXPECT_FALSE(m_window->openFile(QString::fromStdString(file)));
    document::ConnectedServerObjects() = 0;
    ASSERT_EQ(m_boxes.size(), 2u);
    EXPECT_EQ(m_boxes[0], QString("Vestrel.CAN DA Server: ") + document::kClientsConnectedMessage);
    EXPECT_EQ(texts(m_window->deviceView()), (QStringList{"Port1", "Port2"}));
    EXPECT_EQ(m_doc.GetPathName(), file);
}

// Every text of the splash picture fits its box whole, with the desktop's font too.
TEST(SplashTest, TextsAreNeverClipped) {
    testing::application();
    const QRect area(0, 0, 480, 280);
    // Letter widths differ a lot between these families, the fixed-width one above all, so boxes
    // that hold the texts in each of them leave room for a change of font.
    for (const char* family : {"DejaVu Sans", "DejaVu Serif", "DejaVu Sans Mono"}) {
        SCOPED_TRACE(family);
        for (const SplashText& t : splashTexts(QFont(QString::fromLatin1(family)), area)) {
            SCOPED_TRACE(t.text.toStdString());
            const QFontMetrics metrics(t.font);
            // The text is measured as one line, in the font the splash chose for it, and must fit
            // in width and in height. The box itself must also lie inside the picture.
            EXPECT_LE(metrics.horizontalAdvance(t.text), t.box.width());
            EXPECT_LE(metrics.height(), t.box.height());
            EXPECT_TRUE(area.contains(t.box));
        }
    }
}

TEST(SplashTest, ClosesWhenTheEngineIsReadyOrOnAKey) {
    testing::application();
    CallLog log;
    struct Case {
        const char* name;
        std::uint32_t status;
        bool key;
        bool closes;
    };
    // Of the three states only 10001 keeps the splash open; 10002 and 10000 both close it. A key
    // closes it whatever the engine is doing, which the last row shows with 10001.
    const Case cases[] = {
        {"engine searching", 10001, false, false},
        {"engine ready", 10002, false, true},
        {"engine stopped", 10000, false, true},
        {"a key while searching", 10001, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeEngine engine(log);
        engine.status = c.status;
        // The pointer becomes null when the splash is destroyed, which is how the test sees that
        // it closed.
        QPointer<SplashScreen> splash = new SplashScreen(engine);
        splash->show();
        if (c.key) {
            // The key press goes to an unrelated widget, so the splash must notice keys that were
            // not sent to it.
            QWidget other;
            QKeyEvent press(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier);
            QCoreApplication::sendEvent(&other, &press);
        } else {
            splash->checkEngine();
        }
        // Lets a pending deletion run. It is far shorter than the two-second timer, so the timer
        // cannot change the result.
        pumpFor(20ms);
        EXPECT_EQ(splash.isNull(), c.closes);  // closing deletes it
        // Removes a splash that stayed open before its engine goes out of scope, and keeps it from
        // reacting in the next case. After a close the pointer is null and the delete does
        // nothing.
        delete splash.data();
    }
    // The timer reads the status every two seconds.
    FakeEngine engine(log);
    QPointer<SplashScreen> splash = new SplashScreen(engine);
    splash->show();
    // Long enough for the tick at 2.0 seconds and too short for the one at 4.0, so exactly one
    // read is expected. A read on showing would make it two.
    pumpFor(2300ms);
    EXPECT_EQ(engine.statusReads, 1);
    engine.status = 10002;
    // Starts at about 2.3 seconds and lasts until 4.8, so the second tick at 4.0 falls inside it
    // and sees the new status.
    EXPECT_TRUE(pumpUntil([&] { return splash.isNull(); }, 2500ms));
}

TEST_F(WindowTest, ClientStartedWindowHidesThenEndsWhenUnused) {
    // Set before the window exists, so it never sees a moment without a client and cannot end too
    // early.
    m_live = 1;
    WindowOptions options;
    options.comStart = true;
    makeWindow(options);
    m_window->showMaximized();
    bool closed = false;
    QObject::connect(m_window.get(), &CMainFrame::closed, [&] { closed = true; });
    // Offscreen has no tray: the window minimises instead of hiding.
    EXPECT_TRUE(pumpUntil([&] { return m_window->isMinimized() || !m_window->isVisible(); }, 3s));
    pumpFor(1200ms);
    EXPECT_FALSE(closed);  // a client holds an object
    // The client lets go of its last object. The window must notice by itself and close, and with
    // nobody connected it does so without the exit prompt.
    m_live = 0;
    EXPECT_TRUE(pumpUntil([&] { return closed; }, 3s));
    EXPECT_TRUE(m_boxes.empty());
}

// One window per user and hub: a second claim finds the first and asks it forward.
TEST(WindowInstanceTest, ASecondClaimBringsTheFirstForward) {
    testing::application();
    WindowInstance first;
    ASSERT_EQ(first.claim(), WindowInstance::Claim::First) << first.reason();
    int shown = 0;
    // Claiming only reserves the place; requests from later claims reach this callback.
    first.serve([&] { ++shown; });
    {
        WindowInstance second;
        EXPECT_EQ(second.claim(), WindowInstance::Claim::Raised);
    }
    // The second instance is already gone, but its request is handled only when events run here,
    // so the count is still waited for.
    EXPECT_TRUE(pumpUntil([&] { return shown == 1; }));
}

// A second window start (the first window stands in here: the test holds its endpoint)
// asks the first forward and ends at once; it never calls the engine, so it can never
// close an engine that others use.
TEST(ProgramTest, ASecondWindowStartRaisesTheFirstAndLeavesTheEngineAlone) {
    const std::string dir = *platform::runtimeDirectory();
    auto window = platform::ControlEndpoint::listen(dir, kWindowEndpointName);
    ASSERT_TRUE(window);
    // The test also listens under the engine's name, so a program that tried to reach the engine
    // would leave a request here.
    auto engine = platform::ControlEndpoint::listen(dir, "TForm_Main_Spindle");
    ASSERT_TRUE(engine);
    const std::string program = loomcan::testing::programDirectory() + "/vestrel-rudido";
    const std::string config = testing::writeConfiguration(loomcan::testing::scratchDirectory() + "/second.tdb");
    // The program must end by itself with status 0 within the time limit, although it was given a
    // valid file to open.
    EXPECT_EQ(loomcan::testing::runProgram(program, {config}, {{"QT_QPA_PLATFORM", "offscreen"}}, nullptr, 20s), 0);
    EXPECT_TRUE(waitUntil([&] { return window->takeRequest(200ms) == std::optional<std::string>("show 5"); }, 5s));
    // The program has already ended, so no further request can arrive and there is no need to wait
    // for one.
    EXPECT_FALSE(engine->takeRequest(0ms).has_value()) << "the engine was never contacted";
}

// Registration ends the program before any window or display is needed.
TEST(ProgramTest, RegistrationNeedsNoDisplay) {
    const std::string data = loomcan::testing::scratchDirectory() + "/reg-data";
    const std::string program = loomcan::testing::programDirectory() + "/vestrel-rudido";
    // The data directory is moved to the test's own, so the user's real registration is not
    // touched. The display variables are emptied, so a program that tried to open a window would
    // have no display to use.
    const std::map<std::string, std::string> env = {
        {"XDG_DATA_HOME", data}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}};
    const std::string service = data + "/dbus-1/services/org.loomcan.Vestrel.service";
    // The two calls differ in prefix and in letter case on purpose of coverage: a dash with
    // capitals here, a slash with small letters below. The first must create the D-Bus service
    // file and the second must remove it.
    EXPECT_EQ(loomcan::testing::runProgram(program, {"-RegServer"}, env), 0);
    EXPECT_EQ(::access(service.c_str(), F_OK), 0);
    EXPECT_EQ(loomcan::testing::runProgram(program, {"/unregserver"}, env), 0);
    EXPECT_NE(::access(service.c_str(), F_OK), 0);
}

}  // namespace
}  // namespace loomcan::opc::ui
