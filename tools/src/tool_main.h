#pragma once
// What the four programs share around their own work: exit codes, error lines, argument
// parsing failures, and a stop flag for SIGINT and SIGTERM.
#include <CLI/CLI.hpp>

#include <csignal>
#include <functional>
#include <string>

namespace loomcan::tools {

inline constexpr int kExitFailure = 1;  // the engine, the hub or a port refused
inline constexpr int kExitUsage = 2;    // malformed arguments

// "loomcan-send: error: <message>" on standard error; returns `exitCode`.
int reportError(const CLI::App& app, const std::string& message, int exitCode);

// Parses the arguments and runs `body`; CLI11's refusals exit 2 (help exits 0), an
// exception escaping `body` exits 1 with its text.
int runTool(CLI::App& app, int argc, char** argv, const std::function<int()>& body);

// Opens the one port a sending tool uses: a malformed bit rate is refused first (2), then
// the engine must be ready and the port mapped (1), then the port is opened with the bit
// rate or as the tools always open it. 0 when the port is open, else the exit code (the
// error line already written).
int openSendingPort(const CLI::App& app, unsigned port, const std::string& bitRateText);

// Set by SIGINT and SIGTERM once catchStopSignals() has run.
bool stopRequested();
void catchStopSignals();

}  // namespace loomcan::tools
