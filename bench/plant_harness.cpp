/*
 * Runs a simulated CAN plant and the engine as child processes, moves numbered frames between
 * simulated bus ports and the LoomCAN API, and measures rate, loss, latency and CPU use. Senders
 * build frames with sequenceFrame and count them as offered in a StreamStats; receivers decode the
 * number with sequenceOf and hand it to see, which turns gaps into losses. The sending and
 * receiving ends of a stream meet in that StreamStats without a lock, so the order at the end of a
 * run matters: join the sender, withdraw what still waits, stop the receiver once quiet, then
 * settle the totals with finish. openAndProbe comes before the streams, because it proves both
 * directions of a port and then empties its buffers.
 */
#include "plant_harness.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "loomcan/bobbin.h"
#include "loomcan/loomcan.h"
#include "loomcan/platform/sys_call.h"
#include "loomcan/sim/plant.h"
#include "loomcan/sim/sim_clock.h"

extern char** environ;

namespace loomcan::bench {

using platform::sysRetry;
using sim::monotonicNs;
using Clock = std::chrono::steady_clock;

namespace {

std::string readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Turns the duration into an absolute wake-up time on the simulator's monotonic clock.
// Microseconds become nanoseconds, so 500 us adds 500,000 to the current time.
void sleepFor(std::chrono::microseconds d) { sim::sleepUntilNs(monotonicNs() + static_cast<std::uint64_t>(d.count()) * 1000); }

std::mutex g_childrenLock;
std::vector<pid_t> g_children;  // guarded by g_childrenLock

// ChildProcess calls this after a successful spawn and again when the pid is reaped, so the list
// holds pids that have not yet been waited for.
void noteChild(pid_t pid, bool running) {
    std::lock_guard guard(g_childrenLock);
    if (running)
        g_children.push_back(pid);
    else
        g_children.erase(std::remove(g_children.begin(), g_children.end(), pid), g_children.end());
}

}  // namespace

// Returns a copy taken under the lock, so the caller can walk it without holding g_childrenLock. A
// pid in the copy may have been reaped by the time it is used.
std::vector<pid_t> runningChildren() {
    std::lock_guard guard(g_childrenLock);
    return g_children;
}

// ---- Child processes --------------------------------------------------------------------

bool ChildProcess::start(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env, const std::string& logPath) {
    // One object holds one child at a time. alive and stop set m_pid back to -1 when they reap the
    // child, and after that the object can be started again.
    if (m_pid > 0) return false;
    std::vector<std::string> envText;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const auto eq = entry.find('=');
        // Inherited variables that env also names are left out, so the child sees one value for
        // such a key, the one appended below. With env holding PATH, the inherited PATH entry is
        // skipped.
        if (eq != std::string::npos && env.count(entry.substr(0, eq)) != 0) continue;
        envText.push_back(entry);
    }
    for (const auto& [key, value] : env) envText.push_back(key + "=" + value);
    std::vector<char*> envp;
    // Pointers are taken after envText is complete, because a later push_back could move the
    // strings and leave envp dangling. argText and argv follow the same order. Both vectors must
    // outlive the posix_spawn call, and both arrays must end in a null pointer.
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argText{program};
    argText.insert(argText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argText) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The log is opened for appending, so a caller that wants to read a fresh log has to remove
    // the old one first.
    posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // File actions run in the order they were added, so descriptor 1 is already the log when it is
    // duplicated onto 2. Both output streams then share one file offset.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    // A spawned child would otherwise inherit the calling thread's blocked signals, and a blocked
    // SIGTERM would make stop run into its time limit.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    const int r = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (r != 0) return false;
    m_pid = pid;
    noteChild(pid, true);
    return true;
}

// Polls without blocking, and reaps the child if it has ended. The exit status is dropped at that
// point, so a later stop returns -1 instead of the exit code.
bool ChildProcess::alive() {
    if (m_pid <= 0) return false;
    int status = 0;
    const pid_t r = sysRetry([&] { return ::waitpid(m_pid, &status, WNOHANG); });
    if (r == m_pid) {
        noteChild(m_pid, false);
        m_pid = -1;
        return false;
    }
    return true;
}

// Asks with SIGTERM, polls every 5 ms and falls back to SIGKILL at the limit. The result is the
// child's exit code if it ended by itself, for example 3 after exit(3). It is -1 if there was no
// child, if a signal ended it, or if it had to be killed.
int ChildProcess::stop(std::chrono::milliseconds limit) {
    if (m_pid <= 0) return -1;
    ::kill(m_pid, SIGTERM);
    const auto deadline = Clock::now() + limit;
    int status = 0;
    for (;;) {
        const pid_t r = sysRetry([&] { return ::waitpid(m_pid, &status, WNOHANG); });
        if (r == m_pid) break;
        // waitpid failed, so there is no child left to wait for under this pid. The bookkeeping is
        // cleared as if it had been reaped, and the exit code is unknown.
        if (r < 0) {
            noteChild(m_pid, false);
            m_pid = -1;
            return -1;
        }
        if (Clock::now() >= deadline) {
            std::fprintf(stderr, "plant_bench: pid %d did not stop within %lld ms; killing it\n", m_pid,
                         static_cast<long long>(limit.count()));
            ::kill(m_pid, SIGKILL);
            // This wait may block, since SIGKILL cannot be caught or ignored. It reaps the child
            // so that no zombie remains.
            sysRetry([&] { return ::waitpid(m_pid, &status, 0); });
            noteChild(m_pid, false);
            m_pid = -1;
            return -1;
        }
        sleepFor(std::chrono::milliseconds(5));
    }
    noteChild(m_pid, false);
    m_pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Returns user plus system time in seconds. Pid 0 means the calling process and goes through
// getrusage; another pid is read from /proc. A process whose stat file cannot be read gives 0.
double processCpuSeconds(pid_t pid) {
    if (pid == 0) {
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
        return seconds(usage.ru_utime) + seconds(usage.ru_stime);
    }
    const std::string stat = readWholeFile("/proc/" + std::to_string(pid) + "/stat");
    // The command name stands in parentheses and may itself contain spaces or parentheses, so the
    // search is for the last closing one. Skipping two characters from there lands on the state
    // field, which is why the loop below counts from 3.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    // Fields after the command: state is field 3; utime and stime are fields 14 and 15.
    std::istringstream in(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    // The kernel reports these fields in clock ticks: 250 ticks at 100 per second are 2.5 seconds.
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

unsigned coreCount() {
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    // The fallback to 1 keeps the result usable as a divisor.
    return n > 0 ? static_cast<unsigned>(n) : 1;
}

namespace {

// Busy and total ticks of all cores from /proc/stat (idle and waiting for I/O are not busy).
void machineTicks(std::uint64_t& busy, std::uint64_t& total) {
    std::ifstream in("/proc/stat");
    // The first line of /proc/stat sums all cores, and its leading word is read here to get past
    // the label. Of the values that follow, index 3 is idle and index 4 is I/O wait.
    std::string cpu;
    in >> cpu;
    std::uint64_t value = 0, idle = 0;
    busy = total = 0;
    for (int i = 0; i < 10 && in >> value; ++i) {
        total += value;
        if (i == 3 || i == 4) idle += value;
    }
    busy = total - idle;
}

}  // namespace

void CpuMeter::add(const std::string& name, pid_t pid) { m_entries.push_back({name, pid, 0, 0}); }

// Takes the starting readings for the entries added so far, so add has to come before begin. The
// wall clock is read last here and first in end, which keeps the time spent reading /proc out of
// m_wall.
void CpuMeter::begin() {
    for (auto& e : m_entries) e.before = processCpuSeconds(e.pid);
    machineTicks(m_busyBefore, m_totalBefore);
    m_start = Clock::now();
}

void CpuMeter::end() {
    m_wall = std::chrono::duration<double>(Clock::now() - m_start).count();
    // A process that has been reaped reads as 0 seconds, which would make the difference negative.
    // The clamp reports it as having used nothing.
    for (auto& e : m_entries) e.used = std::max(0.0, processCpuSeconds(e.pid) - e.before);
    std::uint64_t busy = 0, total = 0;
    machineTicks(busy, total);
    // The counters advance in ticks, so a very short interval may show no change. The comparison
    // avoids dividing by zero then.
    m_machinePercent = total > m_totalBefore ? 100.0 * static_cast<double>(busy - m_busyBefore) /
                                                   static_cast<double>(total - m_totalBefore)
                                             : 0.0;
}

// The figure is relative to one core, so a process with several busy threads can pass 100: 3 CPU
// seconds over 2 seconds of wall time give 150. An unknown name gives 0.
double CpuMeter::percentOfCore(const std::string& name) const {
    for (const auto& e : m_entries)
        if (e.name == name) return m_wall > 0 ? 100.0 * e.used / m_wall : 0.0;
    return 0;
}

// Scales the summed use of the entries to the whole machine. Four CPU seconds over 2 seconds of
// wall time on 8 cores give 25 percent.
double CpuMeter::oursPercentOfMachine() const {
    double used = 0;
    for (const auto& e : m_entries) used += e.used;
    return m_wall > 0 ? 100.0 * used / m_wall / coreCount() : 0.0;
}

std::string CpuMeter::describe() const {
    std::string text;
    char part[128];
    for (const auto& e : m_entries) {
        std::snprintf(part, sizeof part, "%s%s %.0f%%", text.empty() ? "" : ", ", e.name.c_str(), percentOfCore(e.name));
        text += part;
    }
    // The machine figure and the per-process figures come from separate readings taken at slightly
    // different moments, so their difference can dip below zero and is clamped.
    std::snprintf(part, sizeof part, " of one core; machine %.0f%% busy (of %u cores), other processes %.0f%%",
                  m_machinePercent, coreCount(), std::max(0.0, m_machinePercent - oursPercentOfMachine()));
    return text + part;
}

// ---- Plant and engine --------------------------------------------------------------------

bool PlantProcess::start(const std::string& binDir, const std::string& workDir, const std::string& plantText,
                         const std::string& driverDir) {
    // Both files are removed before the launch. The log is opened for appending, so a "# running"
    // line from an earlier run would otherwise end the wait below at once.
    const std::string envFile = workDir + "/sim.env";
    const std::string log = workDir + "/sim.log";
    ::unlink(envFile.c_str());
    ::unlink(log.c_str());
    std::vector<std::string> args{"--env-file", envFile, "--no-stdin", "--driver-dir", driverDir};
    if (!plantText.empty()) {
        const std::string plantFile = workDir + "/plant.txt";
        // The temporary stream closes at the end of this statement, so the plant text is written
        // out before the simulator starts.
        std::ofstream(plantFile) << plantText;
        args.push_back("--plant");
        args.push_back(plantFile);
    }
    if (!m_process.start(binDir + "/loomcan-sim", args, {}, log)) return false;
    // The environment file appears once everything is up; the device lines follow on the log.
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    std::string logText;
    while (Clock::now() < deadline) {
        logText = readWholeFile(log);
        if (logText.find("# running") != std::string::npos) break;
        // A simulator that has exited will write nothing more, so the wait ends early. The check
        // after the loop then prints whatever the log held.
        if (!m_process.alive()) break;
        sleepFor(std::chrono::milliseconds(20));
    }
    if (logText.find("# running") == std::string::npos) {
        std::fprintf(stderr, "plant_bench: the plant did not start:\n%s\n", logText.c_str());
        m_process.stop();
        return false;
    }
    for (auto& [name, value] : sim::parseEnvExports(readWholeFile(envFile))) m_env[name] = std::move(value);
    std::istringstream logLines(logText);
    for (std::string line; std::getline(logLines, line);) {
        std::istringstream words(line);
        std::string hash, family, name, address;
        // Picks up log lines of the form "# gannet NAME ADDRESS" and maps NAME to ADDRESS. Lines
        // with fewer than four words or another family are passed over.
        if (words >> hash >> family >> name >> address && hash == "#" && family == "gannet") m_gannets[name] = address;
    }
    return true;
}

// An unknown name gives an empty string instead of an error.
std::string PlantProcess::gannetAddress(const std::string& name) const {
    const auto it = m_gannets.find(name);
    return it == m_gannets.end() ? std::string() : it->second;
}

bool EngineProcess::start(const std::string& binDir, const std::map<std::string, std::string>& env,
                          const std::string& dataDir, const std::string& logPath, const std::vector<std::string>& args) {
    // A status left at 10002 by an engine that did not close would read as ready at once.
    std::uint32_t status = 0;
    if (LoomCAN_EngineStatus(&status) == BOBN_OK && status == LOOMCAN_ENGINE_READY)
        BOBN_WriteStatus(LOOMCAN_ENGINE_STOPPED);
    auto engineEnv = env;
    engineEnv["LOOMCAN_DATA_DIR"] = dataDir;
    // Taken before the spawn, so the time waitReady returns includes launching the process.
    m_startedAt = Clock::now();
    return m_process.start(binDir + "/spindle", args, engineEnv, logPath);
}

// Returns the seconds from start to the ready status, or -1 if the engine exits or the limit
// passes first. The limit counts from start, not from this call: with a limit of 10 s and a call
// made 4 s after the start, 6 s remain.
double EngineProcess::waitReady(std::chrono::milliseconds limit) {
    const auto deadline = m_startedAt + limit;
    while (Clock::now() < deadline) {
        std::uint32_t status = 0;
        if (LoomCAN_EngineStatus(&status) == BOBN_OK && status == LOOMCAN_ENGINE_READY)
            return std::chrono::duration<double>(Clock::now() - m_startedAt).count();
        if (!m_process.alive()) return -1;
        sleepFor(std::chrono::microseconds(500));
    }
    return -1;
}

void EngineProcess::stop() { m_process.stop(std::chrono::seconds(15)); }

std::vector<MappedPort> readMapping() {
    std::uint8_t count = 0;
    std::int32_t types[BOBN_PORT_COUNT] = {}, ids[BOBN_PORT_COUNT] = {};
    std::uint8_t locals[BOBN_PORT_COUNT] = {};
    std::vector<MappedPort> ports;
    if (LoomCAN_TotalCANPort(&count, types, ids, locals) != BOBN_OK) return ports;
    // The index doubles as the port number. The second bound keeps the loop inside the arrays even
    // if the reported count is larger than BOBN_PORT_COUNT. If the query fails, the list is empty.
    for (int p = 0; p < count && p < BOBN_PORT_COUNT; ++p) ports.push_back({p, types[p], ids[p], locals[p]});
    return ports;
}

// Writes the device list as an INI file with one section per family. Each section gives its count
// first, and a family without devices still gets its section with a count of 0.
bool writeSearchedDevices(const std::string& dataDir, const DeviceList& d) {
    ::mkdir(dataDir.c_str(), 0700);
    std::ostringstream out;
    char key[32];
    const auto entry = [&](const char* prefix, std::size_t k) {
        // Keys are numbered from 1 with at least two digits, so the first address is IP_01 and
        // comes from vector index 0.
        std::snprintf(key, sizeof key, "%s%02zu", prefix, k);
        return std::string(key);
    };
    out << "[ORVANE]\nORVANE=GOOD\n";
    out << "[Gannet]\nTotalModule=" << d.gannets.size() << "\n";
    for (std::size_t k = 1; k <= d.gannets.size(); ++k) out << entry("IP_", k) << "=" << d.gannets[k - 1] << "\n";
    out << "[Plover]\nTotalModule=" << d.plovers.size() << "\n";
    for (std::size_t k = 1; k <= d.plovers.size(); ++k) out << entry("COM_", k) << "=" << d.plovers[k - 1] << "\n";
    out << "[Dunlin]\nTotalModule=" << d.dunlins.size() << "\n";
    for (std::size_t k = 1; k <= d.dunlins.size(); ++k) out << entry("COM_", k) << "=" << d.dunlins[k - 1] << "\n";
    out << "[Corvina]\nTotalBoard=" << d.boards.size() << "\n";
    for (std::size_t k = 1; k <= d.boards.size(); ++k) {
        const auto& b = d.boards[k - 1];
        out << entry("Name_", k) << "=" << b.name << "\n" << entry("BoardID_", k) << "=" << b.number << "\n"
            << entry("TotalPortNo_", k) << "=" << b.ports << "\n";
    }
    out << "[Tarrock-x]\nTotalModule=" << d.tarrocks.size() << "\n";
    for (std::size_t k = 1; k <= d.tarrocks.size(); ++k) {
        const auto& t = d.tarrocks[k - 1];
        out << entry("Name_", k) << "=" << t.name << "\n" << entry("COM_", k) << "=" << t.com << "\n"
            << entry("TotalPortNo_", k) << "=" << t.ports << "\n";
    }
    std::ofstream file(dataDir + "/SearchedDevice.ini");
    file << out.str();
    return static_cast<bool>(file);
}

// ---- Frames and limits --------------------------------------------------------------------

sim::CanFrame sequenceFrame(std::uint32_t sequence) {
    sim::CanFrame f;
    f.id = kStreamId;
    f.length = 8;
    // The number goes into the first four bytes with the lowest byte first: 0x01020304 is stored
    // as 04 03 02 01. sequenceOf reads the same order, so the two must change together.
    for (int i = 0; i < 4; ++i) f.data[i] = static_cast<std::uint8_t>(sequence >> (8 * i));
    const std::uint8_t tail[4] = {0x5A, 0xC3, 0x3C, 0xA5};
    std::memcpy(f.data + 4, tail, 4);
    return f;
}

std::uint32_t sequenceOf(const std::uint8_t* data) {
    return static_cast<std::uint32_t>(data[0]) | static_cast<std::uint32_t>(data[1]) << 8 |
           static_cast<std::uint32_t>(data[2]) << 16 | static_cast<std::uint32_t>(data[3]) << 24;
}

// CAN bit stuffing makes the length of a frame depend on its content, so a mean over real sequence
// frames is used. It is worked out on the first call and kept for later ones.
double meanFrameBits() {
    // The first 65536 sequence numbers: every stream in a run stays within them or close.
    static const double mean = [] {
        double sum = 0;
        for (std::uint32_t s = 0; s < 65536; ++s) sum += sim::frameBits(sequenceFrame(s));
        return sum / 65536;
    }();
    return mean;
}

// Highest frame rate a bus can carry with these frames back to back. If the mean were 125 bits,
// 500,000 bit/s would allow 4000 frames per second.
double busLimit(std::uint32_t bitRate) { return bitRate / meanFrameBits(); }

// ---- Streams --------------------------------------------------------------------------------

double StreamStats::rate() const {
    // Frames that arrive after the warm-up are preferred. The count is reduced by one because n
    // arrivals span n - 1 intervals: 1001 frames over one second are 1000 per second. Without two
    // such frames at different times the whole stream is used, and if that is too short as well
    // the rate is 0.
    if (steadyCount >= 2 && lastNs > steadyFirstNs)
        return static_cast<double>(steadyCount - 1) / (static_cast<double>(lastNs - steadyFirstNs) / 1e9);
    if (received < 2 || lastNs <= firstNs) return 0;
    return static_cast<double>(received - 1) / (static_cast<double>(lastNs - firstNs) / 1e9);
}

void StreamStats::see(std::uint32_t sequence, std::uint64_t arrivalNs, bool ringWasFull) {
    // Probe frames from openAndProbe carry numbers from kProbeSequence upward. They may still turn
    // up late and must not count as stream traffic.
    if (sequence >= kProbeSequence) return;
    if (received == 0) firstNs = arrivalNs;
    lastNs = std::max(lastNs, arrivalNs);
    if (arrivalNs >= firstNs + kWarmUpNs) {
        if (steadyCount == 0) steadyFirstNs = arrivalNs;
        ++steadyCount;
    }
    ++received;
    // A number below the expected one is late or repeated. It counts as received and out of order,
    // but next stays put and losses already booked for a gap are not taken back.
    if (sequence < next) {
        ++outOfOrder;
        return;
    }
    // With next at 5, an arriving 8 means that 5, 6 and 7 are missing: the gap is 3 and next
    // becomes 9. A full ring explains the loss, so the gap is then booked as allowed.
    const std::uint64_t gap = sequence - next;
    (ringWasFull ? lostAllowed : lostOther) += gap;
    next = sequence + 1;
}

// Books the frames missing at the tail, which no later arrival could reveal: offered 100 and next
// 97 add 3. Call it once per stream, after offered has its final value, because a second call
// would add the same tail again.
void StreamStats::finish(bool ringWasFull) {
    if (offered > next) (ringWasFull ? lostAllowed : lostOther) += offered - next;
    // Records the application stored over waiting ones (1002) are gone by the ring's rule;
    // the receiving end sees them as gaps.
    const std::uint64_t moved = std::min(overwrites, lostOther);
    lostOther -= moved;
    lostAllowed += moved;
}

// A rate of zero or less gives an interval of 0, which run takes as back to back at full bus load.
// Add entries before start, since the thread walks the list without a lock. The port and stats
// must outlive the thread.
void BusFlooder::add(sim::BusPort* port, double framesPerSecond, StreamStats* stats) {
    Entry e;
    e.port = port;
    e.intervalNs = framesPerSecond > 0 ? 1e9 / framesPerSecond : 0;
    e.stats = stats;
    m_entries.push_back(e);
}

void BusFlooder::start(std::chrono::milliseconds duration) {
    m_thread = std::thread([this, duration] { run(duration); });
}

void BusFlooder::join() {
    if (m_thread.joinable()) m_thread.join();
}

void BusFlooder::run(std::chrono::milliseconds duration) {
    // Frames go out only once their end of frame has passed on the schedule, stamped as
    // ready when the schedule says: the bus then stamps them where real hardware would have
    // put them, and the call never sleeps, so one thread keeps many buses busy.
    const std::uint64_t t0 = monotonicNs();
    const std::uint64_t end = t0 + static_cast<std::uint64_t>(std::chrono::nanoseconds(duration).count());
    for (auto& e : m_entries) e.estimatedEndNs = t0;
    std::vector<bool> failed(m_entries.size(), false);
    for (;;) {
        const std::uint64_t now = monotonicNs();
        if (now >= end) break;
        for (std::size_t i = 0; i < m_entries.size(); ++i) {
            Entry& e = m_entries[i];
            if (failed[i]) continue;
            // The cap lets one port send at most 64 frames per turn, so a port that is behind
            // schedule cannot hold up the others.
            for (int burst = 0; burst < 64; ++burst) {
                const sim::CanFrame f = sequenceFrame(static_cast<std::uint32_t>(e.sequence));
                const auto wire = static_cast<std::uint64_t>(sim::frameTime(f, e.port->bitRate()).count());
                std::uint64_t ready = t0;
                std::uint64_t frameEnd = e.estimatedEndNs + wire;
                if (e.intervalNs > 0) {
                    // The time comes from the sequence number and not from the previous send, so
                    // delays do not add up. At 1000 frames per second, frame 3 is ready at t0 + 3
                    // ms. If the bus is still busy then, the frame starts at the estimated end of
                    // the one before.
                    ready = t0 + static_cast<std::uint64_t>(static_cast<double>(e.sequence) * e.intervalNs);
                    frameEnd = std::max(ready, e.estimatedEndNs) + wire;
                }
                if (frameEnd > now) break;
                if (!e.port->sendQueued(f, ready)) {
                    // A port that refuses a frame is left out for the rest of the run. The refused
                    // frame is not counted as offered, so it does not show up as a loss.
                    failed[i] = true;
                    break;
                }
                e.estimatedEndNs = frameEnd;
                ++e.sequence;
                ++e.stats->offered;
            }
        }
        // The wake-up is measured from the start of this pass, so the time spent sending is part
        // of the 500 us period.
        sim::sleepUntilNs(now + 500'000);
    }
}

void BusCollector::add(sim::BusPort* port, StreamStats* stats) { m_entries.push_back({port, stats}); }

void BusCollector::start() {
    m_stop = false;
    m_lastArrivalNs = monotonicNs();
    m_thread = std::thread([this] { run(); });
}

// Blocks until no frame has arrived for the quiet time, so the senders should have finished first.
// The quiet time starts no earlier than this call, and m_quietNs is set before m_stop because run
// reads it once it sees the flag. The stats are not finished here, unlike in AppReceiver.
void BusCollector::stopWhenQuiet(std::chrono::milliseconds quiet) {
    m_quietNs = static_cast<std::uint64_t>(std::chrono::nanoseconds(quiet).count());
    m_lastArrivalNs = std::max<std::uint64_t>(m_lastArrivalNs.load(), monotonicNs());
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
}

void BusCollector::run() {
    for (;;) {
        for (auto& e : m_entries) {
            while (auto got = e.port->receive(std::chrono::microseconds(0))) {
                // The arrival time is the bus timestamp, converted from microseconds, so the
                // polling interval does not distort the rate. No ring of the application is
                // involved at this end, so gaps count as unexplained.
                e.stats->see(sequenceOf(got->frame.data), got->timestampUs * 1000, false);
                m_lastArrivalNs = monotonicNs();
            }
        }
        if (m_stop && monotonicNs() - m_lastArrivalNs >= m_quietNs) break;
        sleepFor(std::chrono::microseconds(500));
    }
}

// The depth is how many records run tries to keep waiting in the transmit ring. It is capped at
// the number of slots, since the ring cannot hold more.
void AppSender::add(int port, unsigned depth, StreamStats* stats) {
    m_entries.push_back({port, std::min(depth, static_cast<unsigned>(BOBN_RING_SLOTS)), stats});
}

void AppSender::start(std::chrono::milliseconds duration) {
    m_thread = std::thread([this, duration] { run(duration); });
}

void AppSender::join() {
    if (m_thread.joinable()) m_thread.join();
}

void AppSender::run(std::chrono::milliseconds duration) {
    const auto end = Clock::now() + duration;
    while (Clock::now() < end) {
        for (auto& e : m_entries) {
            std::uint16_t waiting = 0;
            if (BOBN_GetCAN_Out_TotalCount(static_cast<std::uint32_t>(e.port), &waiting) != BOBN_OK) continue;
            // Tops the ring up to the wanted depth: with 3 waiting and a depth of 10, up to 7
            // frames are sent.
            for (unsigned n = waiting; n < e.depth; ++n) {
                // The offered count doubles as the next sequence number. A rejected send leaves it
                // unchanged, so the number is used again and no gap arises.
                const sim::CanFrame f = sequenceFrame(static_cast<std::uint32_t>(e.stats->offered));
                const std::uint32_t r = LoomCAN_Send(static_cast<std::uint32_t>(e.port), f.id, 0, 0, f.length, f.data);
                if (r != BOBN_OK && r != BOBN_RING_OVERWRITTEN) break;
                // An overwriting send did store the new frame, so it still counts as offered. The
                // older record it replaced becomes a gap at the receiver, which finish later moves
                // to the allowed losses.
                if (r == BOBN_RING_OVERWRITTEN) ++e.stats->overwrites;
                ++e.stats->offered;
            }
        }
        sleepFor(std::chrono::milliseconds(1));
    }
}

// Call this after join, or the thread would refill the ring. Frames still waiting never reached
// the bus, so they are taken off offered before finish could book them as lost. The minimum keeps
// the unsigned count from wrapping.
void AppSender::withdrawWaiting() {
    for (auto& e : m_entries) {
        std::uint16_t waiting = 0;
        BOBN_GetCAN_Out_TotalCount(static_cast<std::uint32_t>(e.port), &waiting);
        LoomCAN_ClearTxBuffer(static_cast<std::uint32_t>(e.port));
        e.stats->offered -= std::min<std::uint64_t>(waiting, e.stats->offered);
    }
}

void AppReceiver::add(int port, StreamStats* stats) { m_entries.push_back({port, stats, false}); }

void AppReceiver::start() {
    m_stop = false;
    m_lastArrivalNs = monotonicNs();
    m_thread = std::thread([this] { run(); });
}

// Works like BusCollector::stopWhenQuiet and then finishes the stats. offered must be final by
// now, so the sender has to be joined and its waiting frames withdrawn beforehand.
void AppReceiver::stopWhenQuiet(std::chrono::milliseconds quiet) {
    m_quietNs = static_cast<std::uint64_t>(std::chrono::nanoseconds(quiet).count());
    m_lastArrivalNs = std::max<std::uint64_t>(m_lastArrivalNs.load(), monotonicNs());
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    for (auto& e : m_entries) e.stats->finish(e.full);
}

void AppReceiver::run() {
    for (;;) {
        for (auto& e : m_entries) {
            const auto port = static_cast<std::uint32_t>(e.port);
            std::uint16_t count = 0;
            if (LoomCAN_RxMsgCount(port, &count) != BOBN_OK || count == 0) continue;
            // A ring found full may have stored over its oldest records since the last look.
            e.full = count >= BOBN_RING_SLOTS;
            // Reads until the ring is empty, not just the count seen above, so records that arrive
            // during the loop are taken too.
            for (;;) {
                std::uint32_t id = 0;
                std::uint8_t mode = 0, rtr = 0, length = 0, data[8] = {};
                std::uint64_t stamp = 0;
                if (LoomCAN_Receive(port, &id, &mode, &rtr, &length, data, &stamp) != BOBN_OK) break;
                const std::uint64_t now = monotonicNs();
                // Arrival here is the moment the application reads the record, unlike in
                // BusCollector, so the latency below includes the wait in the ring.
                e.stats->see(sequenceOf(data), now, e.full);
                // Records without a stamp give no latency, and a stamp ahead of the clock would
                // wrap the unsigned subtraction. The stamp is in microseconds: now at 5,000,000 ns
                // and a stamp of 4200 give 0.8 ms.
                if (stamp != 0 && now >= stamp * 1000)
                    e.stats->latencyMs.push_back(static_cast<float>(static_cast<double>(now - stamp * 1000) / 1e6));
            }
            m_lastArrivalNs = monotonicNs();
        }
        if (m_stop && monotonicNs() - m_lastArrivalNs >= m_quietNs) break;
        sleepFor(std::chrono::microseconds(500));
    }
}

namespace {

void reportStuck(const std::vector<std::pair<int, sim::BusPort*>>& ports, const std::vector<bool>& done,
                 const char* direction) {
    for (std::size_t i = 0; i < ports.size(); ++i) {
        if (done[i]) continue;
        std::int32_t status = 0;
        BOBN_ReadHWStatus(static_cast<std::uint32_t>(ports[i].first), &status);
        std::fprintf(stderr, "plant_bench: LoomCAN port %d passed no probe %s (hardware status %d)\n", ports[i].first,
                     direction, status);
    }
}

}  // namespace

// Opens the ports at both ends and sends probes until one has passed each way on every port. The
// limit covers both directions together. Returns the seconds taken, including the drains at the
// end, or -1 if a port stays silent.
double openAndProbe(const std::vector<std::pair<int, sim::BusPort*>>& ports, std::chrono::milliseconds limit,
                    std::uint32_t bitRate) {
    const auto started = Clock::now();
    const auto deadline = started + limit;
    // A rate other than the three named here gets code 8, and the peer is then set to 1,000,000 so
    // that both ends of the bus agree.
    const std::uint8_t code = bitRate == 500'000 ? 6 : bitRate == 250'000 ? 5 : bitRate == 125'000 ? 4 : 8;
    for (const auto& [port, peer] : ports) {
        LoomCAN_OpenCAN(static_cast<std::uint32_t>(port), code);
        peer->setBitRate(code == 8 ? 1'000'000 : bitRate);
    }
    const sim::CanFrame probe = sequenceFrame(kProbeSequence);
    // Application to bus.
    std::vector<bool> done(ports.size(), false);
    std::vector<Clock::time_point> lastSent(ports.size());
    std::size_t left = ports.size();
    while (left > 0 && Clock::now() < deadline) {
        for (std::size_t i = 0; i < ports.size(); ++i) {
            if (done[i]) continue;
            // A probe sent before the path is up may be lost, so it is repeated every 250 ms.
            // lastSent starts at the clock's epoch, which makes the first probe go out at once.
            if (Clock::now() - lastSent[i] >= std::chrono::milliseconds(250)) {
                LoomCAN_Send(static_cast<std::uint32_t>(ports[i].first), probe.id, 0, 0, probe.length, probe.data);
                lastSent[i] = Clock::now();
            }
            while (auto got = ports[i].second->receive(std::chrono::microseconds(0))) {
                // Ordinary stream frames that are still around have lower numbers and are read and
                // dropped. The done check keeps a second probe from lowering left twice.
                if (sequenceOf(got->frame.data) >= kProbeSequence && !done[i]) {
                    done[i] = true;
                    --left;
                }
            }
        }
        sleepFor(std::chrono::milliseconds(2));
    }
    if (left > 0) {
        reportStuck(ports, done, "application -> bus");
        return -1;
    }
    // Bus to application.
    std::fill(done.begin(), done.end(), false);
    // Back to the epoch, so that the first probe in the other direction does not wait 250 ms
    // either.
    std::fill(lastSent.begin(), lastSent.end(), Clock::time_point{});
    left = ports.size();
    while (left > 0 && Clock::now() < deadline) {
        for (std::size_t i = 0; i < ports.size(); ++i) {
            if (done[i]) continue;
            if (Clock::now() - lastSent[i] >= std::chrono::milliseconds(250)) {
                ports[i].second->send(probe);
                lastSent[i] = Clock::now();
            }
            for (;;) {
                std::uint32_t id = 0;
                std::uint8_t mode = 0, rtr = 0, length = 0, data[8] = {};
                std::uint64_t stamp = 0;
                if (LoomCAN_Receive(static_cast<std::uint32_t>(ports[i].first), &id, &mode, &rtr, &length, data, &stamp) !=
                    BOBN_OK)
                    break;
                if (sequenceOf(data) >= kProbeSequence && !done[i]) {
                    done[i] = true;
                    --left;
                }
            }
        }
        sleepFor(std::chrono::milliseconds(2));
    }
    if (left > 0) {
        reportStuck(ports, done, "bus -> application");
        return -1;
    }
    // Repeated probes may still be queued after the first one got through. Emptying both ends lets
    // the streams start with clean buffers.
    for (const auto& [port, peer] : ports) drainPort(port, *peer);
    return std::chrono::duration<double>(Clock::now() - started).count();
}

void drainPort(int port, sim::BusPort& peer) {
    // Gives frames still on their way time to land before the buffers are cleared; otherwise they
    // would turn up afterwards.
    sleepFor(std::chrono::milliseconds(50));
    LoomCAN_ClearRxBuffer(static_cast<std::uint32_t>(port));
    LoomCAN_ClearTxBuffer(static_cast<std::uint32_t>(port));
    while (peer.receive(std::chrono::microseconds(0))) {
    }
}

}  // namespace loomcan::bench
