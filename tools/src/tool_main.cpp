/*
 * Carries what the command line programs share: error lines, argument parsing with fixed exit
 * codes, opening a port for sending, and a stop flag. runTool() frames a program's run: it screens
 * the raw arguments, lets CLI11 parse them, calls the program's body and turns the outcome into an
 * exit code. The one shared state is the stop flag, which the signal handler sets and waiting
 * loops poll.
 */
#include "tool_main.h"

#include <cstdio>
#include <exception>

#include "loomcan/tools/engine_link.h"
#include "loomcan/tools/port_info.h"

namespace loomcan::tools {

namespace {
// A signal handler may write an object of this type. Nothing sets it back to 0, so a stop request
// stays in force.
volatile std::sig_atomic_t g_stop = 0;
void onStopSignal(int) { g_stop = 1; }
}  // namespace

int reportError(const CLI::App& app, const std::string& message, int exitCode) {
    std::fprintf(stderr, "%s: error: %s\n", app.get_name().c_str(), message.c_str());
    return exitCode;
}

int openSendingPort(const CLI::App& app, unsigned port, const std::string& bitRateText) {
    OpenRequest open;
    // Empty text leaves the request as constructed, so no bit rate is imposed on the port.
    if (!bitRateText.empty()) {
        auto code = parseBitRate(bitRateText);
        if (!code) return reportError(app, code.error().text(), kExitUsage);
        open.baudRateCode = *code;
    }
    auto engine = requireEngineReady();
    if (!engine) return reportError(app, engine.error().text(), kExitFailure);
    if (auto s = requirePortMapped(*engine, port); !s) return reportError(app, s.error().text(), kExitFailure);
    if (auto s = openPort(port, open); !s) return reportError(app, s.error().text(), kExitFailure);
    return 0;
}

void addVersionFlag(CLI::App& app) {
    app.set_version_flag("--version", app.get_name() + " " LOOMCAN_TOOLS_VERSION, "Print the version and exit");
}

void describeTool(CLI::App& app, const std::string& exitStatusLines, const std::string& moreFooter) {
    addVersionFlag(app);
    std::string footer = moreFooter.empty() ? std::string() : moreFooter + "\n\n";
    footer += "Exit status:\n" + exitStatusLines + "\n";
    app.footer(footer);
}

int runTool(CLI::App& app, int argc, char** argv, const std::function<int()>& body,
            std::initializer_list<RetiredLetter> retired) {
    // Runs before CLI11, which would report a retired letter as a mere unknown option, without the
    // hint. What follows "--" is positional and is not screened.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") break;
        // "-b" and "-b500k" alike.
        if (arg.size() < 2 || arg[0] != '-' || arg[1] == '-') continue;
        for (const auto& r : retired)
            if (arg[1] == r.letter)
                return reportError(app, std::string("option -") + r.letter + " is refused: " + r.hint, kExitUsage);
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11 throws for --help and --version as well. exit() prints the text that belongs to
        // the exception and returns 0 for those two; its other codes are folded into 2.
        const int code = app.exit(e);
        return code == 0 ? 0 : kExitUsage;
    }
    try {
        return body();
    } catch (const std::exception& e) {
        return reportError(app, e.what(), kExitFailure);
    }
}

bool stopRequested() { return g_stop != 0; }

void catchStopSignals() {
    std::signal(SIGINT, onStopSignal);
    std::signal(SIGTERM, onStopSignal);
}

}  // namespace loomcan::tools
