#pragma once
// The server's main window: the device tree and the tag list side by side, the menus and
// the toolbar of the document's commands, the status bar, the engine start and close, the
// splash screen, the tray icon and the exit rules (no plain exit while OPC clients are
// connected). Dialogs are hooks the program fills in, so the window links no dialog code
// and tests answer them.
#include <QDialog>
#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <chrono>
#include <functional>
#include <map>
#include <memory>

#include "loomcan/opc/document/doc.h"
#include "loomcan/opc/ui/splash.h"

class QAction;
class QLabel;
class QMenu;
class QSplitter;
class QToolBar;

namespace loomcan::opc::ui {

class CDeviceView;
class CTagView;
class ComService;
class EngineCalls;
class RecentFiles;
class TrayIcon;

// Command numbers of the menus and the toolbar.
enum CommandId : int {
    kIdFileNew = 57600,
    kIdFileOpen = 57601,
    kIdFileSave = 57603,
    kIdFileSaveAs = 57604,
    kIdAddNewDevice = 32772,
    kIdAddNewGroup = 32773,
    kIdAddNewTag = 32774,
    kIdDebugLogging = 32796,
    kIdSearchModules = 32793,
    kIdMonitor = 32771,
    kIdToolbarSeparator = 32832,
    kIdEditCut = 57635,
    kIdEditCopy = 57634,
    kIdEditPaste = 57637,
    kIdEditDelete = 32785,
    kIdPreview = 32818,
    kIdPrint = 32819,
    kIdHelpManual = 32811,
    kIdHelpOnline = 32812,
    kIdHelpMail = 57612,
    kIdAppAbout = 57664,
    kIdAppExit = 57665,
    kIdEditProperties = 32790,
    kIdEngineWindow = 32827,
    kIdTrayShow = 32830,
};

inline constexpr const char* kFrameTitle = "ORVANE Vestrel.CAN DA Server v2.1";
inline constexpr const char* kAppTitle = "Vestrel.CAN DA Server";
inline constexpr const char* kDocumentName = "Tag Configuration";
inline constexpr const char* kFileFilter = "Tag Configuration Files (*.tdb)";
inline constexpr const char* kFileExtension = ".tdb";
inline constexpr const char* kTrayTip = "ORVANE Vestrel.CAN DA Server";
inline constexpr const char* kClientsConnectedPrompt = "OPC Clients are currently connected to this server, Exit anyway?";
// The clipboard's type for tags (the "Trellis" format's bytes).
inline constexpr const char* kTagMimeType = "application/x-loomcan-trellis";

// The dialogs and boxes the window shows. An empty dialog hook answers Cancel; an empty
// message-box hook shows a QMessageBox; an empty file-name hook shows a QFileDialog.
struct WindowHooks {
    std::function<bool(tagdb::OLoomCANDevice&)> newDevice;
    std::function<bool(tagdb::OLoomCANDevice&)> editDevice;
    // Title "Tag Properties" for a new tag, "CAN Tag Properties" for an existing one;
    // `applied` runs after an Apply that changed the tag.
    std::function<bool(tagdb::OLoomCANTag&, const QString& title, const std::function<void()>& applied)> tagSheet;
    std::function<bool(tagdb::OTagGroup&)> groupDialog;
    document::PasteChooser copyingTag;
    std::function<QMessageBox::StandardButton(QMessageBox::Icon icon, const QString& caption, const QString& text,
                                              QMessageBox::StandardButtons buttons)>
        messageBox;
    // A file to open (save false) or to save to (save true); empty when cancelled.
    std::function<QString(bool save, const QString& suggested)> fileName;
};

struct WindowOptions {
    EngineCalls* engine = nullptr;  // nullptr: the client library
    // Between starting the engine and hiding its window.
    std::chrono::milliseconds engineWait{1000};
    bool comStart = false;  // launched for a client: runs hidden in the tray, ends when unused
    bool splash = true;
    ComService* com = nullptr;  // stopped when the user exits while clients are connected
    RecentFiles* recentFiles = nullptr;
    // OPC objects alive (servers, groups, locks); the exit prompt and the COM-start timer
    // read it.
    std::function<long()> liveObjects;
    // Whether a mail handler exists; nullptr looks for xdg-email.
    std::function<bool()> mailAvailable;
};

class CMainFrame : public QMainWindow {
    Q_OBJECT
public:
    // Creates the frame: the engine started and its window hidden, the views observing
    // `doc`, toolbar, status bar, splash (when enabled) and the COM-start timers.
    CMainFrame(document::CDoc& doc, WindowHooks hooks, WindowOptions options, QWidget* parent = nullptr);
    // Asks the engine to close; the tray icon goes.
    ~CMainFrame() override;

    CDeviceView& deviceView() const { return *m_deviceView; }
    CTagView& tagView() const { return *m_tagView; }
    QAction* action(int id) const;
    QToolBar* toolBar() const { return m_toolBar; }
    SplashScreen* splash() const { return m_splash; }
    TrayIcon& tray() const { return *m_tray; }
    WindowHooks& hooks() { return m_hooks; }

    // Enabled and checked states of every command, as the menus and toolbar show them.
    void updateCommandStates();
    // Runs a command as the menu or toolbar does (nothing when it is disabled).
    void trigger(int id);
    // The exit command: the prompt when clients are connected; true when the window closes.
    bool exitCommand();
    // Title "<file or Untitled> - ORVANE Vestrel.CAN DA Server v2.1".
    void updateTitle();
    // Opens `path` as the File menu's Open does (the recent-file list follows); false with
    // the message shown when it fails.
    bool openFile(const QString& path);
    // The monitor timer's period (hint 3 to the tag list).
    static constexpr int kMonitorPeriodMs = 500;

signals:
    // The window accepted its close: the program ends.
    void closed();

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildActions();
    void buildMenus();
    void buildToolBar();
    void buildStatusBar();
    void startComTimers();
    QAction* addCommand(int id, const QString& text, const QString& label);
    QMessageBox::StandardButton message(QMessageBox::Icon icon, const QString& caption, const QString& text,
                                        QMessageBox::StandardButtons buttons = QMessageBox::Ok);
    // The framework's "save changes?" before the document is replaced or the program ends:
    // false when the user cancels.
    bool saveModified();
    bool saveDocument(bool askName);
    void fillRecentMenu();
    // The file joins the recent list (first place) and the title names it.
    void rememberRecent(const QString& path);
    void showOutcome(const document::Outcome& outcome);
    void hideToTray();

    void onNew();
    void onOpen();
    void onCut();
    void onCopy();
    void onPaste();
    void onDelete();
    // The help commands; a message box says why when nothing opens their target.
    void onHelpManual();
    void onHelpOnline();
    void onProperties();
    void onMonitor();
    void onAbout();
    bool tagCommandsAllowed(bool forDelete) const;
    bool deviceViewActive() const;

    document::CDoc& m_doc;
    WindowHooks m_hooks;
    WindowOptions m_options;
    EngineCalls* m_engine = nullptr;
    QSplitter* m_splitter = nullptr;
    CDeviceView* m_deviceView = nullptr;
    CTagView* m_tagView = nullptr;
    QToolBar* m_toolBar = nullptr;
    QMenu* m_fileMenu = nullptr;
    QAction* m_recentSeparator = nullptr;
    QList<QAction*> m_recentActions;
    QLabel* m_clientsIndicator = nullptr;
    QLabel* m_monitorIndicator = nullptr;
    std::map<int, QAction*> m_actions;
    QPointer<SplashScreen> m_splash;
    std::unique_ptr<TrayIcon> m_tray;
    QTimer m_monitorTimer;
    QTimer m_stateTimer;
    QTimer m_hideTimer;  // timer 5
    QTimer m_unusedTimer;  // timer 1025
    bool m_closing = false;
    bool m_engineStarted = false;  // no engine ran before this window started one
    bool m_deviceActive = true;  // the view the edit commands act on: the tree, else the tag list
    bool m_clipboardHasTags = false;
    bool m_splitDone = false;
};

// The about box "About Vestrel.CAN DA Server".
class AboutBox : public QDialog {
    Q_OBJECT
public:
    explicit AboutBox(QWidget* parent = nullptr);
};

// A text of the tag database as the window shows it: UTF-8, or Windows-1252 for bytes that
// are not valid UTF-8.
QString displayText(const std::string& bytes);

}  // namespace loomcan::opc::ui
