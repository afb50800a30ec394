#pragma once
// The engine's main window, TForm_Main_Spindle: banner with "Search Again", the page
// control with the "Search CAN Devices" page (found devices, LoomCAN mapping table) and one
// page per worker, timers and the tray icon. It is the EngineCore's view (give it to the
// core with setView before start) and drives the core's search completion check; closing
// the window closes the engine.
//
// The tray icon exists only where the desktop has a tray: there a minimised window goes
// to the tray (animated) and a double click brings it back; elsewhere minimising is a
// plain minimise.
#include <QIcon>
#include <QList>
#include <QMainWindow>
#include <cstdint>
#include <memory>

#include "loomcan/engine/engine_core.h"
#include "loomcan/engine/port_view.h"

class QLabel;
class QProgressBar;
class QSplitter;
class QSystemTrayIcon;
class QTabWidget;
class QTimer;
class QToolButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace loomcan::engine::gui {

class TForm_Wait;

class TForm_Main_Spindle : public QMainWindow, public EngineView {
    Q_OBJECT
public:
    static constexpr int kTimer1IntervalMs = 400;
    static constexpr int kSearchCheckIntervalMs = 1000;

    explicit TForm_Main_Spindle(EngineCore& core, QWidget* parent = nullptr);
    ~TForm_Main_Spindle() override;

    // A show command from the control endpoint: 5 shows and raises, 0 hides.
    void applyShowCommand(int command);
    // Pages added from now on start with "Show Message" on both sides (spindle
    // --show-messages: watching traffic from the start).
    void setShowMessagesAtStart(bool on) { m_showMessagesAtStart = on; }

    // Adds a worker's page at the end of the page control, with `caption` as its tab text,
    // and returns the view to give the worker in BuildPortPanel.
    std::shared_ptr<PortView> addPortPage(TWorkerBase& worker, const QString& caption);
    // Removes every page after the first. Workers that drew on them keep running and draw
    // nothing from then on; stopping them is the caller's business.
    void removeWorkerPages() override;

    // What the engine shows (EngineView).
    std::shared_ptr<PortView> addWorkerPage(TWorkerBase& worker, const std::string& caption) override;
    void clearMapping() override;
    void showMapping(const MappingPlan& plan) override;
    // Starts Timer_IsSearchOK, which runs the engine's completion check every second, and
    // shows the wait window.
    void searchStarted() override;
    // The progress bars (here and on the wait window) and "Searching <n>%" while a search
    // runs; once it is done both are hidden here and the wait window goes.
    void searchProgress(int percent, bool done) override;

    // A row of the mapping list: caption "  <port>", then name, identifier and local port,
    // with the port image.
    QTreeWidgetItem* addMappingRow(const QString& caption, const QString& name, const QString& moduleId,
                                   const QString& localPort);

    // ImageList1, indexed by DeviceImage (artwork.h).
    const QList<QIcon>& imageList() const { return m_images; }
    // The tray frame Timer1 shows next (0-10).
    int trayFrame() const { return m_trayFrame; }
    // The wait window while a search runs, else null.
    TForm_Wait* waitWindow() const { return Form_Wait; }
    // The tray icon, or null where the desktop has no tray.
    QSystemTrayIcon* trayIcon() const { return m_tray; }

    // The form's controls that the search and the mapping fill.
    QTabWidget* PageControl_Main = nullptr;
    QTreeWidget* TreeView_SearchCAN = nullptr;
    QTreeWidget* ListView_LoomCAN = nullptr;
    QProgressBar* ProgressBar_Status = nullptr;
    QLabel* Label_Percent = nullptr;
    QTimer* Timer_IsSearchOK = nullptr;
    QTimer* Timer1 = nullptr;
    TForm_Wait* Form_Wait = nullptr;

public slots:
    // Starts a device search ("Search Again" calls it after removing the worker pages): the
    // engine stops the workers of the current mapping and searches afresh.
    void StartSearch();
    // Every second while a search runs: the engine's completion check.
    void Timer_IsSearchOKTimer();
    // Every 400 ms: the tray icon shows the next frame of its animation.
    void Timer1Timer();

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void buildBanner(QWidget* parent);
    QWidget* buildSearchPage();
    void SpeedButton1Click();
    void minimiseToTray();
    void restoreFromTray();
    void freeWaitWindow();

    EngineCore& m_core;
    QList<QIcon> m_images;
    QList<QIcon> m_trayFrames;
    std::uint16_t m_trayFrame = 0;
    QSystemTrayIcon* m_tray = nullptr;
    QToolButton* m_searchAgain = nullptr;
    QSplitter* m_splitter2 = nullptr;
    bool m_showMessagesAtStart = false;
};

}  // namespace loomcan::engine::gui
