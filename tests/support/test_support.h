#pragma once
// Helpers for tests that span processes: run a function in a forked child, start a
// program, wait with a limit instead of hoping.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace loomcan::testing {

// Runs `body` in a forked child and returns its exit status (the body's return value),
// or -1 when it did not finish within `limit` (the child is then killed).
int runInChild(const std::function<int()>& body, std::chrono::milliseconds limit = std::chrono::seconds(30));

// Forks a child that runs `body` and stays alive; returns its pid.
pid_t startChild(const std::function<void()>& body);

// Waits for a child; its exit status, or -1 after `limit` (then it is killed).
int waitChild(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(30));

// How startProgram starts a program.
struct ProgramStart {
    std::map<std::string, std::string> env;  // extra environment entries
    std::string outputPath, errorPath;       // standard output and error (made afresh); empty: the test's own
    bool inputFromNull = false;              // standard input from /dev/null instead of the test's
    bool endWithTest = false;                // SIGTERM to the program should the test process die first
};

// Starts a program in the background; its pid (reap it with waitChild).
pid_t startProgram(const std::string& path, const std::vector<std::string>& args, const ProgramStart& how = {});

// Runs a program with extra environment entries; returns its exit status. Its standard
// output goes to `output` when given.
int runProgram(const std::string& path, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env = {}, std::string* output = nullptr,
               std::chrono::milliseconds limit = std::chrono::seconds(30));

// Polls `condition` until it holds or `limit` passes.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(10));

// This test's scratch directory (made by the sandbox), or a fresh one.
std::string scratchDirectory();

// Directory of the running test program (the build's bin directory).
std::string programDirectory();

std::string readFile(const std::string& path);

}  // namespace loomcan::testing
