#pragma once
// The window program's start-up and end: the process-wide data, the profile's recent-file
// list, the document (the file named on the command line, else the most recent file that
// still exists, else a new one), the main window, and the thread that serves OPC clients.
#include <QStringList>
#include <memory>
#include <string>

#include "loomcan/opc/document/doc.h"
#include "loomcan/opc/ui/main_window.h"

namespace loomcan::opc::ui {

// The recent-file list of the profile: QSettings "ORVANE" / "Vestrel.CAN DA Server", section
// "Recent File List", values "File1" (the most recent) to "File4".
class RecentFiles {
public:
    static constexpr int kSize = 4;

    RecentFiles();
    void load();
    void save() const;
    // To the front (an entry for the same file moves up); the list keeps kSize entries.
    void add(const QString& path);
    void remove(const QString& path);
    const QStringList& files() const { return m_files; }

private:
    QStringList m_files;
};

struct ProgramOptions {
    std::string file;      // named on the command line; empty for none
    bool comStart = false;  // "Embedding" or "Automation" on the command line
    std::chrono::milliseconds engineWait{1000};
};

class ServerProgram {
public:
    // `com` is started after the window exists and stopped at the end (if it still runs).
    ServerProgram(ProgramOptions options, WindowHooks hooks, EngineCalls& engine, ComService& com);
    // The end: the window goes (the engine is asked to close), the COM thread is stopped if
    // it still runs, the recent-file list is saved.
    ~ServerProgram();
    ServerProgram(const ServerProgram&) = delete;
    ServerProgram& operator=(const ServerProgram&) = delete;

    // Start-up: start time, locale list, recent files, document, main window, COM thread,
    // the window shown maximised (hidden into the tray later for a COM start). False, with
    // the message shown, when the file named on the command line cannot be opened.
    bool start();

    document::CDoc& doc() { return m_doc; }
    CMainFrame* window() const { return m_window.get(); }
    RecentFiles& recentFiles() { return m_recent; }

private:
    ProgramOptions m_options;
    WindowHooks m_hooks;
    EngineCalls& m_engine;
    ComService& m_com;
    RecentFiles m_recent;
    document::CDoc m_doc;
    std::unique_ptr<CMainFrame> m_window;
};

// Where the user's manual ("Manual", F1) is installed: HTML built from the README at
// build time.
std::string InstalledManualPath();

// Starts the desktop's handler for a file path or address (the help commands); false when
// no handler could be started.
bool OpenWithDesktop(const std::string& target);

}  // namespace loomcan::opc::ui
