#pragma once
// A dbus-daemon of the test's own, started here and ended by its pid.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace loomcan::opc::client {

// Starts a dbus-daemon of this test with `args`; its address (empty on failure), `pid` set.
inline std::string startBus(const std::vector<std::string>& args, pid_t& pid) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 3);
        std::vector<std::string> all = {"dbus-daemon", "--nofork", "--nosyslog", "--print-address=3"};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execvp("dbus-daemon", argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    char buf[512] = {};
    std::size_t got = 0;
    while (got < sizeof buf - 1) {
        const auto n = ::read(fds[0], buf + got, sizeof buf - 1 - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
        if (std::memchr(buf, '\n', got)) break;
    }
    ::close(fds[0]);
    std::string address(buf, got);
    while (!address.empty() && address.back() == '\n') address.pop_back();
    return address;
}

// Ends the bus started by startBus.
inline void stopBus(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
}

// A session bus of the test's own, made this process's session bus, with the user's data
// directory (activation files, registration data) below `dir`. Empty on failure.
inline std::string startSessionBusIn(const std::string& dir, pid_t& pid) {
    ::setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
    const std::string address = startBus({"--session"}, pid);
    if (!address.empty()) ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    return address;
}

// A process's threads and resident memory (kB), from /proc.
inline std::pair<long, long> threadsAndRss(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    long threads = -1, rss = -1;
    while (std::getline(in, line)) {
        if (line.rfind("Threads:", 0) == 0) threads = std::stol(line.substr(8));
        if (line.rfind("VmRSS:", 0) == 0) rss = std::stol(line.substr(6));
    }
    return {threads, rss};
}

}  // namespace loomcan::opc::client
