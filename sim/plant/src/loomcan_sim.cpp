// loomcan-sim: runs a plant of simulated hardware until SIGINT or SIGTERM, prints the
// environment that points the engine at it, takes control commands on a Unix socket and on
// standard input, and removes every pty, link, socket and file it made when it stops.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "loomcan/platform/paths.h"
#include "loomcan/platform/sys_call.h"
#include "loomcan/sim/plant.h"
#include "loomcan/sim/plant_runner.h"

#ifndef LOOMCAN_SIM_DRIVER_DIR_FROM_BIN
// The program has two roles: main() either passes one command to a running instance through
// runClient(), or collects Options and calls run(). run() blocks the stop signals, parses the
// plant, makes a work directory, starts the PlantRunner and the control socket, and prints the
// environment. It then waits in a single poll loop for signals, control connections and standard
// input, and commands from either source go to PlantRunner::command(). What it creates is noted in
// Made as it goes, so each return or exception after that point cleans up.
#define LOOMCAN_SIM_DRIVER_DIR_FROM_BIN "../lib/loomcan/sim-drivers"
#endif

namespace {

using loomcan::platform::sysRetry;
using loomcan::platform::UniqueFd;

const char* const kUsage =
    "usage: loomcan-sim [--plant FILE] [--com-dir DIR] [--driver-dir DIR] [--env-file FILE] [--no-stdin]\n"
    "       loomcan-sim --control SOCKET COMMAND...\n"
    "       loomcan-sim --print-default-plant\n"
    "Runs the plant (the built-in default plant without --plant) until SIGINT or SIGTERM.\n"
    "Prints the environment for the engine; control commands (help lists them) come on\n"
    "standard input or through the socket named by LOOMCAN_SIM_CONTROL.\n"
    "  --version  print the version and exit\n"
    "\n"
    "Environment:\n"
    "  LOOMCAN_HUB         the hub instance the plant's hub objects are named after (default \"loomcan\")\n"
    "  LOOMCAN_DRIVER_DIR  where the stand-in driver libraries are, without --driver-dir\n"
    "  LOOMCAN_SIM_CONTROL the control socket (also printed for the engine's environment)\n";

// An empty string means the option was not given. run() then uses the built-in plant, a com
// directory of its own, the driver directory search, or no environment file.
struct Options {
    std::string plant;
    std::string comDir;
    std::string driverDir;
    std::string envFile;
    bool readStdin = true;
};

std::string programDirectory() {
    char buf[PATH_MAX] = {};
    // readlink adds no terminator, so the length is passed on explicitly. On failure n is
    // negative, the path stays empty and the result is ".".
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string path(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// Puts the working directory in front and resolves nothing, so the file need not exist: in /work,
// "a/p.txt" becomes "/work/a/p.txt". This matters for paths printed for the engine, which may run
// in another directory. An empty path stays empty and keeps its meaning of not given.
std::string absolute(const std::string& path) {
    if (path.empty() || path[0] == '/') return path;
    char cwd[PATH_MAX] = {};
    if (::getcwd(cwd, sizeof cwd) == nullptr) return path;
    return std::string(cwd) + "/" + path;
}

bool writeFileAtomically(const std::string& path, const std::string& text) {
    // Next to the target, so that the rename stays within one filesystem and swaps the file in one
    // step. The inner block closes the stream before the rename.
    const std::string temp = path + ".new";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out) return false;
    }
    return ::rename(temp.c_str(), path.c_str()) == 0;
}

// The result is the exit status: 0 for a reply that starts with "ok", 1 for another reply or none,
// 2 when the command could not be delivered.
int runClient(const std::string& socketPath, const std::string& command) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // >= because the terminating NUL must fit as well: with the 108 bytes Linux has here, the
    // longest path is 107 characters.
    if (socketPath.size() >= sizeof sa.sun_path) {
        std::fprintf(stderr, "loomcan-sim: socket path too long\n");
        return 2;
    }
    std::memcpy(sa.sun_path, socketPath.c_str(), socketPath.size() + 1);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid() || sysRetry([&] { return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa); }) != 0) {
        std::fprintf(stderr, "loomcan-sim: cannot reach %s: %s\n", socketPath.c_str(), std::strerror(errno));
        return 2;
    }
    // serveControl() reads up to the newline; without it the command would run only after its
    // receive timeout.
    const std::string line = command + "\n";
    if (sysRetry([&] { return ::send(fd.get(), line.data(), line.size(), MSG_NOSIGNAL); }) !=
        static_cast<ssize_t>(line.size()))
        return 2;
    std::string reply;
    char buf[1024];
    // Reads until the server closes the connection. A reply such as that of status can have
    // several lines, so a newline does not mark its end.
    for (;;) {
        const ssize_t n = sysRetry([&] { return ::recv(fd.get(), buf, sizeof buf, 0); });
        if (n <= 0) break;
        reply.append(buf, static_cast<std::size_t>(n));
    }
    std::fputs(reply.c_str(), stdout);
    return reply.rfind("ok", 0) == 0 ? 0 : 1;
}

// Everything made on the way up, removed on the way down, whatever the way out.
struct Made {
    // Each path is filled in only once the thing exists, so the destructor leaves alone what this
    // run did not create.
    std::string workDir;
    std::string comDir;  // only when made here
    std::string controlSocket;
    std::string envFile;
    std::unique_ptr<loomcan::sim::PlantRunner> runner;

    ~Made() {
        // First, because its links and its working plant lie in the directories below, and rmdir
        // removes only empty ones.
        runner.reset();  // ptys, links, sockets, the working plant
        if (!controlSocket.empty()) ::unlink(controlSocket.c_str());
        if (!envFile.empty()) ::unlink(envFile.c_str());
        // The com directory made here is inside workDir and has to go before it. One given with
        // --com-dir is not recorded and stays.
        if (!comDir.empty()) ::rmdir(comDir.c_str());
        if (!workDir.empty()) {
            ::unlink((workDir + "/default-plant.txt").c_str());
            ::rmdir(workDir.c_str());
        }
    }
};

// Handles one command per connection, on the thread of the poll loop. While it runs, standard
// input and stop signals wait.
void serveControl(int listenFd, loomcan::sim::PlantRunner& runner) {
    UniqueFd conn(sysRetry([&] { return ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC); }));
    if (!conn.valid()) return;
    // Limits each receive to one second, so a client that connects and stays silent cannot hold up
    // the loop for good.
    timeval limit{1, 0};
    ::setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string line;
    char c;
    // Stops at a newline, the end of input, a timeout or 4096 characters; whatever has arrived by
    // then is run as the command.
    while (line.size() < 4096) {
        const ssize_t n = sysRetry([&] { return ::recv(conn.get(), &c, 1, 0); });
        if (n <= 0 || c == '\n') break;
        line += c;
    }
    const std::string reply = runner.command(line) + "\n";
    // MSG_NOSIGNAL turns a client that has already left into a plain error, which is ignored. The
    // connection closes on return, and that tells runClient() the reply is complete.
    sysRetry([&] { return ::send(conn.get(), reply.data(), reply.size(), MSG_NOSIGNAL); });
}

// Returns 0 after a normal stop, 1 when the plant does not start, and 2 when an input, directory,
// socket or output file fails.
int run(const Options& options) {
    // Signals arrive through a descriptor; every thread started below inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Closing the terminal sends SIGHUP, which would otherwise end the process without removing
    // anything.
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    // A signalfd delivers only signals that are blocked; left unblocked, they would take their
    // default action and the cleanup would not run.
    UniqueFd signals(::signalfd(-1, &stopSignals, SFD_CLOEXEC));

    std::string plantText;
    // Goes in front of the line number in parse errors, as in "default plant:7: ...".
    std::string plantOrigin = "default plant";
    if (!options.plant.empty()) {
        std::ifstream in(options.plant, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "loomcan-sim: cannot read %s\n", options.plant.c_str());
            return 2;
        }
        std::stringstream ss;
        ss << in.rdbuf();
        plantText = ss.str();
        plantOrigin = options.plant;
    } else {
        plantText = std::string(loomcan::sim::defaultPlantText());
    }
    auto plant = loomcan::sim::parsePlant(plantText, plantOrigin);
    if (!plant) {
        std::fprintf(stderr, "loomcan-sim: %s\n", plant.error().text().c_str());
        return 2;
    }
    auto runtime = loomcan::platform::runtimeDirectory();
    if (!runtime) {
        std::fprintf(stderr, "loomcan-sim: %s\n", runtime.error().text().c_str());
        return 2;
    }
    // A failure is not fatal here; the printed environment then falls back to "loomcan".
    auto hub = loomcan::platform::hubInstanceName();

    Made made;
    // Named after the process id, so several simulators can run side by side: process 4321 gets
    // sim-4321 with its own com directory, plant.txt and control.sock.
    const std::string workDir = *runtime + "/sim-" + std::to_string(::getpid());
    if (::mkdir(workDir.c_str(), 0700) != 0) {
        std::fprintf(stderr, "loomcan-sim: cannot make %s: %s\n", workDir.c_str(), std::strerror(errno));
        return 2;
    }
    // Recorded only after mkdir succeeded, so a directory that was already there is not removed.
    made.workDir = workDir;
    std::string comDir = options.comDir;
    if (comDir.empty()) {
        comDir = workDir + "/com";
        if (::mkdir(comDir.c_str(), 0700) != 0) {
            std::fprintf(stderr, "loomcan-sim: cannot make %s\n", comDir.c_str());
            return 2;
        }
        made.comDir = comDir;
    }
    const std::string workingPlant = workDir + "/plant.txt";
    // The discovery port is left at 0, which makes the runner choose one of its own; it is read
    // back below for the environment.
    auto runner = loomcan::sim::PlantRunner::start(std::move(*plant), {comDir, workingPlant});
    if (!runner) {
        std::fprintf(stderr, "loomcan-sim: %s\n", runner.error().text().c_str());
        return 1;
    }
    made.runner = std::move(*runner);

    const std::string socketPath = workDir + "/control.sock";
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // Non-blocking, because a client may be gone between poll and accept, and a blocking accept
    // would then stop the whole loop.
    UniqueFd control(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (socketPath.size() >= sizeof sa.sun_path) {
        std::fprintf(stderr, "loomcan-sim: control socket path too long: %s\n", socketPath.c_str());
        return 2;
    }
    std::memcpy(sa.sun_path, socketPath.c_str(), socketPath.size() + 1);
    if (::bind(control.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(control.get(), 4) != 0) {
        std::fprintf(stderr, "loomcan-sim: cannot listen on %s: %s\n", socketPath.c_str(), std::strerror(errno));
        return 2;
    }
    made.controlSocket = socketPath;

    std::string driverDir = options.driverDir;
    if (driverDir.empty()) driverDir = loomcan::platform::environmentOr("LOOMCAN_DRIVER_DIR", "");
    if (driverDir.empty()) {
        // Installed, the stand-ins have a directory of their own, apart from real drivers;
        // in the build tree they sit in lib/loomcan/drivers.
        for (const char* relative : {LOOMCAN_SIM_DRIVER_DIR_FROM_BIN, "../lib/loomcan/drivers"}) {
            char resolved[PATH_MAX] = {};
            // realpath succeeds only for a path that exists, so this also picks the first
            // directory present. From /opt/bin the first candidate becomes
            // /opt/lib/loomcan/sim-drivers.
            if (::realpath((programDirectory() + "/" + relative).c_str(), resolved) != nullptr) {
                driverDir = resolved;
                break;
            }
        }
        // Neither directory exists: the installed location is still named, unresolved, so the
        // variable is not left empty.
        if (driverDir.empty()) driverDir = programDirectory() + "/" + LOOMCAN_SIM_DRIVER_DIR_FROM_BIN;
    }

    std::string env;
    env += loomcan::sim::formatEnvExport("LOOMCAN_HUB", hub ? *hub : std::string("loomcan"));
    env += loomcan::sim::formatEnvExport("LOOMCAN_COM_DIR", comDir);
    env += loomcan::sim::formatEnvExport("LOOMCAN_DRIVER_DIR", driverDir);
    // The plant's Gannet converters answer on a discovery port of its own.
    env += loomcan::sim::formatEnvExport("LOOMCAN_GANNET_BROADCAST",
                                         "127.255.255.255:" + std::to_string(made.runner->discoveryPort()));
    // Names the working copy and not the file given with --plant, since only the working copy
    // shows faults switched on while the plant runs.
    env += loomcan::sim::formatEnvExport("LOOMCAN_SIM_PLANT", workingPlant);
    env += loomcan::sim::formatEnvExport("LOOMCAN_SIM_CONTROL", socketPath);
    if (!options.envFile.empty()) {
        // Comes after the runner and the control socket are up, so whoever waits for this file
        // finds both ready.
        if (!writeFileAtomically(options.envFile, env)) {
            std::fprintf(stderr, "loomcan-sim: cannot write %s\n", options.envFile.c_str());
            return 2;
        }
        made.envFile = options.envFile;
    }
    std::fputs(env.c_str(), stdout);
    // The leading # makes these lines comments for a shell that reads the output as its
    // environment.
    for (const auto& line : made.runner->status()) std::printf("# %s\n", line.c_str());
    std::printf("# running; stop with Ctrl-C or SIGTERM\n");
    // Output to a pipe is held in a buffer, and a program waiting for the environment would not
    // see it while the loop below sleeps.
    std::fflush(stdout);

    bool readStdin = options.readStdin;
    std::string pending;
    for (;;) {
        // poll skips a negative descriptor and reports no events for it, so standard input can be
        // switched off while the other two keep their places.
        pollfd fds[3] = {{signals.get(), POLLIN, 0}, {control.get(), POLLIN, 0}, {readStdin ? 0 : -1, POLLIN, 0}};
        if (sysRetry([&] { return ::poll(fds, 3, -1); }) < 0) break;
        if (fds[0].revents != 0) break;
        if (fds[1].revents != 0) serveControl(control.get(), *made.runner);
        if (fds[2].revents != 0) {
            char buf[512];
            const ssize_t n = sysRetry([&] { return ::read(0, buf, sizeof buf); });
            if (n <= 0) {
                // At its end, standard input keeps polling as ready, so leaving it in would make
                // the loop spin.
                readStdin = false;  // end of input does not stop the plant
                continue;
            }
            pending.append(buf, static_cast<std::size_t>(n));
            // One read can bring several commands or part of one. From "status\nhel" the first
            // line runs and "hel" waits in pending for the rest.
            for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
                const std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
                std::printf("%s\n", made.runner->command(line).c_str());
                std::fflush(stdout);
            }
        }
    }
    std::printf("# stopping\n");
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        Options options;
        std::vector<std::string> args(argv + 1, argv + argc);
        for (std::size_t i = 0; i < args.size(); ++i) {
            const std::string& a = args[i];
            // Advances i, so the loop does not take the value for an option. The reference a still
            // refers to the option's own element afterwards.
            auto value = [&]() -> std::optional<std::string> {
                if (i + 1 >= args.size()) return std::nullopt;
                return args[++i];
            };
            if (a == "--version") {
                std::printf("loomcan-sim %s\n", LOOMCAN_VERSION);
                return 0;
            }
            if (a == "--help" || a == "-h") {
                std::fputs(kUsage, stdout);
                return 0;
            }
            if (a == "--print-default-plant") {
                std::fputs(std::string(loomcan::sim::defaultPlantText()).c_str(), stdout);
                return 0;
            }
            if (a == "--control") {
                if (i + 2 >= args.size()) {
                    std::fputs(kUsage, stderr);
                    return 2;
                }
                std::string command;
                // All remaining words belong to the command and are joined with single spaces, so
                // it needs no quoting in the shell. Options after --control are therefore not
                // interpreted.
                for (std::size_t j = i + 2; j < args.size(); ++j) command += (j > i + 2 ? " " : "") + args[j];
                return runClient(args[i + 1], command);
            }
            std::optional<std::string> v;
            if (a == "--no-stdin") {
                options.readStdin = false;
                continue;
            }
            // Checked before a value is taken, so an unknown option at the end is reported as
            // unknown and not as lacking a value.
            if (a != "--plant" && a != "--com-dir" && a != "--driver-dir" && a != "--env-file") {
                std::fprintf(stderr, "loomcan-sim: unknown argument %s\n%s", a.c_str(), kUsage);
                return 2;
            }
            v = value();
            if (!v) {
                std::fprintf(stderr, "loomcan-sim: %s needs a value\n", a.c_str());
                return 2;
            }
            // An option given twice keeps its last value.
            if (a == "--plant") options.plant = absolute(*v);
            else if (a == "--com-dir") options.comDir = absolute(*v);
            else if (a == "--driver-dir") options.driverDir = absolute(*v);
            else options.envFile = absolute(*v);
        }
        return run(options);
    } catch (const std::exception& e) {
        // By now the exception has unwound run(), so what Made had recorded is already removed.
        std::fprintf(stderr, "loomcan-sim: %s\n", e.what());
        return 1;
    }
}
