/*
 * Finds a helper program and starts it in the background, cut off from its starter. The variable
 * LOOMCAN_DETACH joins the two sides: the starter sets it for the child, and a child that calls
 * the detach function forks and lets its first process exit. The starter can then reap that
 * process soon while the fork's child runs on.
 */
#include "loomcan/platform/spawn.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "loomcan/platform/paths.h"
#include "loomcan/platform/sys_call.h"

extern char** environ;

namespace loomcan::platform {

namespace {

bool executable(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string directoryOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

}  // namespace

std::optional<std::string> findProgram(const char* overrideVariable, const std::string& name) {
    const std::string explicitPath = environmentOr(overrideVariable, "");
    // A set override is final: if it names nothing executable the result is nullopt, and no other
    // place is searched.
    if (!explicitPath.empty()) return executable(explicitPath) ? std::optional(explicitPath) : std::nullopt;

    Dl_info info{};
    // dladdr gives the file this function was loaded from: /opt/x/lib/liba.so leads to
    // /opt/x/lib/../bin/ plus the name. A relative file name is skipped, as it would depend on the
    // working directory.
    if (::dladdr(reinterpret_cast<void*>(&findProgram), &info) != 0 && info.dli_fname != nullptr &&
        info.dli_fname[0] == '/') {
        const std::string beside = directoryOf(info.dli_fname) + "/../bin/" + name;
        if (executable(beside)) return beside;
    }
    const std::string path = environmentOr("PATH", "/usr/local/bin:/usr/bin:/bin");
    std::size_t start = 0;
    // With "/a:/b" (size 5) the entries start at 0 and 3; the last one ends at the size, which
    // moves start to 6 and ends the loop.
    while (start <= path.size()) {
        const auto end = std::min(path.find(':', start), path.size());
        const std::string dir = path.substr(start, end - start);
        // Empty and relative entries, which would mean the working directory or a place below it,
        // are passed over.
        if (!dir.empty() && dir[0] == '/' && executable(dir + "/" + name)) return dir + "/" + name;
        start = end + 1;
    }
    return std::nullopt;
}

bool spawnDetached(const std::string& program, const std::vector<std::string>& args,
                   std::chrono::milliseconds reapLimit) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    std::vector<std::string> env;
    // An inherited marker is left out, so the child sees just the one added below.
    for (char** e = environ; e != nullptr && *e != nullptr; ++e)
        if (std::strncmp(*e, "LOOMCAN_DETACH=", 15) != 0) env.emplace_back(*e);
    env.emplace_back("LOOMCAN_DETACH=1");
    std::vector<char*> envp;
    // Pointers are taken once env is complete; a later insertion could move the strings and leave
    // them dangling.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // Blocked and ignored signals survive an exec, so the child would otherwise inherit the
    // caller's. The new session also separates it from the caller's terminal.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Keeps the child from holding the caller's other files and sockets open.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    pid_t pid = -1;
    // posix_spawn returns the error number itself and does not report through errno.
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return false;

    // Reap the first process once it has detached. ECHILD (the caller ignores SIGCHLD) is fine.
    const auto deadline = std::chrono::steady_clock::now() + reapLimit;
    for (;;) {
        const pid_t r = sysRetry([&] { return ::waitpid(pid, nullptr, WNOHANG); });
        // Zero means the process still runs; a pid or -1 ends the wait. Past the limit the spawn
        // still counts as a success.
        if (r != 0) break;
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool detachRequested() { return environmentOr("LOOMCAN_DETACH", "") == "1"; }

}  // namespace loomcan::platform

namespace loomcan::platform {

void detachFromStarter() {
    if (!detachRequested()) return;
    // Call this before starting threads, since a fork carries over the calling thread alone. If
    // the fork fails, the first process simply carries on.
    const pid_t pid = ::fork();
    // _exit skips exit handlers and stdio flushing, which belong to the process that continues.
    if (pid > 0) ::_exit(0);
    ::unsetenv("LOOMCAN_DETACH");
}

}  // namespace loomcan::platform
