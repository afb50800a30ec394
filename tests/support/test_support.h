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

// A program the test started (standard input from /dev/null, ended should the test process
// die first); stopped (SIGTERM, then SIGKILL after a grace time) and reaped by its pid when
// the object goes, unless it was waited for before.
class Program {
public:
    // Standard output to `log`, standard error to `errorLog` (empty: to `log` too).
    Program(const std::string& path, const std::vector<std::string>& args, const std::string& log,
            const std::map<std::string, std::string>& env = {}, const std::string& errorLog = {});
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;
    ~Program() { stop(); }

    bool started() const { return m_pid > 0; }
    bool running();
    // Waits for it to end by itself; -1 (and it is killed) when it has not within `limit`.
    int wait(std::chrono::milliseconds limit);
    // Asks it to end; killed when it has not within `grace`. Its exit status.
    int stop(std::chrono::milliseconds grace = std::chrono::seconds(10));

private:
    pid_t m_pid = -1;
    int m_status = -1;
};

// Polls `condition` until it holds or `limit` passes.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(10));

// This test's scratch directory (made by the sandbox), or a fresh one.
std::string scratchDirectory();

// Directory of the running test program (the build's bin directory).
std::string programDirectory();

std::string readFile(const std::string& path);

}  // namespace loomcan::testing
