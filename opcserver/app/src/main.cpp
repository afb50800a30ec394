// vestrel-rudido: the OPC DA server program. With its window (the default) it shows the tag
// configuration and serves OPC clients over D-Bus from a thread of its own; --headless
// serves them with the configuration loaded from FILE.tdb and no window at all.
#include <QApplication>
#include <QMessageBox>
#include <QSettings>
#include <QSocketNotifier>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "loomcan/opc/binding/loomcan_binding.h"
#include "loomcan/opc/dbus/dbus_server.h"
#include "loomcan/opc/dbus/registration.h"
#include "loomcan/opc/document/doc.h"
#include "loomcan/opc/objects/server_globals.h"
#include "loomcan/opc/ui/com_thread.h"
#include "loomcan/opc/ui/dialogs.h"
#include "loomcan/opc/ui/engine_calls.h"
#include "loomcan/opc/ui/server_program.h"
#include "loomcan/opc/ui/tray.h"
#include "loomcan/opc/ui/window_instance.h"

namespace {

using namespace loomcan::opc;

// Set only by runHeadless, while its server is alive; the window path leaves it null, so there a
// signal acts through the pipe alone.
loomcan::opc::dbus::DbusServer* g_server = nullptr;
// Filled only by runWindow; element 0 is the read end, element 1 the write end. The -1 values tell
// the handler that no pipe exists, which is how it stays in headless mode.
int g_signalPipe[2] = {-1, -1};

// Runs in signal context, where locks, allocation and Qt calls are not allowed. It therefore only
// passes the request on: directly to the server in headless mode, or as one byte that wakes the Qt
// event loop in window mode.
void onSignal(int) {
    if (g_server) g_server->requestStop();
    if (g_signalPipe[1] >= 0) {
        const char c = 1;
        // The result is deliberately dropped: if the non-blocking pipe is full, unread bytes are
        // already waiting to wake the reader.
        [[maybe_unused]] const auto n = ::write(g_signalPipe[1], &c, 1);
    }
}

// Call it only once the handler's target is in place, g_server or the pipe; a signal caught
// earlier would be swallowed without stopping anything.
void catchSignals() {
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    // Writing to a connection whose peer has gone then fails with EPIPE instead of killing the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
}

int usage(FILE* to) {
    std::fputs("usage: vestrel-rudido [--system] [-Embedding | -Automation] [FILE.tdb]\n"
               "       vestrel-rudido --headless [--system] [-Embedding] [FILE.tdb]\n"
               "       vestrel-rudido -RegServer | -UnregServer\n"
               "       vestrel-rudido --version\n"
               "\n"
               "Environment:\n"
               "  LOOMCAN_HUB     the hub instance whose ports it serves (default \"loomcan\")\n"
               "  LOOMCAN_ENGINE  the engine program it starts (default: spindle beside the library)\n"
               "  XDG_DATA_HOME, XDG_DATA_DIRS  where -RegServer writes and clients find the registration\n"
               "  VESTREL_TRACE   1: trace lines on standard error\n",
               to);
    // The exit status for a bad command line; the --help path ignores it and exits with 0.
    return 2;
}

std::string programPath(const char* argv0) {
    char buf[4096];
    // readlink adds no terminating zero, so the string is built from the returned length. If the
    // link can't be read, argv[0] stands in, which may be a relative name.
    const auto n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string(argv0);
}

// Skips any run of leading dashes or slashes and ignores case, so "-Embedding", "/embedding" and
// "--EMBEDDING" all match.
bool sameSwitch(const char* arg, const char* name) {
    while (*arg == '-' || *arg == '/') ++arg;
    return strcasecmp(arg, name) == 0;
}

struct Arguments {
    bool headless = false, systemBus = false, embedding = false, help = false, bad = false;
    std::string file;
};

Arguments parse(const std::vector<std::string>& args) {
    Arguments a;
    for (const std::string& arg : args) {
        if (arg == "--headless") {
            a.headless = true;
        } else if (arg == "--system") {
            // Matched exactly, unlike the Embedding and Automation switches: "--System" would fall
            // through to the branch that sets bad.
            a.systemBus = true;
        } else if (sameSwitch(arg.c_str(), "Embedding") || sameSwitch(arg.c_str(), "Automation")) {
            a.embedding = true;
        } else if (arg == "--help") {
            a.help = true;
        } else if (!arg.empty() && arg[0] == '-') {
            // Only a leading dash marks an unknown switch. A leading slash doesn't, since absolute
            // paths such as /etc/a.tdb must reach the file branch.
            a.bad = true;
        } else {
            // With several file names the last one wins.
            a.file = arg;
        }
    }
    return a;
}

// Qt's platforms need a display; without one the window cannot be made (QApplication would
// abort), so the program serves without it.
bool displayAvailable() {
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        // An empty variable counts as unset. QT_QPA_PLATFORM alone is enough, because it can name
        // a platform such as offscreen that needs no display.
        if (value != nullptr && *value != '\0') return true;
    }
    return false;
}

// What one client may use: the settings' "Limits" group; a key missing, not a number or 0
// keeps its default.
dbus::ClientLimits clientLimits() {
    QSettings settings("ORVANE", ui::kAppTitle);
    dbus::ClientLimits limits;
    // Writes through the reference only after a successful conversion: "500" replaces the default,
    // while "abc" leaves ok false and the value untouched.
    const auto read = [&settings](const char* key, std::size_t& value) {
        bool ok = false;
        const qulonglong v = settings.value(QStringLiteral("Limits/") + QLatin1String(key)).toULongLong(&ok);
        if (ok && v > 0) value = static_cast<std::size_t>(v);
    };
    read("GroupsPerClient", limits.groupsPerClient);
    read("ItemsPerGroup", limits.itemsPerGroup);
    read("AdviseSlotsPerClient", limits.adviseSlotsPerClient);
    read("ClipboardFormatsPerClient", limits.clipboardFormatsPerClient);
    return limits;
}

// Connecting to the bus can throw sdbus::Error, which is left to the caller; runHeadless turns it
// into an exit status of 1.
std::unique_ptr<dbus::DbusServer> makeServer(bool systemBus) {
    auto connection = systemBus ? sdbus::createSystemBusConnection() : sdbus::createSessionBusConnection();
    return std::make_unique<dbus::DbusServer>(std::move(connection), systemBus, clientLimits());
}

// Without a file on the command line the server serves the configuration it had open last:
// the recent-file list's first entry, when that file still exists.
std::string lastConfiguration() {
    ui::RecentFiles recent;
    recent.load();
    // Must come before front(), which is undefined on an empty list.
    if (recent.files().isEmpty()) return {};
    const std::string path = recent.files().front().toStdString();
    // F_OK tests existence, not permission. A file that exists but can't be read is still
    // returned, and opening it then fails in runHeadless.
    return ::access(path.c_str(), F_OK) == 0 ? path : std::string();
}

int runHeadless(const Arguments& a) {
    SetServerStartTime(loomcan::com::CoFileTimeNow());
    (void)AvailableLocaleList();
    document::CDoc doc;
    const std::string file = a.file.empty() ? lastConfiguration() : a.file;
    // With neither an argument nor a usable recent file, the server runs on an empty document and
    // opens no ports here.
    if (!file.empty()) {
        const auto outcome = doc.OnOpenDocument(file);
        if (!outcome.done) {
            std::fprintf(stderr, "vestrel-rudido: %s: %s\n", file.c_str(), outcome.message.c_str());
            return 1;
        }
        binding::OpenLoomCANPorts(doc.root);
    }
    try {
        auto server = makeServer(a.systemBus);
        // Set before the handlers are installed, so that the first caught signal already finds a
        // server to stop.
        g_server = server.get();
        catchSignals();
        server->run(a.embedding);
        server->shutdown();
        // Cleared while the server still exists; the unique_ptr destroys it at the end of this
        // block, and a late signal must not reach it afterwards.
        g_server = nullptr;
    } catch (const sdbus::Error& error) {
        g_server = nullptr;
        std::fprintf(stderr, "vestrel-rudido: D-Bus: %s\n", error.getMessage().c_str());
        return 1;
    }
    return 0;
}

int runWindow(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setOrganizationName("ORVANE");
    QApplication::setApplicationName(ui::kAppTitle);
    // Qt would otherwise end the program when the last visible window closes, even a dialog shown
    // while the main window is hidden. Quitting is left to the connections made below.
    QApplication::setQuitOnLastWindowClosed(false);
    std::vector<std::string> rest;
    // Parses again from Qt's list, from which QApplication has removed its own options. In the raw
    // argv "-platform xcb" would set bad and make "xcb" the file.
    for (const QString& arg : app.arguments().mid(1)) rest.push_back(arg.toStdString());
    const Arguments a = parse(rest);
    if (a.bad) return usage(stderr);

    // One window per user: a second start brings the first one forward and ends, before it
    // touches the bus, the document or the engine.
    ui::WindowInstance instance;
    if (instance.claim() == ui::WindowInstance::Claim::Raised) {
        std::fputs("vestrel-rudido: the server's window is already open; it was brought forward\n", stderr);
        return 0;
    }
    if (instance.claim() == ui::WindowInstance::Claim::Refused) {
        std::fprintf(stderr, "vestrel-rudido: %s\n", instance.reason().c_str());
        QMessageBox::warning(nullptr, ui::kAppTitle, QString::fromStdString(instance.reason()));
        return 1;
    }

    // Declared before the ServerProgram that refers to it, so it is destroyed after it.
    ui::ComThread com([systemBus = a.systemBus] { return makeServer(systemBus); });
    // The hooks are needed to construct the program they call, so they capture this pointer by
    // reference. It stays null until the constructor has returned, and no hook may run before
    // then.
    ui::ServerProgram* program = nullptr;
    ui::WindowHooks hooks;
    hooks.newDevice = [&program](tagdb::OLoomCANDevice& device) {
        return ui::RunDeviceDialog(device, program->doc(), ui::DeviceDialogMode::New, ui::QueryPorts(), program->window());
    };
    hooks.editDevice = [&program](tagdb::OLoomCANDevice& device) {
        return ui::RunDeviceDialog(device, program->doc(), ui::DeviceDialogMode::Edit, ui::QueryPorts(), program->window());
    };
    hooks.tagSheet = [&program](tagdb::OLoomCANTag& tag, const QString& title, const std::function<void()>& applied) {
        return ui::RunTagSheet(tag, program->doc(), title, program->window(), applied);
    };
    hooks.groupDialog = [&program](tagdb::OTagGroup& group) { return ui::RunGroupDialog(group, program->window()); };
    hooks.copyingTag = [&program](document::CopyingTag& dialog) {
        return ui::RunCopyingTagDialog(dialog, program->window());
    };

    ui::ProgramOptions options;
    options.file = a.file;
    options.comStart = a.embedding;
    ui::ServerProgram server(options, std::move(hooks), ui::ClientEngineCalls(), com);
    program = &server;

    // SIGTERM and SIGINT end the program as the exit command would after a Yes: clients are
    // told, then the window goes.
    if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
    QSocketNotifier notifier(g_signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, [&] {
        char buf[16];
        // Empties the pipe, since the notifier fires again as long as bytes remain. The read end
        // is non-blocking, so the loop ends with -1 once nothing is left.
        while (::read(g_signalPipe[0], buf, sizeof buf) > 0) {
        }
        com.stop();
        QCoreApplication::quit();
    });
    catchSignals();

    if (!server.start()) return 1;
    instance.serve([&server] { server.window()->tray().showWindow(); });
    // Queued, so quit runs from the event loop after the window has finished the code that emitted
    // the signal.
    QObject::connect(server.window(), &ui::CMainFrame::closed, &app, &QCoreApplication::quit, Qt::QueuedConnection);
    return app.exec();
}

}  // namespace

int main(int argc, char** argv) {
    // Recognised only as the sole argument; in any other combination parse marks it bad. The
    // comparison gives exit status 0 when printing worked and 1 when it failed.
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) return std::printf("vestrel-rudido %s\n", LOOMCAN_VERSION) < 0;
    // Registration comes first and ends the program, window or not.
    const auto reg = dbus::registrationSwitch(std::vector<std::string>(argv + 1, argv + argc));
    if (reg != dbus::RegistrationSwitch::None) {
        std::string error;
        const bool done = reg == dbus::RegistrationSwitch::Register ? dbus::registerServer(programPath(argv[0]), error)
                                                                     : dbus::unregisterServer(error);
        if (!done) std::fprintf(stderr, "vestrel-rudido: %s\n", error.c_str());
        return done ? 0 : 1;
    }
    // Only help and headless are decided from this raw parse. A bad flag is not reported yet when
    // a window will open, because the switch may be one of Qt's own.
    const Arguments a = parse(std::vector<std::string>(argv + 1, argv + argc));
    if (a.help) {
        usage(stdout);
        return 0;
    }
    if (a.headless) {
        if (a.bad) return usage(stderr);
        return runHeadless(a);
    }
    if (!displayAvailable()) {
        if (a.bad) return usage(stderr);
        std::fputs("vestrel-rudido: no display; serving without the window\n", stderr);
        return runHeadless(a);
    }
    return runWindow(argc, argv);
}
