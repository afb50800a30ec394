#pragma once
// What the four programs share around their own work: exit codes, error lines, argument
// parsing failures, and a stop flag for SIGINT and SIGTERM.
#include <CLI/CLI.hpp>

#include <csignal>
#include <functional>
#include <initializer_list>
#include <string>

namespace loomcan::tools {

inline constexpr int kExitFailure = 1;  // the engine, the hub or a port refused
inline constexpr int kExitUsage = 2;    // malformed arguments

// "loomcan-send: error: <message>" on standard error; returns `exitCode`.
int reportError(const CLI::App& app, const std::string& message, int exitCode);

// A short option letter that the usual CAN utilities give another meaning: refused with a
// hint, so that a habit never silently does something else.
struct RetiredLetter {
    char letter;
    const char* hint;  // "-b is candump's bridge option; the bit rate is -B"
};

// --version: "<program> <version>".
void addVersionFlag(CLI::App& app);

// The parts of --help that every program shows (help2man turns them into a manual page):
// --version, and an "Exit status:" section after the options.
void describeTool(CLI::App& app, const std::string& exitStatusLines, const std::string& moreFooter = {});

// Parses the arguments and runs `body`; CLI11's refusals exit 2 (help and version exit 0),
// a retired letter exits 2 with its hint, an exception escaping `body` exits 1 with its text.
int runTool(CLI::App& app, int argc, char** argv, const std::function<int()>& body,
            std::initializer_list<RetiredLetter> retired = {});

// Opens the one port a sending tool uses: a malformed bit rate is refused first (2), then
// the engine must be ready and the port mapped (1), then the port is opened with the bit
// rate or as the tools always open it. 0 when the port is open, else the exit code (the
// error line already written).
int openSendingPort(const CLI::App& app, unsigned port, const std::string& bitRateText);

// Set by SIGINT and SIGTERM once catchStopSignals() has run.
bool stopRequested();
void catchStopSignals();

}  // namespace loomcan::tools
