/*
 * Builds the main window, with the device tree on the left and the tag list on the right, and
 * turns commands into calls on the document. Menu, toolbar, shortcut and double-click commands
 * meet in trigger(), which refreshes the states, refuses a disabled command and then runs its
 * handler. A timer repeats the refresh because client activity sends no hints. Leaving goes
 * through closeEvent(), which asks its questions first and only then stops the client thread. A
 * window started for a client hides by itself and closes once no OPC object is left.
 */
#include "loomcan/opc/ui/main_window.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenuBar>
#include <QMimeData>
#include <QSplitter>
#include <QStandardPaths>
#include <QStatusBar>
#include <QStringDecoder>
#include <QToolBar>
#include <QVBoxLayout>
#include <mutex>
#include <thread>

#include "loomcan/opc/binding/locks.h"
#include "loomcan/opc/objects/server_globals.h"
#include "loomcan/opc/ui/artwork.h"
#include "loomcan/opc/ui/com_thread.h"
#include "loomcan/opc/ui/engine_calls.h"
#include "loomcan/opc/ui/server_program.h"
#include "loomcan/opc/ui/splash.h"
#include "loomcan/opc/ui/tray.h"
#include "loomcan/opc/ui/views.h"

namespace loomcan::opc::ui {
namespace {

constexpr int kStatePeriodMs = 250;
constexpr int kComTimerMs = 1000;

QByteArray bytesOf(const std::vector<std::uint8_t>& v) {
    return QByteArray(reinterpret_cast<const char*>(v.data()), static_cast<qsizetype>(v.size()));
}

// The upper half of Windows-1252 where it differs from Latin-1 (0x80-0x9F); 0 marks bytes
// the code page leaves undefined, shown as themselves.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0, 0x017D, 0,
    0, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0, 0x017E, 0x0178};

}  // namespace

// The encoding of the bytes is not known, so UTF-8 is tried first; a single invalid sequence makes
// the whole text be read again as Windows-1252. A lone 0x80 fails as UTF-8 and becomes U+20AC
// through the table, while 0xE9 lies outside the table and stays U+00E9.
QString displayText(const std::string& bytes) {
    // Stateless, so a sequence cut off at the end counts as an error and is not kept for a next
    // call.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
    if (!utf8.hasError()) return text;
    text.clear();
    for (unsigned char c : bytes) {
        const char16_t high = c >= 0x80 && c <= 0x9F ? kCp1252High[c - 0x80] : 0;
        text += QChar(high != 0 ? high : char16_t{c});
    }
    return text;
}

// ---- Construction -------------------------------------------------------------------------------

CMainFrame::CMainFrame(document::CDoc& doc, WindowHooks hooks, WindowOptions options, QWidget* parent)
    : QMainWindow(parent), m_doc(doc), m_hooks(std::move(hooks)), m_options(std::move(options)) {
    setObjectName("mainFrame");
    setWindowIcon(appIcon());
    m_engine = m_options.engine != nullptr ? m_options.engine : &ClientEngineCalls();
    // The empty options are filled in here once; later code calls them without a check.
    if (!m_options.liveObjects) m_options.liveObjects = [] { return LiveObjectCount().load(); };
    if (!m_options.mailAvailable)
        m_options.mailAvailable = [] { return !QStandardPaths::findExecutable("xdg-email").isEmpty(); };

    // The engine runs with its window hidden while the server does. Only an engine this
    // window started is asked to close at the end: one that ran before serves others too.
    m_engineStarted = !m_engine->EngineRunning();
    m_engine->ActiveEngine();
    // Gives the engine time to come up before it is told to hide. The wait blocks the window's
    // thread.
    if (m_options.engineWait.count() > 0) std::this_thread::sleep_for(m_options.engineWait);
    m_engine->HideEngine();

    // The document asks for its dialogs through these two callbacks. A hook that is not set counts
    // as a cancelled dialog. Both capture this window, so the destructor has to clear them.
    m_doc.deviceDialog = [this](tagdb::OLoomCANDevice& device) { return m_hooks.newDevice && m_hooks.newDevice(device); };
    m_doc.tagDialog = [this](tagdb::OLoomCANTag& tag) {
        return m_hooks.tagSheet && m_hooks.tagSheet(tag, "Tag Properties", {});
    };

    m_splitter = new QSplitter(Qt::Horizontal, this);
    m_deviceView = new CDeviceView(m_doc, m_splitter);
    m_tagView = new CTagView(m_doc, m_splitter);
    m_splitter->addWidget(m_deviceView);
    m_splitter->addWidget(m_tagView);
    // The factors share out later changes of width; the first division is made in eventFilter().
    m_splitter->setStretchFactor(0, 1);
    m_splitter->setStretchFactor(1, 2);
    m_splitter->installEventFilter(this);
    setCentralWidget(m_splitter);
    // The pane activated last decides what Delete and Properties act on and whether cut and copy
    // are possible.
    connect(m_deviceView, &CDeviceView::activated, this, [this] {
        m_deviceActive = true;
        updateCommandStates();
    });
    connect(m_tagView, &CTagView::activated, this, [this] {
        m_deviceActive = false;
        updateCommandStates();
    });
    // The flag is set here as well, because trigger() reads it to choose both the enabled state
    // and the target.
    connect(m_tagView, &QTreeWidget::itemDoubleClicked, this, [this] {
        m_deviceActive = false;
        trigger(kIdEditProperties);
    });
    connect(m_deviceView, &QTreeWidget::itemDoubleClicked, this, [this] {
        m_deviceActive = true;
        trigger(kIdEditProperties);
    });

    // The order matters: menus and toolbar look up the actions made first, and
    // updateCommandStates() writes to the status bar's labels. It is called from readClipboard()
    // below, so that has to come after all four.
    buildActions();
    buildMenus();
    buildToolBar();
    buildStatusBar();

    QClipboard* clipboard = QGuiApplication::clipboard();
    auto readClipboard = [this, clipboard] {
        const QMimeData* mime = clipboard->mimeData();
        // Kept in a member so that the periodic refresh does not have to ask the clipboard.
        m_clipboardHasTags = mime != nullptr && mime->hasFormat(kTagMimeType);
        updateCommandStates();
    };
    connect(clipboard, &QClipboard::dataChanged, this, readClipboard);
    // dataChanged reports later changes only; what is on the clipboard already is read here.
    readClipboard();

    connect(&m_monitorTimer, &QTimer::timeout, this,
            [this] { m_tagView->OnUpdate(document::kHintUpdateTagValues, nullptr); });
    // Usage counts change with OPC clients, which send no hints: the states are refreshed.
    connect(&m_stateTimer, &QTimer::timeout, this, &CMainFrame::updateCommandStates);
    m_stateTimer.start(kStatePeriodMs);

    if (m_options.splash && !m_options.comStart) {
        m_splash = new SplashScreen(*m_engine, this);
        m_splash->show();
    }
    if (m_options.comStart) startComTimers();
    // The hide timer started above uses the tray icon, but it cannot fire before the event loop
    // runs, and by then the icon exists.
    m_tray = std::make_unique<TrayIcon>(*this);
    updateTitle();
    updateCommandStates();
}

CMainFrame::~CMainFrame() {
    m_monitorTimer.stop();
    m_stateTimer.stop();
    m_hideTimer.stop();
    m_unusedTimer.stop();
    // The document is only referenced here and can outlive the window; a callback left in place
    // would reach a destroyed object.
    m_doc.deviceDialog = nullptr;
    m_doc.tagDialog = nullptr;
    m_tray.reset();
    if (m_engineStarted) m_engine->CloseEngine();
}

// Text is the menu entry, label the shorter caption under the toolbar button. The action is
// returned so that the caller can add shortcuts.
QAction* CMainFrame::addCommand(int id, const QString& text, const QString& label) {
    auto* a = new QAction(commandIcon(id), text, this);
    a->setObjectName(QString("command%1").arg(id));
    a->setData(id);
    if (!label.isEmpty()) a->setIconText(label);
    m_actions[id] = a;
    return a;
}

// Returns null for an id that was never registered. trigger() checks for that, while the menus and
// updateCommandStates() do not, so the ids they use must be added in buildActions().
QAction* CMainFrame::action(int id) const {
    const auto it = m_actions.find(id);
    return it != m_actions.end() ? it->second : nullptr;
}

void CMainFrame::buildActions() {
    addCommand(kIdFileNew, "&New", "New")->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_N));
    addCommand(kIdFileOpen, "&Open...", "Open")->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_O));
    addCommand(kIdFileSave, "&Save", "Save")->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_S));
    addCommand(kIdFileSaveAs, "Save &As...", "Save As");
    addCommand(kIdAddNewDevice, "New &Device...", "Device")->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_D));
    addCommand(kIdAddNewGroup, "New &Group...", "Group")->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_G));
    addCommand(kIdAddNewTag, "New &Tag...", "Tag")->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_T));
    addCommand(kIdDebugLogging, "&Debug Logging\tCtrl+E", "Debug");
    addCommand(kIdSearchModules, "Search &Modules...", "Search")->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_M));
    QAction* monitor = addCommand(kIdMonitor, "&Monitor", "Monitor");
    monitor->setCheckable(true);
    monitor->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_U));
    addCommand(kIdEditCut, "Cu&t", "Cut")
        ->setShortcuts({QKeySequence(Qt::CTRL | Qt::Key_X), QKeySequence(Qt::SHIFT | Qt::Key_Delete)});
    addCommand(kIdEditCopy, "&Copy", "Copy")
        ->setShortcuts({QKeySequence(Qt::CTRL | Qt::Key_C), QKeySequence(Qt::CTRL | Qt::Key_Insert)});
    addCommand(kIdEditPaste, "&Paste", "Past")
        ->setShortcuts({QKeySequence(Qt::CTRL | Qt::Key_V), QKeySequence(Qt::SHIFT | Qt::Key_Insert)});
    addCommand(kIdEditDelete, "&Delete", "Delete")->setShortcut(QKeySequence(Qt::Key_Delete));
    addCommand(kIdEditProperties, "P&roperties...", "Properties")
        ->setShortcut(QKeySequence(Qt::ALT | Qt::Key_Return));
    addCommand(kIdPreview, "Print Pre&view", "Preview");
    addCommand(kIdPrint, "&Print...", "Print");
    addCommand(kIdHelpManual, "&User's Manual", "Manual")->setShortcut(QKeySequence(Qt::Key_F1));
    addCommand(kIdHelpOnline, "Orvane O&nline", "Web");
    addCommand(kIdHelpMail, "&Mail to Orvane", "Mail");
    addCommand(kIdAppAbout, "&About Vestrel.CAN DA Server...", "About");
    addCommand(kIdAppExit, "E&xit", "Exit");
    // Not in any menu: shows or hides the engine's window.
    QAction* engine = addCommand(kIdEngineWindow, "Engine Window", {});
    engine->setShortcut(QKeySequence(Qt::CTRL | Qt::ALT | Qt::SHIFT | Qt::Key_Q));
    // A shortcut works only when its action belongs to a widget. The other commands get that from
    // a menu; this one is attached to the window itself.
    addAction(engine);

    // Connected in one pass at the end, so a command added above needs no connection of its own.
    for (auto& [id, a] : m_actions) {
        const int command = id;
        connect(a, &QAction::triggered, this, [this, command] { trigger(command); });
    }
}

void CMainFrame::buildMenus() {
    m_fileMenu = menuBar()->addMenu("&File");
    for (int id : {kIdFileNew, kIdFileOpen, kIdFileSave, kIdFileSaveAs}) m_fileMenu->addAction(action(id));
    // Marks the place where fillRecentMenu() inserts its entries. It is hidden while there are
    // none, so that two separators do not meet.
    m_recentSeparator = m_fileMenu->addSeparator();
    m_fileMenu->addSeparator();
    m_fileMenu->addAction(action(kIdAppExit));
    // Refreshes the states as the menu opens, so they are not up to a quarter of a second old.
    connect(m_fileMenu, &QMenu::aboutToShow, this, &CMainFrame::updateCommandStates);
    fillRecentMenu();

    QMenu* edit = menuBar()->addMenu("&Edit");
    for (int id : {kIdEditCut, kIdEditCopy, kIdEditPaste, kIdEditDelete}) edit->addAction(action(id));
    edit->addSeparator();
    edit->addAction(action(kIdEditProperties));
    connect(edit, &QMenu::aboutToShow, this, &CMainFrame::updateCommandStates);

    QMenu* add = menuBar()->addMenu("&Add");
    for (int id : {kIdAddNewDevice, kIdAddNewGroup, kIdAddNewTag, kIdSearchModules}) add->addAction(action(id));

    QMenu* tools = menuBar()->addMenu("&Tools");
    tools->addAction(action(kIdMonitor));
    tools->addAction(action(kIdDebugLogging));
    connect(tools, &QMenu::aboutToShow, this, &CMainFrame::updateCommandStates);

    QMenu* help = menuBar()->addMenu("&Help");
    for (int id : {kIdHelpManual, kIdHelpOnline, kIdHelpMail}) help->addAction(action(id));
    help->addSeparator();
    help->addAction(action(kIdAppAbout));
}

void CMainFrame::buildToolBar() {
    m_toolBar = addToolBar("Standard");
    m_toolBar->setObjectName("toolBar");
    m_toolBar->setMovable(false);
    m_toolBar->setIconSize(QSize(32, 32));
    m_toolBar->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    static constexpr int kButtons[] = {kIdFileNew,      kIdFileOpen,     kIdFileSave,   kIdFileSaveAs,    kIdAddNewDevice,
                                       kIdAddNewGroup,  kIdAddNewTag,    kIdDebugLogging, kIdSearchModules, kIdMonitor,
                                       kIdToolbarSeparator, kIdEditCut,  kIdEditCopy,   kIdEditPaste,     kIdEditDelete,
                                       kIdPreview,      kIdPrint,        kIdHelpManual, kIdHelpOnline,    kIdHelpMail,
                                       kIdAppAbout,     kIdAppExit};
    for (int id : kButtons) {
        // The separator id is a mark in this list and has no action, so looking it up would give
        // null.
        if (id == kIdToolbarSeparator) {
            m_toolBar->addSeparator();
        } else {
            m_toolBar->addAction(action(id));
        }
    }
}

void CMainFrame::buildStatusBar() {
    statusBar()->showMessage("Ready");
    m_clientsIndicator = new QLabel(this);
    m_clientsIndicator->setObjectName("clientsIndicator");
    m_monitorIndicator = new QLabel(this);
    m_monitorIndicator->setObjectName("monitorIndicator");
    for (QLabel* label : {m_clientsIndicator, m_monitorIndicator}) {
        label->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        label->setMinimumWidth(90);
        label->setAlignment(Qt::AlignCenter);
        // Permanent widgets stay visible while the status bar shows a temporary message.
        statusBar()->addPermanentWidget(label);
    }
}

void CMainFrame::startComTimers() {
    // Timer 5: about a second after it appeared, a window started for a client hides.
    m_hideTimer.setSingleShot(true);
    connect(&m_hideTimer, &QTimer::timeout, this, &CMainFrame::hideToTray);
    m_hideTimer.start(kComTimerMs);
    // Timer 1025: the program ends once no OPC object is left.
    connect(&m_unusedTimer, &QTimer::timeout, this, [this] {
        if (m_options.liveObjects() == 0) {
            // Stopped before closing, because the save question runs an event loop in which the
            // timer would fire again and ask a second time. If that question is cancelled the
            // timer stays off and the window remains until someone closes it.
            m_unusedTimer.stop();
            exitCommand();
        }
    });
    m_unusedTimer.start(kComTimerMs);
}

// ---- States -------------------------------------------------------------------------------------

bool CMainFrame::tagCommandsAllowed(bool forDelete) const {
    if (m_deviceActive) return false;
    const auto tags = m_tagView->selectedTags();
    if (tags.empty()) return false;
    // Copying needs no more than a selection. Cutting and deleting are also refused while the
    // monitor runs or as soon as one selected tag is in use: with usage counts 0, 0 and 1, none of
    // the three can be deleted.
    if (!forDelete) return true;
    if (m_doc.MonitorRunning()) return false;
    for (const tagdb::OTag* tag : tags) {
        if (tag->usageCount.load() > 0) return false;
    }
    return true;
}

bool CMainFrame::deviceViewActive() const { return m_deviceActive; }

void CMainFrame::updateCommandStates() {
    // Without actions there is nothing to set, and the lookups below would return null.
    if (m_actions.empty()) return;
    const bool monitor = m_doc.MonitorRunning();
    tagdb::OTagGroup* selected = m_doc.SelectedDevice();
    bool hasDevice = false;
    {
        // Held just for this look at the tree, which OPC lookups use too; the widgets are updated
        // without the lock.
        std::lock_guard guard(DocumentLock());
        hasDevice = !m_doc.root.groups.empty();
    }
    // These five are switched off on every refresh, so trigger() stops them before its switch,
    // which has no case for them.
    for (int id : {kIdAddNewGroup, kIdDebugLogging, kIdSearchModules, kIdPreview, kIdPrint}) action(id)->setEnabled(false);
    action(kIdMonitor)->setEnabled(hasDevice);
    // Qt flips a checkable action on a click before the command runs; this puts the mark back to
    // what the document really does. It does not emit triggered, so the command is not started
    // again.
    action(kIdMonitor)->setChecked(monitor);
    action(kIdEditCopy)->setEnabled(tagCommandsAllowed(false));
    action(kIdEditCut)->setEnabled(tagCommandsAllowed(true));
    action(kIdEditPaste)->setEnabled(m_clipboardHasTags && m_doc.CanPaste());
    // A device in use by a client, or any device while the monitor runs, must stay.
    const bool deviceDeletable = selected != nullptr && selected->usageCount.load() <= 0 && !monitor;
    action(kIdEditDelete)->setEnabled(m_deviceActive ? deviceDeletable : tagCommandsAllowed(true));
    // In the tag list the sheet edits one tag, so a selection of two or more disables it.
    action(kIdEditProperties)->setEnabled(m_deviceActive ? selected != nullptr : m_tagView->selectedTags().size() == 1);
    action(kIdHelpMail)->setEnabled(m_options.mailAvailable());
    const long clients = m_options.liveObjects();
    m_clientsIndicator->setText(QString("Clients: %1").arg(clients));
    m_monitorIndicator->setText(monitor ? "MONITOR" : "");
}

void CMainFrame::updateTitle() {
    const std::string& path = m_doc.GetPathName();
    const QString name = path.empty() ? QString("Untitled") : QFileInfo(QString::fromStdString(path)).fileName();
    setWindowTitle(name + " - " + kFrameTitle);
}

// ---- Commands -----------------------------------------------------------------------------------

void CMainFrame::trigger(int id) {
    updateCommandStates();
    QAction* a = action(id);
    // The check belongs here because double clicks and direct callers do not pass through a
    // QAction that Qt would hold back. The refresh above makes sure it sees the present state.
    if (a == nullptr || !a->isEnabled()) return;
    switch (id) {
        case kIdFileNew: onNew(); break;
        case kIdFileOpen: onOpen(); break;
        // A document that has no path yet is asked for a name, as with Save As.
        case kIdFileSave: saveDocument(m_doc.GetPathName().empty()); break;
        case kIdFileSaveAs: saveDocument(true); break;
        case kIdAddNewDevice: m_doc.OnAddNewdevice(); break;
        case kIdAddNewTag: m_doc.OnAddNewtag(); break;
        case kIdMonitor: onMonitor(); break;
        case kIdEditCut: onCut(); break;
        case kIdEditCopy: onCopy(); break;
        case kIdEditPaste: onPaste(); break;
        case kIdEditDelete: onDelete(); break;
        case kIdEditProperties: onProperties(); break;
        case kIdHelpManual: onHelpManual(); break;
        case kIdHelpOnline: onHelpOnline(); break;
        case kIdHelpMail: m_doc.OnHelpMail(); break;
        case kIdAppAbout: onAbout(); break;
        case kIdAppExit: exitCommand(); break;
        case kIdEngineWindow: m_doc.OnOPCCDI(); break;
        default: break;
    }
    updateTitle();
    updateCommandStates();
}

QMessageBox::StandardButton CMainFrame::message(QMessageBox::Icon icon, const QString& caption, const QString& text,
                                                QMessageBox::StandardButtons buttons) {
    if (m_hooks.messageBox) return m_hooks.messageBox(icon, caption, text, buttons);
    // A window hidden in the tray is not used as parent, so the question appears as a window of
    // its own.
    QMessageBox box(icon, caption, text, buttons, isVisible() ? this : nullptr);
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

void CMainFrame::showOutcome(const document::Outcome& outcome) {
    // A failure without a message ends silently.
    if (!outcome.done && !outcome.message.empty())
        message(QMessageBox::Warning, kAppTitle, QString::fromStdString(outcome.message));
}

// Tells whether the caller may replace or drop the document: true when nothing was changed, the
// save worked or the answer was No. Cancel, a closed box and a failed save give false, and the
// caller must then leave everything as it is.
bool CMainFrame::saveModified() {
    if (!m_doc.IsModified()) return true;
    const std::string& path = m_doc.GetPathName();
    const QString name = path.empty() ? QString("Untitled") : QFileInfo(QString::fromStdString(path)).fileName();
    switch (message(QMessageBox::Warning, kAppTitle, QString("Save changes to %1?").arg(name),
                    QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel)) {
        case QMessageBox::Yes: return saveDocument(path.empty());
        case QMessageBox::No: return true;
        default: return false;
    }
}

bool CMainFrame::saveDocument(bool askName) {
    QString path = QString::fromStdString(m_doc.GetPathName());
    if (askName) {
        const QString suggested = path.isEmpty() ? QString("Untitled") + kFileExtension : path;
        path = m_hooks.fileName ? m_hooks.fileName(true, suggested)
                                : QFileDialog::getSaveFileName(this, "Save As", suggested, kFileFilter);
        if (path.isEmpty()) return false;
        // Only a name without a suffix gets the extension: "plant" is extended, "plant.old" is
        // kept as typed.
        if (QFileInfo(path).suffix().isEmpty()) path += kFileExtension;
    }
    const document::Outcome outcome = m_doc.OnSaveDocument(path.toStdString());
    if (!outcome.done) {
        showOutcome(outcome);
        return false;
    }
    // Reached only after a successful save, so a failed name never enters the recent list.
    rememberRecent(path);
    return true;
}

void CMainFrame::onNew() {
    // Asked before the document is touched, because OnNewDocument() discards what it holds.
    if (!saveModified()) return;
    const document::Outcome outcome = m_doc.OnNewDocument();
    if (!outcome.done) return showOutcome(outcome);
    m_doc.UpdateAllViews(document::kHintRebuild);
    updateTitle();
}

void CMainFrame::onOpen() {
    if (!saveModified()) return;
    const QString path = m_hooks.fileName ? m_hooks.fileName(false, {})
                                          : QFileDialog::getOpenFileName(this, "Open", {}, kFileFilter);
    if (!path.isEmpty()) openFile(path);
}

// Does not ask about unsaved changes; onOpen() and the recent file entries call saveModified()
// first, and a new caller has to do the same.
bool CMainFrame::openFile(const QString& path) {
    // Read before the load, so a client that comes or goes meanwhile cannot change how a failure
    // is handled. With server objects connected, a failure is only reported: the document is not
    // reset and the path stays in the recent list.
    const bool connected = document::ConnectedServerObjects().load() > 0;
    const document::Outcome outcome = m_doc.OnOpenDocument(path.toStdString());
    if (!outcome.done) {
        showOutcome(outcome);
        if (!connected) {
            // The failed load left the document cleared: it becomes a new one, so that a Save
            // never writes the empty tree over the file that was open before.
            m_doc.OnNewDocument();
            m_doc.UpdateAllViews(document::kHintRebuild);
            if (m_options.recentFiles != nullptr) {
                m_options.recentFiles->remove(path);
                fillRecentMenu();
            }
        }
        updateTitle();
        return false;
    }
    rememberRecent(path);
    return true;
}

void CMainFrame::rememberRecent(const QString& path) {
    if (m_options.recentFiles != nullptr) {
        m_options.recentFiles->add(path);
        fillRecentMenu();
    }
    // The title is renewed even when no recent list is kept, since the path may have changed.
    updateTitle();
}

void CMainFrame::fillRecentMenu() {
    for (QAction* a : m_recentActions) {
        m_fileMenu->removeAction(a);
        // Not deleted at once, because this can run inside the triggered signal of one of these
        // very entries: choosing a file opens it, and that refills the menu.
        a->deleteLater();
    }
    m_recentActions.clear();
    if (m_options.recentFiles == nullptr) return;
    QAction* before = m_recentSeparator;
    const QStringList& files = m_options.recentFiles->files();
    for (int i = 0; i < files.size(); ++i) {
        // The digit becomes the access key: the first entry reads "&1 " and the file name. The
        // name is put in last, so a "%1" inside it is left alone.
        auto* a = new QAction(QString("&%1 %2").arg(i + 1).arg(QFileInfo(files[i]).fileName()), this);
        a->setObjectName(QString("recentFile%1").arg(i + 1));
        a->setToolTip(files[i]);
        // A copy for the lambda, since opening the file changes the list that files refers to.
        const QString path = files[i];
        connect(a, &QAction::triggered, this, [this, path] {
            if (saveModified()) openFile(path);
            updateCommandStates();
        });
        m_fileMenu->insertAction(before, a);
        m_recentActions.push_back(a);
    }
    // The separator after the list shows only with a list.
    m_recentSeparator->setVisible(!files.isEmpty());
}

void CMainFrame::onMonitor() {
    QApplication::setOverrideCursor(Qt::WaitCursor);
    m_doc.OnMonitor();
    QApplication::restoreOverrideCursor();
    // OnMonitor() switches the monitor on or off and may fail to start it, so the timer follows
    // the state found afterwards and not the one that was asked for.
    if (m_doc.MonitorRunning()) {
        m_monitorTimer.start(kMonitorPeriodMs);
    } else {
        m_monitorTimer.stop();
    }
}

void CMainFrame::onCut() {
    const auto bytes = m_doc.CutTags(m_tagView->selectedTags());
    // When the document gives no bytes, the clipboard keeps its old content.
    if (!bytes) return;
    auto* mime = new QMimeData;
    mime->setData(kTagMimeType, bytesOf(*bytes));
    // The clipboard takes ownership of the object. Its change signal then runs readClipboard(),
    // which makes Paste available.
    QGuiApplication::clipboard()->setMimeData(mime);
}

void CMainFrame::onCopy() {
    auto* mime = new QMimeData;
    mime->setData(kTagMimeType, bytesOf(m_doc.CopyTags(m_tagView->selectedTags())));
    QGuiApplication::clipboard()->setMimeData(mime);
}

void CMainFrame::onPaste() {
    const QMimeData* mime = QGuiApplication::clipboard()->mimeData();
    // The clipboard belongs to other programs too, so its content is checked again here and not
    // taken from the remembered flag.
    if (mime == nullptr || !mime->hasFormat(kTagMimeType)) return;
    // Kept in a local because the span passed to OnEditPaste() only points into it.
    const QByteArray bytes = mime->data(kTagMimeType);
    const document::Outcome outcome = m_doc.OnEditPaste(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.constData()), static_cast<std::size_t>(bytes.size())),
        m_hooks.copyingTag);
    showOutcome(outcome);
}

void CMainFrame::onDelete() {
    // The tree deletes its current entry without a question; only a selection of several tags is
    // confirmed.
    if (m_deviceActive) {
        m_doc.DeleteCurrent();
        return;
    }
    const auto tags = m_tagView->selectedTags();
    // One tag goes at once; a selection of several (perhaps thousands) is confirmed first.
    if (tags.size() > 1 &&
        message(QMessageBox::Question, kAppTitle, QString("Delete the %1 selected tags?").arg(tags.size()),
                QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
        return;
    m_doc.DeleteTags(tags);
}

void CMainFrame::onHelpManual() {
    if (m_doc.OnHelpManual()) return;
    const QString path = QString::fromStdString(m_doc.help.manualPath);
    // Two causes are told apart by looking for the file: if it exists, a program to show it is
    // lacking, otherwise the manual itself is.
    message(QMessageBox::Warning, kAppTitle,
            QFileInfo::exists(path) ? QString("No program to show the user's manual (%1) was found.\n"
                                              "Install a web browser and xdg-utils, or open the file by hand.")
                                          .arg(path)
                                    : QString("The user's manual is not installed (%1).").arg(path));
}

void CMainFrame::onHelpOnline() {
    if (m_doc.OnHelpOnline()) return;
    message(QMessageBox::Warning, kAppTitle,
            QString("No web browser to open %1 was found.\nInstall a web browser and xdg-utils.")
                .arg(QString::fromStdString(m_doc.help.webAddress)));
}

void CMainFrame::onProperties() {
    if (!m_deviceActive) {
        const auto tags = m_tagView->selectedTags();
        // Null for a selection other than one tag and for a tag of another type; the command then
        // does nothing.
        auto* tag = tags.size() == 1 ? tagdb::DynamicDowncast<tagdb::OLoomCANTag>(tags.front()) : nullptr;
        if (tag == nullptr || !m_hooks.tagSheet) return;
        // Handed to the sheet so that it can report changes while it is still open, and run once
        // more when the sheet is accepted.
        auto changed = [this] {
            m_doc.UpdateAllViews(document::kHintUpdateTags);
            m_doc.SetModifiedFlag();
        };
        if (m_hooks.tagSheet(*tag, "CAN Tag Properties", changed)) changed();
        return;
    }
    tagdb::OTagGroup* group = m_doc.SelectedDevice();
    if (group == nullptr) return;
    // No lock while the dialog waits for a person: OPC lookups go on. The dialogs take
    // DocumentLock themselves while they store their answer; nothing else removes a device
    // while a modal dialog runs on the window's thread.
    bool ok = false;
    // A device gets its own dialog; a group of another type gets the general one.
    if (auto* device = tagdb::DynamicDowncast<tagdb::OLoomCANDevice>(group)) {
        ok = m_hooks.editDevice && m_hooks.editDevice(*device);
    } else {
        ok = m_hooks.groupDialog && m_hooks.groupDialog(*group);
    }
    // A cancelled dialog must not mark the document as changed, or closing would ask to save it.
    if (ok) {
        m_doc.UpdateAllViews(document::kHintUpdateDevices, group);
        m_doc.SetModifiedFlag();
    }
}

void CMainFrame::onAbout() {
    AboutBox box(this);
    box.exec();
}

// ---- Exit, tray ---------------------------------------------------------------------------------

bool CMainFrame::exitCommand() { return close(); }

void CMainFrame::closeEvent(QCloseEvent* event) {
    // Once the questions have been answered, a further close request skips them and only repeats
    // the cleanup.
    if (!m_closing) {
        if (m_options.liveObjects() > 0) {
            if (message(QMessageBox::Warning, kAppTitle, kClientsConnectedPrompt, QMessageBox::Yes | QMessageBox::No) !=
                QMessageBox::Yes) {
                event->ignore();
                return;
            }
            // Saving is settled before the client thread is stopped: stopping cannot be taken
            // back, and a Cancel here has to leave the clients served.
            if (!saveModified()) {
                event->ignore();
                return;
            }
            // The clients are told and cut off before the window goes.
            if (m_options.com != nullptr) m_options.com->stop();
        } else if (!saveModified()) {
            event->ignore();
            return;
        }
        m_closing = true;
    }
    // onMonitor() is a switch, so calling it while the monitor is off would start it.
    if (m_doc.MonitorRunning()) onMonitor();
    // Neither timer may hide or close the window again after this point.
    m_unusedTimer.stop();
    m_hideTimer.stop();
    m_tray->remove();
    event->accept();
    emit closed();
}

bool CMainFrame::eventFilter(QObject* watched, QEvent* event) {
    // The first time the panes have a width: the tree one third, the list two thirds.
    if (watched == m_splitter && event->type() == QEvent::Resize && !m_splitDone && m_splitter->width() > 0) {
        // Set first and never cleared, so a later resize does not undo a division the user has
        // dragged.
        m_splitDone = true;
        const int width = m_splitter->width();
        // The list gets the rest, so no pixel is lost in rounding: 1000 becomes 333 and 667.
        m_splitter->setSizes({width / 3, width - width / 3});
    }
    return QMainWindow::eventFilter(watched, event);
}

void CMainFrame::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    // Queued, so the window is hidden after Qt has finished with the state change and not in the
    // middle of it.
    if (event->type() == QEvent::WindowStateChange && isMinimized() && TrayIcon::available() && !m_closing)
        QMetaObject::invokeMethod(this, &CMainFrame::hideToTray, Qt::QueuedConnection);
}

void CMainFrame::hideToTray() {
    if (TrayIcon::available()) {
        // The icon comes first, so there is a way back before the window disappears.
        m_tray->show();
        hide();
    } else {
        // Without a tray a hidden window could not be brought back, so it is minimized.
        // changeEvent() tests for a tray as well, so this does not call back here.
        showMinimized();
    }
}

// ---- About box ----------------------------------------------------------------------------------

AboutBox::AboutBox(QWidget* parent) : QDialog(parent) {
    setObjectName("aboutBox");
    setWindowTitle("About Vestrel.CAN DA Server");
    auto* picture = new QLabel(this);
    picture->setPixmap(aboutPicture());
    picture->setAlignment(Qt::AlignTop);
    // Made without a parent; the addLayout() calls below hand this layout and the row over to the
    // dialog.
    auto* texts = new QVBoxLayout;
    for (const char* line : {"ORVANE Vestrel.CAN DA Server", "Version 2.10", "(Supports CAN series Products)",
                             "Last updated 2025-06-30"}) {
        texts->addWidget(new QLabel(line, this));
    }
    auto* row = new QHBoxLayout;
    row->addWidget(picture);
    row->addLayout(texts, 1);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(row);
    layout->addWidget(buttons);
}

}  // namespace loomcan::opc::ui
