// The OPC server program vestrel-rudido as a user meets it.
//
// 1. Start to serving: the time from starting the program (a configuration of two devices,
//    a private dbus-daemon of this run) until its first client call is answered
//    (Connection::open and CreateInstance answering S_OK, tried every 5 ms), headless and with
//    its window (offscreen), each with the engine already running (loomcan-sim with a
//    two-port board and spindle --headless) and with no engine (the window then starts one,
//    and asks it to close when it ends). Baseline: the headless start with no engine, in the
//    same run. For context: spindle --headless from its start to status 10002.
//
// 2. The window's GUI thread while the monitor shows 100 CAN In tags changing at the rate of
//    a saturated 1 Mbit/s bus (9000 frames/s), in this process on Qt's offscreen platform:
//    processor time of the GUI thread (goal: at most 25 % of a core) and how far the list
//    lags the tags at each refresh (goal: never more than one refresh). Baseline: the same
//    window with the monitor off.
//
//   tests/support/hub_sandbox.sh opc_program_bench [SECONDS] [STARTS]
//                              (the programs are looked for beside this one)
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <QAbstractItemModel>
#include <QApplication>
#include <QDateTime>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../src/bus_support.h"
#include "loomcan/bobbin.h"
#include "loomcan/loomcan.h"
#include "loomcan/opc/binding/can_text.h"
#include "loomcan/opc/binding/locks.h"
#include "loomcan/opc/com/time.h"
#include "loomcan/opc/document/doc.h"
#include "loomcan/opc/tagdb/doc.h"
#include "loomcan/opc/tagdb/ranges.h"
#include "loomcan/opc/ui/engine_calls.h"
#include "loomcan/opc/ui/main_window.h"
#include "loomcan/opc/ui/views.h"
#include "loomcan/opc_client.h"
#include "plant_harness.h"

using namespace loomcan;
using namespace loomcan::opc;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint32_t kCanRecordBytes = 30;

std::string programDirectory() {
    char buf[4096];
    const auto n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string p(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    return p.substr(0, p.rfind('/'));
}

std::string readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string tail(const std::string& path, std::size_t bytes = 1500) {
    const std::string text = readWhole(path);
    return text.size() > bytes ? text.substr(text.size() - bytes) : text;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double maximum(const std::vector<double>& v) { return v.empty() ? -1 : *std::max_element(v.begin(), v.end()); }

// ---- 1. Start to serving ---------------------------------------------------------------------

tagdb::OLoomCANTag* addCanTag(tagdb::OLoomCANDevice& device, const std::string& name, std::int16_t range) {
    auto t = std::make_unique<tagdb::OLoomCANTag>();
    t->name = name;
    t->m_CANCH = range;
    t->LoomCANPortNo = device.portNo;
    t->strRange = t->strRange2 = std::string(tagdb::RangeName(range));
    t->canonicalType = com::VT_BSTR;
    t->value = com::Variant::text("");
    auto* raw = t.get();
    device.InsertTagByName(std::move(t));
    return raw;
}

tagdb::OLoomCANDevice& addDevice(document::CDoc& doc, const std::string& name, std::uint8_t port, bool simulated) {
    auto dev = std::make_unique<tagdb::OLoomCANDevice>();
    dev->name = name;
    dev->portNo = port;
    dev->baudIndex = 7;
    dev->simulate = simulated ? 1 : 0;
    dev->params.nID = tagdb::kLoomCANDeviceId;
    dev->params.deviceKind = tagdb::kLoomCANDeviceKind;
    dev->parent = &doc.root;
    auto& added = *dev;
    doc.root.groups.push_back(std::move(dev));
    return added;
}

// Port0 and Port1 on LoomCAN ports 0 and 1, each with a CAN In tag "In" and a CAN Out tag "Out".
std::string writeTwoDevices(const std::string& dir) {
    document::CDoc doc;
    for (std::uint8_t p = 0; p < 2; ++p) {
        auto& dev = addDevice(doc, "Port" + std::to_string(p), p, false);
        addCanTag(dev, "In", tagdb::kRangeCanIn);
        addCanTag(dev, "Out", tagdb::kRangeCanOut);
    }
    const std::string path = dir + "/two-devices.tdb";
    tagdb::SaveDocumentFile(doc, path);
    return path;
}

// A session bus with no service directories: nothing is activated behind the bench's back.
std::string writeBusConfig(const std::string& dir) {
    const std::string path = dir + "/bus.conf";
    std::ofstream(path) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type><listen>unix:dir="
                        << dir
                        << "</listen><auth>EXTERNAL</auth>"
                           "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    return path;
}

std::string realPath(const std::string& path) {
    char resolved[PATH_MAX] = {};
    return ::realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

// Engines of this hub that still run: processes of the build's spindle whose environment
// names this run's hub (zombies left out). Only what this run started can match.
std::vector<pid_t> enginesOfHub(const std::string& spindle, const std::string& hub) {
    std::vector<pid_t> found;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return found;
    const std::string wanted = "LOOMCAN_HUB=" + hub;
    while (const dirent* e = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        const std::string base = std::string("/proc/") + e->d_name;
        char exe[PATH_MAX] = {};
        const auto n = ::readlink((base + "/exe").c_str(), exe, sizeof exe - 1);
        if (n <= 0 || std::string(exe, static_cast<std::size_t>(n)) != spindle) continue;
        const std::string stat = readWhole(base + "/stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') continue;
        const std::string env = readWhole(base + "/environ");
        std::size_t at = 0;
        bool ours = false;
        while (at < env.size() && !ours) {
            const auto next = env.find('\0', at);
            ours = env.compare(at, (next == std::string::npos ? env.size() : next) - at, wanted) == 0;
            at = next == std::string::npos ? env.size() : next + 1;
        }
        if (ours) found.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(proc);
    return found;
}

bool processGone(pid_t pid) {
    const std::string stat = readWhole("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
}

struct Setup {
    std::string binDir, work, hub, tdb, spindle;
    std::map<std::string, std::string> env;  // the plant's, the data directory, the engine's path
};

// spindle --headless, a child of this process: seconds to status 10002, or negative.
double startEngine(bench::ChildProcess& engine, const Setup& s, const std::string& log) {
    std::uint32_t status = 0;
    if (LoomCAN_EngineStatus(&status) == BOBN_OK && status == LOOMCAN_ENGINE_READY)
        BOBN_WriteStatus(LOOMCAN_ENGINE_STOPPED);
    const auto t0 = Clock::now();
    if (!engine.start(s.binDir + "/spindle", {"--headless"}, s.env, log)) return -1;
    while (Clock::now() - t0 < std::chrono::seconds(60)) {
        if (LoomCAN_EngineStatus(&status) == BOBN_OK && status == LOOMCAN_ENGINE_READY) return seconds(Clock::now() - t0);
        if (!engine.alive()) return -1;
        ::usleep(500);
    }
    return -1;
}

struct StartResult {
    double seconds = -1;
    int exitStatus = -1;
    bool engineReadyAtAnswer = false;
};

// Starts the program, tries the first call every 5 ms until it is answered, then ends the
// program with SIGTERM.
StartResult startToServing(const Setup& s, bool window, const std::string& log,
                           const std::function<void()>& whileServing = {}) {
    StartResult r;
    bench::ChildProcess server;
    std::vector<std::string> args{s.tdb};
    if (!window) args.insert(args.begin(), "--headless");
    const auto t0 = Clock::now();
    if (!server.start(s.binDir + "/vestrel-rudido", args, s.env, log)) return r;
    std::shared_ptr<client::Connection> c;
    std::unique_ptr<client::Server> srv;
    while (Clock::now() - t0 < std::chrono::seconds(30) && server.alive()) {
        if (!c) c = client::Connection::open();
        if (c && c->CreateInstance(srv) == com::S_OK) {
            r.seconds = seconds(Clock::now() - t0);
            break;
        }
        ::usleep(5000);
    }
    std::uint32_t status = 0;
    r.engineReadyAtAnswer = LoomCAN_EngineStatus(&status) == BOBN_OK && status == LOOMCAN_ENGINE_READY;
    if (r.seconds < 0) std::fprintf(stderr, "opc_program_bench: no answer from the server:\n%s\n", tail(log).c_str());
    if (whileServing) whileServing();
    if (srv) srv->Release();
    srv.reset();
    c.reset();
    r.exitStatus = server.stop(std::chrono::seconds(20));
    return r;
}

void startCases(const Setup& s, int repeats) {
    std::printf("== 1. Start to serving: vestrel-rudido with two devices, first CreateInstance answered (%d starts each)\n",
                repeats);
    std::vector<double> headlessEngine, windowEngine, headlessNone, windowNone, engineStarts, engineCloses,
        startedEngineCloses;
    int badExits = 0, readyAtAnswer = 0, windowEngines = 0, leftRunning = 0, endedByUs = 0;
    const std::string logs = s.work + "/logs";
    ::mkdir(logs.c_str(), 0700);

    // The engine already running. The window asks it to close when the window ends, so it is
    // started again for every round.
    bench::ChildProcess engine;
    for (int round = 0; round < repeats; ++round) {
        const double up = startEngine(engine, s, logs + "/spindle.log");
        if (up < 0) {
            std::fprintf(stderr, "opc_program_bench: the engine did not come up:\n%s\n", tail(logs + "/spindle.log").c_str());
            engine.stop();
            return;
        }
        engineStarts.push_back(up);
        auto r = startToServing(s, false, logs + "/headless-engine.log");
        badExits += r.exitStatus != 0;
        if (r.seconds >= 0) headlessEngine.push_back(r.seconds);
        r = startToServing(s, true, logs + "/window-engine.log");
        badExits += r.exitStatus != 0;
        if (r.seconds >= 0) windowEngine.push_back(r.seconds);
        // The window's end asked the engine to close.
        const auto t0 = Clock::now();
        while (engine.alive() && Clock::now() - t0 < std::chrono::seconds(10)) ::usleep(2000);
        if (engine.alive()) {
            std::fprintf(stderr, "opc_program_bench: the engine did not close at the window's end; ending it\n");
            engine.stop();
        } else {
            engineCloses.push_back(seconds(Clock::now() - t0));
        }
    }

    // No engine: the window starts one through the client library and asks it to close at its end.
    for (int round = 0; round < repeats; ++round) {
        if (!enginesOfHub(s.spindle, s.hub).empty()) {
            std::fprintf(stderr, "opc_program_bench: an engine of this hub runs before the no-engine case\n");
            return;
        }
        BOBN_WriteStatus(LOOMCAN_ENGINE_STOPPED);
        auto r = startToServing(s, false, logs + "/headless-none.log");
        badExits += r.exitStatus != 0;
        if (r.seconds >= 0) headlessNone.push_back(r.seconds);
        std::vector<pid_t> started;
        r = startToServing(s, true, logs + "/window-none.log", [&] { started = enginesOfHub(s.spindle, s.hub); });
        badExits += r.exitStatus != 0;
        readyAtAnswer += r.engineReadyAtAnswer;
        if (r.seconds >= 0) windowNone.push_back(r.seconds);
        windowEngines += static_cast<int>(started.size());
        // The program has ended; the engines it started must end on its request.
        const auto t0 = Clock::now();
        auto running = [&] {
            return std::any_of(started.begin(), started.end(), [](pid_t p) { return !processGone(p); });
        };
        while (running() && Clock::now() - t0 < std::chrono::seconds(10)) ::usleep(2000);
        if (!started.empty() && !running()) startedEngineCloses.push_back(seconds(Clock::now() - t0));
        for (const pid_t p : started) {
            if (processGone(p)) continue;
            ++leftRunning;
            std::fprintf(stderr, "opc_program_bench: engine pid %d still runs 10 s after the window ended; ending it\n",
                         static_cast<int>(p));
            ::kill(p, SIGTERM);
            for (int i = 0; i < 500 && !processGone(p); ++i) ::usleep(10'000);
            if (!processGone(p)) ::kill(p, SIGKILL);
            ++endedByUs;
        }
    }

    const double base = median(headlessNone);
    std::printf("  %-36s %9s %9s %9s\n", "case", "median", "max", "ratio");
    const auto row = [&](const char* name, const std::vector<double>& v) {
        std::printf("  %-36s %7.3f s %7.3f s %9.2f  (%zu of %d answered)\n", name, median(v), maximum(v),
                    base > 0 ? median(v) / base : 0.0, v.size(), repeats);
    };
    row("headless, no engine (baseline)", headlessNone);
    row("headless, engine running", headlessEngine);
    row("window, engine running", windowEngine);
    row("window, no engine (window starts it)", windowNone);
    std::printf("  context: spindle --headless to status 10002: first start (device search) %.3f s, later starts "
                "median %.3f s, max %.3f s\n",
                engineStarts.empty() ? -1.0 : engineStarts.front(),
                median(std::vector<double>(engineStarts.begin() + (engineStarts.size() > 1 ? 1 : 0), engineStarts.end())),
                maximum(engineStarts));
    std::printf("  the running engine closed at the window's end: %zu of %d times (median %.3f s after it)\n",
                engineCloses.size(), repeats, median(engineCloses));
    std::printf("  engines the window started: %d in %d starts (ready when the first call was answered: %d); ended "
                "on its close request: %zu (median %.3f s after the program), left running: %d%s\n",
                windowEngines, repeats, readyAtAnswer, startedEngineCloses.size(), median(startedEngineCloses),
                leftRunning, endedByUs ? " (ended here by pid)" : "");
    std::printf("  program exits other than 0 on SIGTERM: %d\n", badExits);
    std::fflush(stdout);
}

// ---- 2. The window's GUI thread under the monitor -------------------------------------------------

class NoEngine final : public ui::EngineCalls {
public:
    void ActiveEngine() override {}
    void HideEngine() override {}
    void CloseEngine() override {}
    std::uint32_t EngineStatus() override { return LOOMCAN_ENGINE_READY; }
};

double threadCpuSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::int64_t nowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

constexpr int kTags = 100;
constexpr int kFramesPerMs = 9;  // 9000 frames/s: a 1 Mbit/s bus full of 8-byte standard frames

// The frames' sequence numbers, with the time each was handed to the tags (or the ring).
struct History {
    explicit History(std::size_t capacity) : written(capacity, 0) {}
    std::vector<std::int64_t> written;  // index: sequence number
    std::atomic<std::uint64_t> count{0};  // written[0..count) are set
};

binding::CanMessage frameOf(std::uint64_t seq) {
    binding::CanMessage m;
    m.id = 0x123;
    m.length = 8;
    for (int b = 0; b < 4; ++b) m.data[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(seq >> (8 * b));
    m.data[7] = 0xA5;
    return m;
}

int hexDigit(QChar c) {
    const char a = c.toLatin1();
    if (a >= '0' && a <= '9') return a - '0';
    if (a >= 'A' && a <= 'F') return a - 'A' + 10;
    if (a >= 'a' && a <= 'f') return a - 'a' + 10;
    return -1;
}

// The sequence number in a shown value ("t1238" and the data bytes, lowest first); -1 for none.
std::int64_t sequenceShown(const QString& text) {
    if (text.size() < 13 || text[0] != 't') return -1;
    std::int64_t seq = 0;
    for (int b = 0; b < 4; ++b) {
        const int hi = hexDigit(text[5 + 2 * b]), lo = hexDigit(text[6 + 2 * b]);
        if (hi < 0 || lo < 0) return -1;
        seq |= static_cast<std::int64_t>(hi * 16 + lo) << (8 * b);
    }
    return seq;
}

enum class Feed { TagValues, PortRing };

struct WindowFigures {
    double guiPercent = 0, processPercent = 0, checkPercent = 0, wall = 0;
    int refreshes = 0, lateRefreshes = 0, rowsVisible = 0;
    double meanIntervalMs = 0, maxIntervalMs = 0, worstAgeMs = 0;
    std::uint64_t frames = 0;
};

double processCpu() { return bench::processCpuSeconds(0); }

WindowFigures windowRun(Feed feed, bool monitor, double measureSeconds) {
    constexpr std::uint8_t kRingPort = 7;
    document::CDoc doc;
    doc.OnNewDocument();
    auto& dev = addDevice(doc, "Bus", kRingPort, feed == Feed::TagValues);
    std::vector<tagdb::OLoomCANTag*> tags;
    char name[16];
    for (int i = 0; i < kTags; ++i) {
        std::snprintf(name, sizeof name, "In%03d", i);
        tags.push_back(addCanTag(dev, name, tagdb::kRangeCanIn));
    }
    doc.pDevices = &dev;
    BOBN_ClearCAN_In(kRingPort);

    NoEngine engine;
    ui::WindowOptions options;
    options.engine = &engine;
    options.engineWait = std::chrono::milliseconds(0);
    options.splash = false;
    options.liveObjects = [] { return 0L; };
    ui::CMainFrame window(doc, {}, options);
    window.resize(1280, 1024);
    window.show();
    doc.UpdateAllViews(document::kHintRebuild);

    // The writer: 9 frames every millisecond. Into the tags as the binding's pass stores a
    // CAN In message (value, time stamp and quality under TagDataLock, one tag at a time),
    // or as records into the port's CAN In ring for the monitor's own pass to take.
    const std::size_t capacity = static_cast<std::size_t>((measureSeconds + 5) * 1000 * kFramesPerMs);
    History history(capacity);
    std::atomic<bool> writing{true};
    std::thread writer([&] {
        std::uint64_t seq = 0;
        auto next = Clock::now();
        while (writing.load() && seq + kFramesPerMs < capacity) {
            for (int k = 0; k < kFramesPerMs; ++k, ++seq) {
                const binding::CanMessage m = frameOf(seq);
                if (feed == Feed::TagValues) {
                    tagdb::OTag& tag = *tags[seq % kTags];
                    std::lock_guard guard(TagDataLock());
                    tag.SetValue(com::Variant::text(binding::CanMessageText(m)));
                    tag.timestamp = com::CoFileTimeNow();
                    tag.quality = com::OPC_QUALITY_GOOD;
                    history.written[seq] = nowNs();
                } else {
                    std::uint8_t record[kCanRecordBytes] = {};
                    for (int i = 0; i < 4; ++i) record[9 + i] = static_cast<std::uint8_t>(m.id >> (8 * i));
                    record[14] = m.length;
                    std::memcpy(record + 15, m.data.data(), 8);
                    BOBN_WriteCAN_In(kRingPort, kCanRecordBytes, record);
                    history.written[seq] = nowNs();
                }
                history.count.store(seq + 1, std::memory_order_release);
            }
            next += std::chrono::milliseconds(1);
            std::this_thread::sleep_until(next);
        }
    });

    // After each refresh of the list (the monitor's timer redraws the value columns), what it
    // shows is looked up. Written into the tags: a value replaced before the refresh is stale
    // by the time since it was replaced (the frame 100 later replaced it). Fed through the
    // ring: the first tag of the monitor's pass drains the port, so the others keep old
    // messages by design; but every pass stamps every tag, so the shown time stamp's age
    // says how old the row is.
    const std::uint64_t stride = kTags;
    ui::CTagView& list = window.tagView();
    bool measuring = false, pending = false;
    WindowFigures f;
    std::int64_t lastCheck = 0;
    double intervalSum = 0, checkCpu = 0;
    const auto check = [&] {
        pending = false;
        if (!measuring) return;
        const double cpu0 = threadCpuSeconds();
        const std::int64_t t = nowNs();
        const std::uint64_t known = history.count.load(std::memory_order_acquire);
        double worst = 0;
        const qint64 wallMs = QDateTime::currentMSecsSinceEpoch();
        for (int i = 0; i < list.topLevelItemCount(); ++i) {
            if (feed == Feed::PortRing) {
                const QDateTime shown =
                    QDateTime::fromString(list.topLevelItem(i)->text(ui::CTagView::kTimeStamp), "yyyy/MM/dd hh:mm:ss.zzz");
                if (shown.isValid()) worst = std::max(worst, static_cast<double>(wallMs - shown.toMSecsSinceEpoch()));
                continue;
            }
            const std::int64_t seq = sequenceShown(list.topLevelItem(i)->text(ui::CTagView::kValue));
            if (seq < 0) continue;
            const std::uint64_t replacedBy = static_cast<std::uint64_t>(seq) + stride;
            if (replacedBy >= known) continue;
            worst = std::max(worst, static_cast<double>(t - history.written[replacedBy]) / 1e6);
        }
        f.worstAgeMs = std::max(f.worstAgeMs, worst);
        f.lateRefreshes += worst > ui::CMainFrame::kMonitorPeriodMs;
        if (lastCheck != 0) {
            const double interval = static_cast<double>(t - lastCheck) / 1e6;
            intervalSum += interval;
            f.maxIntervalMs = std::max(f.maxIntervalMs, interval);
        }
        lastCheck = t;
        ++f.refreshes;
        checkCpu += threadCpuSeconds() - cpu0;
    };
    QObject::connect(list.model(), &QAbstractItemModel::dataChanged, &window, [&] {
        if (pending) return;
        pending = true;
        QTimer::singleShot(0, &window, check);
    });

    if (monitor) window.trigger(ui::kIdMonitor);
    // A loop of its own: the application's quit would close the window (and stop the monitor).
    const auto runFor = [](double s) {
        QEventLoop loop;
        QTimer::singleShot(static_cast<int>(s * 1000), &loop, &QEventLoop::quit);
        loop.exec();
    };
    runFor(1.0);  // settle
    const std::uint64_t frames0 = history.count.load();
    measuring = true;
    const double gui0 = threadCpuSeconds(), proc0 = processCpu();
    const auto t0 = Clock::now();
    runFor(measureSeconds);
    f.wall = seconds(Clock::now() - t0);
    const double gui1 = threadCpuSeconds(), proc1 = processCpu();
    measuring = false;
    f.frames = history.count.load() - frames0;
    if (monitor) window.trigger(ui::kIdMonitor);
    writing = false;
    writer.join();

    f.guiPercent = 100.0 * (gui1 - gui0 - checkCpu) / f.wall;
    f.checkPercent = 100.0 * checkCpu / f.wall;
    f.processPercent = 100.0 * (proc1 - proc0) / f.wall;
    f.meanIntervalMs = f.refreshes > 1 ? intervalSum / (f.refreshes - 1) : 0;
    const int rowHeight = list.topLevelItemCount() > 0 ? list.visualItemRect(list.topLevelItem(0)).height() : 0;
    f.rowsVisible = rowHeight > 0 ? std::min(kTags, list.viewport()->height() / rowHeight) : 0;
    BOBN_ClearCAN_In(kRingPort);
    return f;
}

void windowCases(double measureSeconds) {
    std::printf("\n== 2. The window's GUI thread, monitor on 100 CAN In tags, %.0f s each (offscreen, in this process)\n",
                measureSeconds);
    const WindowFigures idle = windowRun(Feed::TagValues, false, measureSeconds);
    const WindowFigures values = windowRun(Feed::TagValues, true, measureSeconds);
    const WindowFigures ring = windowRun(Feed::PortRing, true, measureSeconds);
    std::printf("  window 1280x1024, %d of %d rows visible; refresh every %d ms\n", values.rowsVisible, kTags,
                ui::CMainFrame::kMonitorPeriodMs);
    std::printf("  %-58s %8s %7s %9s %9s %14s\n", "case", "GUI", "ratio", "process", "refreshes", "worst staleness");
    const auto row = [&](const char* label, const WindowFigures& f, bool monitored) {
        std::printf("  %-58s %6.1f %% %7.2f %7.1f %% %9d", label, f.guiPercent,
                    idle.guiPercent > 0 ? f.guiPercent / idle.guiPercent : 0.0, f.processPercent, f.refreshes);
        if (monitored)
            std::printf("  %6.1f ms = %.2f refreshes (more than one refresh behind: %d times); refresh interval "
                        "mean %.0f ms, max %.0f ms; %.0f frames/s\n",
                        f.worstAgeMs, f.worstAgeMs / ui::CMainFrame::kMonitorPeriodMs, f.lateRefreshes,
                        f.meanIntervalMs, f.maxIntervalMs, static_cast<double>(f.frames) / f.wall);
        else
            std::printf("  (baseline; %.0f frames/s into the tags, nothing shown)\n", static_cast<double>(f.frames) / f.wall);
    };
    row("monitor off, window idle (baseline)", idle, false);
    row("monitor on, 100 tag values changed as the binding stores them", values, true);
    row("monitor on, its own pass on a port ring fed 9000 records/s", ring, true);
    std::printf("  (staleness: values written into the tags: the time since the value a row shows was replaced; ring: "
                "the age of the time stamp a row shows, which every pass renews)\n");
    std::printf("  GUI goal <= 25 %% of a core: %s; staleness goal <= 1 refresh: %s\n",
                values.guiPercent <= 25 && ring.guiPercent <= 25 ? "met" : "NOT met",
                values.lateRefreshes == 0 && ring.lateRefreshes == 0 ? "met" : "NOT met");
    std::printf("  (GUI: the GUI thread's processor time as %% of a core, the bench's own look at the list (%.2f %%) taken "
                "off; process: every thread, the writer's and the monitor's included)\n",
                values.checkPercent);
}

}  // namespace

int main(int argc, char** argv) {
    // The plant, the engine, the server and this process share a hub of the run's own: the
    // hub library attaches before main, so the name comes in the environment.
    const char* hub = std::getenv("LOOMCAN_HUB");
    if (hub == nullptr || std::strcmp(hub, "loomcan") == 0) {
        std::fprintf(stderr, "opc_program_bench: needs a hub of its own: tests/support/hub_sandbox.sh %s [SECONDS] [STARTS]\n",
                     argv[0]);
        return 2;
    }
    const double measureSeconds = argc > 1 ? std::max(1.0, std::atof(argv[1])) : 10.0;
    const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;

    Setup s;
    s.hub = hub;
    s.binDir = programDirectory();
    s.spindle = realPath(s.binDir + "/spindle");
    const char* scratch = std::getenv("LOOMCAN_TEST_SCRATCH");
    std::string pattern = std::string(scratch != nullptr ? scratch : "/tmp") + "/opc-program-bench.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return 1;
    s.work = pattern;
    // The window's profile (recent files) and the engine's stay in the work directory.
    ::setenv("XDG_CONFIG_HOME", (s.work + "/config").c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);

    pid_t bus = -1;
    const std::string address = client::startBus({"--config-file=" + writeBusConfig(s.work)}, bus);
    if (address.empty()) {
        std::fprintf(stderr, "opc_program_bench: no dbus-daemon\n");
        return 1;
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    s.tdb = writeTwoDevices(s.work);

    {
        bench::PlantProcess plant;
        const std::string plantText = "bus line\nboard b2 vendor=0x10B5 device=0x9030 subvendor=0x4F52 subsystem=0xC210 "
                                      "ports=2 bus=line\n";
        if (!plant.start(s.binDir, s.work, plantText, "")) {
            client::stopBus(bus);
            return 1;
        }
        s.env = plant.env();
        s.env["LOOMCAN_DATA_DIR"] = s.work + "/data";
        s.env["LOOMCAN_ENGINE"] = s.binDir + "/spindle";
        ::mkdir((s.work + "/data").c_str(), 0700);
        startCases(s, repeats);
        plant.stop();
    }
    client::stopBus(bus);
    const auto left = enginesOfHub(s.spindle, s.hub);
    if (!left.empty()) std::fprintf(stderr, "opc_program_bench: %zu engine(s) of this hub still run\n", left.size());

    int qtArgc = 1;
    char* qtArgv[] = {argv[0], nullptr};
    QApplication app(qtArgc, qtArgv);
    QApplication::setQuitOnLastWindowClosed(false);
    windowCases(measureSeconds);
    return left.empty() ? 0 : 1;
}
