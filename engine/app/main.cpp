// spindle: the LoomCAN engine. Finds the hardware, runs one worker per CAN port, and shows
// it all in its window; --headless runs the same engine without a window, --minimized
// starts in the tray. One engine per hub: a second one is refused (started for its window,
// it asks the running engine to show its window).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "loomcan/engine/engine_core.h"
#include "loomcan/engine/gui/main_window.h"
#include "loomcan/platform/control_endpoint.h"
#include "loomcan/platform/paths.h"
#include "loomcan/platform/spawn.h"

namespace {

using namespace loomcan;

int g_signalPipe[2] = {-1, -1};

void onSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_signalPipe[1], &byte, 1);
}

struct Options {
    bool headless = false;
    bool minimized = false;
    bool showMessages = false;
};

void usage() {
    std::printf("usage: spindle [--headless] [--minimized] [--show-messages]\n"
                "  --headless       run the engine without a window\n"
                "  --minimized      start with the window minimised (in the tray where one exists)\n"
                "  --show-messages  every port's page starts with \"Show Message\" on both sides\n"
                "  --version        print the version and exit\n"
                "\n"
                "Environment:\n"
                "  LOOMCAN_HUB               the hub instance (default \"loomcan\")\n"
                "  LOOMCAN_DRIVER_DIR        where driver and trace libraries are loaded from\n"
                "  LOOMCAN_COM_DIR           COM port n is <dir>/COM<n> (default /dev/loomcan)\n"
                "  LOOMCAN_DATA_DIR          where SearchedDevice.ini is kept (default ~/.config/loomcan)\n"
                "  LOOMCAN_STATE_DIR         where the logs go (default ~/.local/state/loomcan)\n"
                "  LOOMCAN_GANNET_BROADCAST  where the Ethernet converter search goes (address[:port])\n"
                "  LOOMCAN_WORKER_POLLING    1: idle workers sleep 1 ms instead of waiting on their doorbell\n"
                "  LOOMCAN_TRACE_FILE, LOOMCAN_TRACE_IDS  the trace libraries' output and message ids\n");
}

bool displayAvailable() {
    for (const char* var : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
        if (const char* v = std::getenv(var); v != nullptr && *v != '\0') return true;
    return false;
}

// Serves the control endpoint and the termination signals on the event loop.
void watchControl(platform::ControlEndpoint& endpoint, QObject* owner, const std::function<void()>& close,
                  const std::function<void(int)>& show) {
    auto* control = new QSocketNotifier(endpoint.fd(), QSocketNotifier::Read, owner);
    QObject::connect(control, &QSocketNotifier::activated, owner, [&endpoint, close, show] {
        while (auto request = endpoint.takeRequest()) {
            if (*request == "close") close();
            else if (request->rfind("show ", 0) == 0) show(std::atoi(request->c_str() + 5));
        }
    });
    auto* signalNotifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, owner);
    QObject::connect(signalNotifier, &QSocketNotifier::activated, owner, [close] {
        char buf[16];
        while (::read(g_signalPipe[0], buf, sizeof buf) > 0) {
        }
        close();
    });
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--headless") options.headless = true;
        else if (arg == "--minimized") options.minimized = true;
        else if (arg == "--show-messages") options.showMessages = true;
        else if (arg == "--version") {
            std::printf("spindle %s\n", LOOMCAN_VERSION);
            return 0;
        } else if (arg == "--help" || arg == "-h") {
            usage();
            return 0;
        } else {
            std::fprintf(stderr, "spindle: unknown option %s\n", arg.c_str());
            usage();
            return 2;
        }
    }
    const std::string hub = platform::environmentOr("LOOMCAN_HUB", "loomcan");
    auto dir = platform::runtimeDirectory();
    if (!dir) {
        std::fprintf(stderr, "spindle: %s\n", dir.error().text().c_str());
        return 1;
    }
    auto endpoint = platform::ControlEndpoint::listen(*dir, "TForm_Main_Spindle");
    if (!endpoint) {
        if (endpoint.error().code != EBUSY) {
            std::fprintf(stderr, "spindle: %s\n", endpoint.error().text().c_str());
            return 1;
        }
        // A second engine is refused. Started for its window, it brings the running
        // engine's window forward instead (out of the tray, or shown after a hide).
        auto path = platform::endpointPath(*dir, "TForm_Main_Spindle");
        if (!options.headless && !options.minimized && path && platform::sendEndpointRequest(*path, "show 5")) {
            std::fprintf(stderr, "spindle: an engine is already running on hub \"%s\"; its window was asked to show\n",
                         hub.c_str());
            return 0;
        }
        std::fprintf(stderr, "spindle: an engine is already running on hub \"%s\"\n", hub.c_str());
        return 1;
    }
    // Before any thread exists: the first process returns to whoever started us.
    platform::detachFromStarter();

    if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);

    if (!options.headless && !displayAvailable()) {
        std::fprintf(stderr, "spindle: no display; running headless\n");
        options.headless = true;
    }

    engine::EngineCore core;
    if (options.headless) {
        QCoreApplication app(argc, argv);
        app.setApplicationName("Spindle");
        core.context().mainThread.setWake(
            [&app, &core] { QMetaObject::invokeMethod(&app, [&core] { core.context().mainThread.drain(); }, Qt::QueuedConnection); });
        core.create();
        core.start();
        // The search completion check, every second while a search runs.
        QTimer searchCheck;
        QObject::connect(&searchCheck, &QTimer::timeout, &app, [&core] {
            if (core.searching()) core.checkSearch();
        });
        searchCheck.start(1000);
        watchControl(*endpoint, &app, [&app] { app.quit(); }, [](int) {});
        app.exec();
        core.context().mainThread.setWake(nullptr);
        core.close();
        return 0;
    }

    QApplication app(argc, argv);
    app.setApplicationName("Spindle");
    core.context().mainThread.setWake(
        [&app, &core] { QMetaObject::invokeMethod(&app, [&core] { core.context().mainThread.drain(); }, Qt::QueuedConnection); });
    core.create();
    engine::gui::TForm_Main_Spindle window(core);
    window.setShowMessagesAtStart(options.showMessages);
    core.setView(&window);
    core.start();
    // Closing a hidden window (in the tray, or hidden by a show command) ends no event loop
    // by itself, so the close request quits explicitly.
    watchControl(
        *endpoint, &window,
        [&window, &app] {
            window.close();
            app.quit();
        },
        [&window](int cmd) { window.applyShowCommand(cmd); });
    if (options.minimized)
        window.showMinimized();
    else
        window.show();
    const int rc = app.exec();
    core.context().mainThread.setWake(nullptr);
    if (!core.closed()) core.close();
    core.setView(nullptr);
    return rc;
}
