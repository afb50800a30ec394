/*
 * Runs the program around its main window and keeps the list of recently opened files in the
 * settings. start() loads that list, gives the document its helpers, chooses a file, builds the
 * window and fills the document, and only then starts COM. The recent list is shared:
 * ServerProgram loads and saves it, while the window works on it through a pointer.
 */
#include "loomcan/opc/ui/server_program.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QSettings>
#include <QUrl>

#include "loomcan/opc/com/time.h"
#include "loomcan/opc/objects/server_globals.h"
#include "loomcan/opc/ui/com_thread.h"
#include "loomcan/opc/ui/engine_calls.h"

namespace loomcan::opc::ui {
namespace {

constexpr const char* kRecentSection = "Recent File List";

}  // namespace

// ---- Recent files -------------------------------------------------------------------------------

RecentFiles::RecentFiles() = default;

// Empty or missing entries are skipped, so if only File1 and File3 are stored they load as
// positions 0 and 1, and the next save() closes the gap.
void RecentFiles::load() {
    QSettings settings("ORVANE", kAppTitle);
    settings.beginGroup(kRecentSection);
    m_files.clear();
    for (int i = 1; i <= kSize; ++i) {
        const QString path = settings.value(QString("File%1").arg(i)).toString();
        if (!path.isEmpty()) m_files.push_back(path);
    }
}

void RecentFiles::save() const {
    QSettings settings("ORVANE", kAppTitle);
    settings.beginGroup(kRecentSection);
    for (int i = 1; i <= kSize; ++i) {
        const QString key = QString("File%1").arg(i);
        if (i <= m_files.size()) {
            settings.setValue(key, m_files[i - 1]);
        } else {
            // Keys past the end are removed, or a shortened list would bring its old entries back
            // at the next load.
            settings.remove(key);
        }
    }
}

void RecentFiles::add(const QString& path) {
    const QString full = QFileInfo(path).absoluteFilePath();
    // The absolute path is what identifies an entry. Taking it out before the push moves a
    // reopened file to the front instead of listing it twice.
    m_files.removeAll(full);
    m_files.push_front(full);
    while (m_files.size() > kSize) m_files.pop_back();
    save();
}

void RecentFiles::remove(const QString& path) {
    m_files.removeAll(QFileInfo(path).absoluteFilePath());
    save();
}

// ---- The program ---------------------------------------------------------------------------------

ServerProgram::ServerProgram(ProgramOptions options, WindowHooks hooks, EngineCalls& engine, ComService& com)
    : m_options(std::move(options)), m_hooks(std::move(hooks)), m_engine(engine), m_com(com) {}

ServerProgram::~ServerProgram() {
    // The window goes first because it holds pointers to m_com and m_recent.
    m_window.reset();
    if (m_com.running()) m_com.stop();
    m_recent.save();
}

bool ServerProgram::start() {
    SetServerStartTime(com::CoFileTimeNow());
    (void)AvailableLocaleList();
    m_recent.load();
    m_doc.openWithDesktop = OpenWithDesktop;
    m_doc.help.manualPath = InstalledManualPath();

    QString file = QString::fromStdString(m_options.file);
    const bool named = !file.isEmpty();
    // A file named in the options wins; otherwise the newest recent file is taken, but only if it
    // still exists on disk.
    if (!named && !m_recent.files().isEmpty() && QFileInfo::exists(m_recent.files().front())) file = m_recent.files().front();

    WindowOptions window;
    window.engine = &m_engine;
    window.engineWait = m_options.engineWait;
    window.comStart = m_options.comStart;
    window.splash = !m_options.comStart;
    window.com = &m_com;
    window.recentFiles = &m_recent;
    m_window = std::make_unique<CMainFrame>(m_doc, m_hooks, window);

    bool opened = false;
    if (!file.isEmpty()) {
        opened = m_window->openFile(file);
        // Only a named file that fails to open ends the start. A recent file that fails falls
        // through to a new document.
        if (!opened && named) return false;
    }
    if (!opened) {
        m_doc.OnNewDocument();
        m_doc.UpdateAllViews(document::kHintRebuild);
        m_window->updateTitle();
    }
    m_com.start();
    m_window->showMaximized();
    return true;
}

std::string InstalledManualPath() { return LOOMCAN_MANUAL_PATH; }

bool OpenWithDesktop(const std::string& target) {
    const QString text = QString::fromStdString(target);
    // A mailto address has no "://", so it needs its own test. Anything else, such as
    // C:/docs/a.pdf, is treated as a local path.
    const bool address = text.startsWith("mailto:") || text.contains("://");
    return QDesktopServices::openUrl(address ? QUrl(text) : QUrl::fromLocalFile(text));
}

}  // namespace loomcan::opc::ui
