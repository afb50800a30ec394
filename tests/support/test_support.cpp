/*
 * Forks children, turns them into programs and reaps them by polling, so that a hung child costs a
 * test its time limit and not the whole run. Programs go through startProgram, and both runProgram
 * and the Program class end in waitChild, which gives every outcome as one int. A pid may be
 * reaped only once, so Program drops its pid as soon as the status is in and answers from the
 * stored status afterwards.
 */
#include "test_support.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace loomcan::testing {

pid_t startChild(const std::function<void()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        body();
        ::_exit(0);
    }
    return pid;
}

int waitChild(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        // An exit code comes back as it is and a death by signal as 128 plus its number, so
        // SIGKILL (9) gives 137.
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // Kept apart from the -1 of a timeout: with no such child (ECHILD, 10) the result is
        // -1010.
        if (r < 0 && errno != EINTR) return -1000 - errno;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
}

int runInChild(const std::function<int()>& body, std::chrono::milliseconds limit) {
    const pid_t pid = ::fork();
    // Only the low 8 bits of the body's value reach the parent: 256 would read as 0.
    if (pid == 0) ::_exit(body());
    return waitChild(pid, limit);
}

pid_t startProgram(const std::string& path, const std::vector<std::string>& args, const ProgramStart& how) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    // The setting survives execv. Linux ties it to the thread that forked, so that thread must
    // outlive the program.
    if (how.endWithTest) ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    for (const auto& [k, v] : how.env) ::setenv(k.c_str(), v.c_str(), 1);
    const auto redirect = [](const std::string& file, int target) {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || ::dup2(fd, target) < 0) ::_exit(126);
    };
    if (how.inputFromNull) {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::dup2(fd, 0) < 0) ::_exit(126);
    }
    if (!how.outputPath.empty()) redirect(how.outputPath, 1);
    // Descriptor 1 must already be redirected here, because descriptor 2 becomes a copy of it.
    if (how.errorPath == how.outputPath && !how.errorPath.empty()) {
        if (::dup2(1, 2) < 0) ::_exit(126);  // one file, one offset for both
    } else if (!how.errorPath.empty()) {
        redirect(how.errorPath, 2);
    }
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(path.c_str(), argv.data());
    ::_exit(127);
}

int runProgram(const std::string& path, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env, std::string* output, std::chrono::milliseconds limit) {
    static int counter = 0;
    ProgramStart how;
    how.env = env;
    if (output != nullptr)
        how.outputPath = scratchDirectory() + "/program-output-" + std::to_string(::getpid()) + "-" +
                         std::to_string(counter++);
    // Output goes to a file because nobody reads while waitChild polls; a full pipe would block
    // the program until the limit.
    const int status = waitChild(startProgram(path, args, how), limit);
    if (output != nullptr) {
        *output = readFile(how.outputPath);
        ::unlink(how.outputPath.c_str());
    }
    return status;
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the clock, so even a zero limit tries it once.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::string scratchDirectory() {
    // Without the variable each call makes another directory, so callers must keep the path they
    // got.
    if (const char* s = std::getenv("LOOMCAN_TEST_SCRATCH")) return s;
    char templ[] = "/tmp/loomcan-test.XXXXXX";
    const char* made = ::mkdtemp(templ);
    return made != nullptr ? made : "/tmp";
}

std::string programDirectory() {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    // readlink adds no terminating zero, so the length must come from n.
    std::string path(buf, static_cast<std::size_t>(n));
    return path.substr(0, path.rfind('/'));
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

Program::Program(const std::string& path, const std::vector<std::string>& args, const std::string& log,
                 const std::map<std::string, std::string>& env, const std::string& errorLog) {
    ProgramStart how;
    how.env = env;
    how.outputPath = log;
    how.errorPath = errorLog.empty() ? log : errorLog;
    how.inputFromNull = true;
    how.endWithTest = true;
    m_pid = startProgram(path, args, how);
}

bool Program::running() {
    if (m_pid <= 0) return false;
    int status = 0;
    if (::waitpid(m_pid, &status, WNOHANG) == 0) return true;
    m_pid = -1;
    m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
}

int Program::wait(std::chrono::milliseconds limit) {
    if (m_pid > 0) {
        m_status = waitChild(m_pid, limit);
        m_pid = -1;
    }
    return m_status;
}

int Program::stop(std::chrono::milliseconds grace) {
    // The guard matters: kill with pid -1 would signal every process the test may signal.
    if (m_pid > 0) ::kill(m_pid, SIGTERM);
    return wait(grace);
}

}  // namespace loomcan::testing
