#pragma once
// Starting a program detached from the caller: own session, empty signal mask, /dev/null on
// the standard streams, no other descriptor inherited. The program is told to detach by
// LOOMCAN_DETACH=1: it forks once its control endpoint is bound and the first process
// exits; the caller reaps that first process, so no zombie is left behind.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace loomcan::platform {

// Finds a program: the path in environment variable `overrideVariable` when set, else
// "<directory of the library holding this code>/../bin/<name>", else the PATH.
std::optional<std::string> findProgram(const char* overrideVariable, const std::string& name);

// Starts `program` with `args` (argv[1]...) and waits at most `reapLimit` for its first
// process to exit. False when the program could not be started.
bool spawnDetached(const std::string& program, const std::vector<std::string>& args,
                   std::chrono::milliseconds reapLimit = std::chrono::seconds(10));

// The program side: true when the starter asked this process to detach.
bool detachRequested();

}  // namespace loomcan::platform

namespace loomcan::platform {

// The program side: when detachRequested(), forks; the first process exits at once and
// the child goes on (with LOOMCAN_DETACH removed from its environment). Call it while
// the process has a single thread, right after the control endpoint is bound.
void detachFromStarter();

}  // namespace loomcan::platform
