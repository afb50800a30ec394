// The engine on the simulated plant, as users run it: loomcan-sim and spindle --headless as
// child processes, this program as the application (libloomcan) and as a peer on each
// port's virtual bus. Every CAN port sits on a bus of its own at 1 Mbit/s, so each port
// can reach its own physical limit. Cases:
//  0. baselines without the engine: bus peers alone, 1, 6 and 50 buses at once;
//  1. serial converters, Plover (115200 baud) and Dunlin (921600 baud): send and receive
//     against the line rate computed from the frame text (goal: receive >= 0.9);
//  2. Gannet: receive, send and both at once against the bus limit, and the time from
//     LoomCAN_Send to the frame on an otherwise silent bus;
//  3. a board port and a Tarrock port, each way and both ways (goal >= 0.9 of the bus
//     limit), then 4 board ports and 2 Tarrock ports streaming at once;
//  4. the whole engine: start to status 10002 from the searched-device file of the default
//     plant, and a plant of 50 CAN ports all streaming at once.
// Each table gives frames/s, the limit, the ratio, frames lost (by the full-ring rule and
// otherwise) and the processor use of spindle, loomcan-sim and this program. Further cases
// (5-8: a hostile Gannet, latency, the idle engine, Show Message) follow; 9-11 measure the
// engine against a baseline engine (--baseline-engine PATH, run alternately in one run):
// its processor time per frame moved by family, 50 ports receiving at 250 kbit/s (loss and
// latency), and the idle engine with 50 opened ports (processor, and a frame after a
// silence).
// Run through bench/run.sh, which gives the run a hub of its own; arguments name the cases
// to run (baseline, serial, gannet, drivers, start, fifty, hostile, latency, idle, show,
// cost, fifty250, idlecmp), all without.
#include <limits.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "loomcan/bobbin.h"
#include "loomcan/loomcan.h"
#include "loomcan/sim/sim_clock.h"
#include "loomcan/sim/virtual_bus.h"
#include "../engine/workers/src/gannet_test_support.h"
#include "plant_harness.h"

namespace {

using namespace loomcan;
using namespace loomcan::bench;
using namespace std::chrono_literals;
using sim::monotonicNs;

constexpr std::uint32_t kBitRate = 1'000'000;
constexpr double kGoal = 0.9;
constexpr auto kQuiet = 400ms;

// Device type codes in the mapping table.
constexpr std::int32_t kTypeGannet = 1000, kTypePlover = 1001, kTypeDunlin = 1002, kTypeTarrock2 = 1004,
                       kTypeCorvinaA4 = 2001;

struct Setup {
    std::string binDir;
    std::string engineDir;    // where the spindle under test lies (binDir unless told)
    std::string baselineDir;  // a baseline engine's directory (--baseline-engine), or empty
    std::string scratch;
    std::string driverDir;  // the two driver libraries without the trace libraries
};

// One LoomCAN port under test and the bench's peer on its bus.
struct Lane {
    std::string name;
    int port = -1;
    std::string bus;
    std::unique_ptr<sim::BusPort> peer;
};

struct LaneResult {
    StreamStats tx;  // application -> bus
    StreamStats rx;  // bus -> application
    double wireRate = 0;  // frames/s that went on the lane's bus while the sources ran
    // Frames that found the device's receive queue on the bus full: its controller was not
    // emptied in time (an overrun, as on hardware whose driver falls behind).
    std::uint64_t deviceOverruns = 0;
    // Frames that found the bench's own peer's queue full: the bench fell behind, not the
    // engine (loss there is the bench's, whichever direction it shows in).
    std::uint64_t peerOverruns = 0;
};

std::uint64_t framesOnBus(const std::string& bus) {
    auto info = sim::inspectBus(bus);
    return info ? info->framesSent : 0;
}

// Overruns counted by the ports of the bus that are not the bench's (`peer` false), or by
// the bench's own peers (`peer` true).
std::uint64_t busOverruns(const std::string& bus, bool peer) {
    auto info = sim::inspectBus(bus);
    std::uint64_t n = 0;
    if (info)
        for (const auto& p : info->ports)
            if ((p.label == "bench-peer") == peer) n += p.errors.overruns;
    return n;
}
std::uint64_t deviceOverruns(const std::string& bus) { return busOverruns(bus, false); }

struct RunResult {
    std::vector<LaneResult> lanes;
    CpuMeter cpu;
};

// ---- Output ------------------------------------------------------------------------

void printTableHead() {
    std::printf("  %-24s %-9s %9s %9s %6s %-11s %8s %8s %6s %6s  %s\n", "port", "direction", "frames/s", "limit", "ratio",
                "goal", "offered", "received", "lost:ring", "other", "note");
}

void printRow(const std::string& port, const char* direction, const StreamStats& s, double limit, double goal,
              const std::string& note = "") {
    const double rate = s.rate();
    const double ratio = limit > 0 ? rate / limit : 0;
    char goalText[16] = "-";
    if (goal > 0) std::snprintf(goalText, sizeof goalText, ">=%.2f %s", goal, ratio >= goal ? "met" : "MISS");
    std::printf("  %-24s %-9s %9.0f %9.0f %6.3f %-11s %8llu %8llu %9llu %6llu  %s\n", port.c_str(), direction, rate, limit,
                ratio, goalText, static_cast<unsigned long long>(s.offered), static_cast<unsigned long long>(s.received),
                static_cast<unsigned long long>(s.lostAllowed), static_cast<unsigned long long>(s.lostOther + s.outOfOrder),
                note.c_str());
}

void printCpu(const CpuMeter& cpu) {
    std::printf("  processor: %s\n", cpu.describe().c_str());
    if (!cpu.machineBound()) return;
    const double others = cpu.machinePercent() - cpu.oursPercentOfMachine();
    if (others >= 25)
        std::printf("  -> the machine, not the engine, may be the limit here: its %u cores were %.0f%% busy, %.0f%% of it "
                    "other processes'\n",
                    coreCount(), cpu.machinePercent(), others);
    else
        std::printf("  -> the machine is the limit here: its %u cores were %.0f%% busy, nearly all of it ours\n", coreCount(),
                    cpu.machinePercent());
}

// The processor use of a run, and where frames overran a queue on the bus: at the engine's
// devices, or at the bench's own peers (then the bench, not the engine, fell behind).
void printRun(const RunResult& r) {
    printCpu(r.cpu);
    std::uint64_t devices = 0, peers = 0;
    for (const auto& l : r.lanes) {
        devices += l.deviceOverruns;
        peers += l.peerOverruns;
    }
    if (devices != 0 || peers != 0)
        std::printf("  overruns on the bus: %llu at the engine's devices, %llu at the bench's own peers (the bench's, "
                    "not the engine's)\n",
                    static_cast<unsigned long long>(devices), static_cast<unsigned long long>(peers));
}

// Loss at the receiving end that no full ring and no bus queue explains: where it goes.
void explainDeviceLoss(const RunResult& r) {
    std::uint64_t lost = 0, overruns = 0;
    for (const auto& l : r.lanes) {
        lost += l.rx.lostOther;
        overruns += l.deviceOverruns;
    }
    if (lost == 0) return;
    std::printf("  -> %llu frames lost on the way in, %llu of them at the devices' queues on the bus. A device whose worker\n"
                "     is not scheduled in time overruns its receive buffer; a board port then reports trouble through\n"
                "     CAN_Status and its worker configures it again from state 10 (some 320 ms off the bus).\n",
                static_cast<unsigned long long>(lost), static_cast<unsigned long long>(overruns));
}

std::string offeredNote(const StreamStats& s, double seconds) {
    char text[64];
    std::snprintf(text, sizeof text, "peer offered %.0f/s", static_cast<double>(s.offered) / seconds);
    return text;
}

// ---- Running streams ------------------------------------------------------------------

CpuMeter meterFor(pid_t engine, pid_t plant) {
    CpuMeter meter;
    if (engine > 0) meter.add("spindle", engine);
    if (plant > 0) meter.add("loomcan-sim", plant);
    meter.add("plant_bench", 0);
    return meter;
}

// Streams on `lanes` for `duration`: the application keeps CAN Out filled to `depth`
// (send), and/or the bus peers send at `floodRate` frames/s, 0 meaning back to back
// (receive). Afterwards records still waiting in CAN Out get at most `drainLimit` to go.
RunResult runStreams(std::vector<Lane*> lanes, bool send, bool receive, double floodRate, unsigned depth,
                     std::chrono::milliseconds duration, CpuMeter meter, std::chrono::milliseconds drainLimit = 3s) {
    RunResult result;
    result.lanes.resize(lanes.size());
    BusFlooder flooder;
    BusCollector collector;
    AppSender sender;
    AppReceiver receiver;
    for (std::size_t i = 0; i < lanes.size(); ++i) {
        if (send) {
            sender.add(lanes[i]->port, depth, &result.lanes[i].tx);
            collector.add(lanes[i]->peer.get(), &result.lanes[i].tx);
        }
        if (receive) {
            flooder.add(lanes[i]->peer.get(), floodRate, &result.lanes[i].rx);
            receiver.add(lanes[i]->port, &result.lanes[i].rx);
        }
    }
    collector.start();
    receiver.start();
    std::vector<std::uint64_t> wireBefore, overrunsBefore, peerOverrunsBefore;
    for (auto* lane : lanes) {
        wireBefore.push_back(framesOnBus(lane->bus));
        overrunsBefore.push_back(deviceOverruns(lane->bus));
        peerOverrunsBefore.push_back(busOverruns(lane->bus, true));
    }
    meter.begin();
    if (send) sender.start(duration);
    if (receive) flooder.start(duration);
    sender.join();
    flooder.join();
    meter.end();
    result.cpu = meter;
    for (std::size_t i = 0; i < lanes.size(); ++i)
        result.lanes[i].wireRate = static_cast<double>(framesOnBus(lanes[i]->bus) - wireBefore[i]) / meter.wallSeconds();
    const auto drainEnd = std::chrono::steady_clock::now() + drainLimit;
    while (send && std::chrono::steady_clock::now() < drainEnd) {
        bool empty = true;
        for (auto* lane : lanes) {
            std::uint16_t waiting = 0;
            BOBN_GetCAN_Out_TotalCount(static_cast<std::uint32_t>(lane->port), &waiting);
            empty = empty && waiting == 0;
        }
        if (empty) break;
        std::this_thread::sleep_for(5ms);
    }
    sender.withdrawWaiting();
    collector.stopWhenQuiet(kQuiet);
    receiver.stopWhenQuiet(kQuiet);
    for (auto& r : result.lanes)
        if (send) r.tx.finish(false);
    for (std::size_t i = 0; i < lanes.size(); ++i) {
        result.lanes[i].deviceOverruns = deviceOverruns(lanes[i]->bus) - overrunsBefore[i];
        result.lanes[i].peerOverruns = busOverruns(lanes[i]->bus, true) - peerOverrunsBefore[i];
    }
    return result;
}

// Fresh peers on `bus` names that no plant uses: the bus and the bench alone.
struct BaselineResult {
    std::vector<StreamStats> streams;
    CpuMeter cpu;
};

BaselineResult busBaseline(int buses, std::chrono::milliseconds duration) {
    BaselineResult result;
    result.streams.resize(static_cast<std::size_t>(buses));
    std::vector<std::unique_ptr<sim::BusPort>> senders, receivers;
    BusFlooder flooder;
    BusCollector collector;
    for (int i = 0; i < buses; ++i) {
        const std::string bus = "base" + std::to_string(buses) + "-" + std::to_string(i);
        auto a = sim::joinBus(bus, "bench-tx");
        auto b = sim::joinBus(bus, "bench-rx");
        if (!a || !b) {
            std::fprintf(stderr, "plant_bench: cannot join bus %s\n", bus.c_str());
            std::exit(1);
        }
        (*a)->setBitRate(kBitRate);
        (*b)->setBitRate(kBitRate);
        flooder.add(a->get(), 0, &result.streams[static_cast<std::size_t>(i)]);
        collector.add(b->get(), &result.streams[static_cast<std::size_t>(i)]);
        senders.push_back(std::move(*a));
        receivers.push_back(std::move(*b));
    }
    result.cpu.add("plant_bench", 0);
    collector.start();
    result.cpu.begin();
    flooder.start(duration);
    flooder.join();
    result.cpu.end();
    collector.stopWhenQuiet(kQuiet);
    for (auto& s : result.streams) s.finish(false);
    return result;
}

struct Summary {
    double mean = 0, min = 0, total = 0;
    std::uint64_t lostOther = 0, lostAllowed = 0;
};

template <typename Get>
Summary summarise(std::size_t n, Get get) {
    Summary s;
    s.min = 1e18;
    for (std::size_t i = 0; i < n; ++i) {
        const StreamStats& st = get(i);
        s.total += st.rate();
        s.min = std::min(s.min, st.rate());
        s.lostOther += st.lostOther + st.outOfOrder;
        s.lostAllowed += st.lostAllowed;
    }
    s.mean = n > 0 ? s.total / static_cast<double>(n) : 0;
    if (n == 0) s.min = 0;
    return s;
}

// ---- Latency ------------------------------------------------------------------------------

struct LatencyFigures {
    std::size_t samples = 0, sent = 0;
    std::vector<std::size_t> missing;  // sequence numbers that never arrived
    std::size_t early = 0;             // frames stamped before their send: arrived, not measured
    double medianMs = 0, p90Ms = 0, maxMs = 0, minMs = 0;
};

// Sends `samples` frames, `perSecond` a second with a little jitter, on an otherwise silent
// bus; each one's time from LoomCAN_Send to its end of frame on the bus.
LatencyFigures measureLatency(int port, sim::BusPort& peer, std::size_t samples, double perSecond) {
    std::vector<std::uint64_t> sentNs(samples, 0);
    std::vector<bool> seen(samples, false);
    std::vector<double> latencies;
    const std::uint64_t t0 = monotonicNs();
    const auto period = static_cast<std::uint64_t>(1e9 / perSecond);
    std::uint32_t jitter = 12345;
    std::uint64_t nextAt = t0;
    std::size_t k = 0;
    std::uint64_t lastSendNs = t0;
    std::size_t early = 0;
    for (;;) {
        const std::uint64_t now = monotonicNs();
        if (k < samples && now >= nextAt) {
            const sim::CanFrame f = sequenceFrame(static_cast<std::uint32_t>(k));
            sentNs[k] = monotonicNs();
            LoomCAN_Send(static_cast<std::uint32_t>(port), f.id, 0, 0, f.length, f.data);
            lastSendNs = sentNs[k];
            ++k;
            jitter = jitter * 1103515245u + 12345u;
            nextAt = t0 + k * period + (jitter >> 8) % (period / 2);
        }
        while (auto got = peer.receive(std::chrono::microseconds(0))) {
            const std::uint32_t seq = sequenceOf(got->frame.data);
            if (seq >= samples || sentNs[seq] == 0 || seen[seq]) continue;
            // The bus stamps in whole microseconds, so a frame may end up to 1 us "before" its
            // send; and a device modelled sending back to back may be stamped earlier still.
            // Such a frame arrived, but its stamp gives no latency: it is counted, not measured
            // (an unsigned difference once printed 18446744073709 ms).
            seen[seq] = true;
            const auto latencyNs = static_cast<std::int64_t>(got->timestampUs * 1000) - static_cast<std::int64_t>(sentNs[seq]);
            if (latencyNs < -1000) {
                ++early;
                continue;
            }
            latencies.push_back(static_cast<double>(std::max<std::int64_t>(latencyNs, 0)) / 1e6);
        }
        if (latencies.size() + early >= samples) break;
        if (k >= samples && now > lastSendNs + 4'000'000'000ULL) break;
        sim::sleepUntilNs(now + 200'000);
    }
    LatencyFigures f;
    for (std::size_t i = 0; i < k; ++i)
        if (!seen[i]) f.missing.push_back(i);
    f.sent = k;
    f.early = early;
    f.samples = latencies.size();
    if (latencies.empty()) return f;
    std::sort(latencies.begin(), latencies.end());
    const auto at = [&](double q) { return latencies[std::min(latencies.size() - 1, static_cast<std::size_t>(q * static_cast<double>(latencies.size())))]; };
    f.medianMs = at(0.5);
    f.p90Ms = at(0.9);
    f.maxMs = latencies.back();
    f.minMs = latencies.front();
    return f;
}

void printLatency(const char* what, const LatencyFigures& f) {
    std::printf("  %-44s %3zu of %3zu samples: median %7.1f ms, p90 %7.1f ms, max %7.1f ms (min %.2f ms)\n", what,
                f.samples, f.sent, f.medianMs, f.p90Ms, f.maxMs, f.minMs);
    if (!f.missing.empty()) {
        std::printf("  %-44s never arrived:", "");
        for (std::size_t i : f.missing) std::printf(" %zu", i);
        std::printf("\n");
    }
    if (f.early != 0) std::printf("  %-44s %zu stamped before their send: not measured\n", "", f.early);
}

// ---- Plants -------------------------------------------------------------------------------

std::string tail(const std::string& path, std::size_t bytes = 2000) {
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.size() > bytes ? text.substr(text.size() - bytes) : text;
}

// A plant and its engine, started from a searched-device file written here (no search).
struct Rig {
    PlantProcess plant;
    EngineProcess engine;
    std::vector<MappedPort> mapping;
    double readySeconds = 0;
    std::string engineLog;

    ~Rig() {
        engine.stop();
        plant.stop();
    }
};

bool startRig(Rig& rig, const Setup& setup, const std::string& name, const std::string& plantText,
              const std::function<DeviceList(const PlantProcess&)>& devices,
              const std::map<std::string, std::string>& engineEnv = {},
              const std::vector<std::string>& engineArgs = {"--headless"}) {
    const std::string work = setup.scratch + "/" + name;
    ::mkdir(work.c_str(), 0700);
    if (!rig.plant.start(setup.binDir, work, plantText, setup.driverDir)) return false;
    const std::string dataDir = work + "/data";
    if (devices && !writeSearchedDevices(dataDir, devices(rig.plant))) return false;
    rig.engineLog = work + "/engine.log";
    auto env = rig.plant.env();
    for (const auto& [key, value] : engineEnv) env[key] = value;
    if (!rig.engine.start(setup.engineDir, env, dataDir, rig.engineLog, engineArgs)) return false;
    rig.readySeconds = rig.engine.waitReady(60s);
    if (rig.readySeconds < 0) {
        std::fprintf(stderr, "plant_bench: the engine did not publish its mapping:\n%s\n", tail(rig.engineLog).c_str());
        return false;
    }
    rig.mapping = readMapping();
    return true;
}

// The LoomCAN port of a device in the mapping, or -1.
int findPort(const std::vector<MappedPort>& mapping, std::int32_t type, std::int32_t id, int local = 1) {
    for (const auto& m : mapping)
        if (m.type == type && m.id == id && m.local == local) return m.port;
    return -1;
}

std::unique_ptr<sim::BusPort> joinPeer(const std::string& bus) {
    auto port = sim::joinBus(bus, "bench-peer");
    if (!port) {
        std::fprintf(stderr, "plant_bench: cannot join bus %s: %s\n", bus.c_str(), port.error().text().c_str());
        return nullptr;
    }
    return std::move(*port);
}

bool makeLane(Lane& lane, const std::string& name, int port, const std::string& bus) {
    lane.name = name;
    lane.port = port;
    lane.bus = bus;
    if (port < 0) {
        std::fprintf(stderr, "plant_bench: %s is not in the mapping\n", name.c_str());
        return false;
    }
    lane.peer = joinPeer(bus);
    return lane.peer != nullptr;
}

bool probe(std::vector<Lane*> lanes, std::chrono::milliseconds limit, std::uint32_t bitRate = kBitRate) {
    std::vector<std::pair<int, sim::BusPort*>> ports;
    for (auto* l : lanes) ports.emplace_back(l->port, l->peer.get());
    const double seconds = openAndProbe(ports, limit, bitRate);
    if (seconds < 0) {
        std::fprintf(stderr, "plant_bench: a port did not pass frames both ways within %lld ms\n",
                     static_cast<long long>(limit.count()));
        for (auto* l : lanes) {
            auto info = sim::inspectBus(l->bus);
            if (!info) continue;
            for (const auto& p : info->ports)
                std::fprintf(stderr, "  bus %s: %s (pid %d) %u bit/s, bus errors %u, overruns %u, queued %zu%s\n",
                             l->bus.c_str(), p.label.c_str(), p.ownerPid, p.bitRate, p.errors.busErrors, p.errors.overruns,
                             p.queued, p.errors.busOff ? ", bus-off" : "");
        }
        return false;
    }
    return true;
}

std::uint32_t ipNumber(const std::string& text) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (std::sscanf(text.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) != 4) return 0;
    return a << 24 | b << 16 | c << 8 | d;
}

// ---- Cases ----------------------------------------------------------------------------------

// Per-bus rate the bench's own peers reached without the engine, by number of buses at once.
std::map<int, double> g_baselinePerBus;

void printBaselineFor(int buses) {
    const auto it = g_baselinePerBus.find(buses);
    if (it != g_baselinePerBus.end())
        std::printf("  baseline: the bench's bus peers alone reached %.0f frames/s per bus with %d buses at once "
                    "(ratio %.3f)\n",
                    it->second, buses, it->second / busLimit(kBitRate));
}

void baselines() {
    std::printf("\n== 0. Baseline: the virtual bus alone, no engine (bench peers, %u Mbit/s, frames of %.1f bits on "
                "average)\n",
                kBitRate / 1'000'000, meanFrameBits());
    const double limit = busLimit(kBitRate);
    for (int buses : {1, 6, 50}) {
        const auto duration = buses == 1 ? 2000ms : 2500ms;
        const BaselineResult r = busBaseline(buses, duration);
        const Summary s = summarise(r.streams.size(), [&](std::size_t i) -> const StreamStats& { return r.streams[i]; });
        g_baselinePerBus[buses] = s.mean;
        std::printf("  %2d bus%s at once: per bus mean %7.0f frames/s (min %7.0f), limit %7.0f, ratio %.3f; lost %llu; "
                    "processor: plant_bench %.0f%% of one core, machine %.0f%% busy\n",
                    buses, buses == 1 ? "  " : "es", s.mean, s.min, limit, s.mean / limit,
                    static_cast<unsigned long long>(s.lostOther + s.lostAllowed), r.cpu.percentOfCore("plant_bench"),
                    r.cpu.machinePercent());
        if (r.cpu.machineBound()) std::printf("  -> the machine is the limit for %d buses at once\n", buses);
    }
}

constexpr const char* kBenchPlant = R"(# plant_bench: every CAN port on a bus of its own
bus gw
bus pl
bus du
bus b1
bus b2
bus b3
bus b4
bus t1
bus t2
gannet  gw1  address=auto  bus=gw
plover  pl1  com=11        bus=pl
dunlin  du1  com=12        bus=du
board   cv4  vendor=0x10B5 device=0x9050 subvendor=0x4F52 subsystem=0xC400 ports=4 bus=b1,b2,b3,b4
tarrock tk2  com=22 ports=2 bus=t1,t2
)";

void serialCase(Rig& rig, const char* title, std::int32_t type, unsigned com, const std::string& bus, unsigned baud,
                int batch) {
    Lane lane;
    if (!makeLane(lane, std::string(title) + " (COM " + std::to_string(com) + ")", findPort(rig.mapping, type,
                  static_cast<std::int32_t>(com)), bus) || !probe({&lane}, 10s))
        return;
    const double sendLimit = lineLimit(baud, kFrameTextBytes + 1);  // the host sends the text's zero byte too
    const double receiveLimit = lineLimit(baud, kFrameTextBytes);
    const auto duration = 3000ms;
    const auto send = runStreams({&lane}, true, false, 0, static_cast<unsigned>(sendLimit / 5), duration,
                                 meterFor(rig.engine.pid(), rig.plant.pid()));
    drainPort(lane.port, *lane.peer);
    const auto receive = runStreams({&lane}, false, true, receiveLimit, 0, duration, meterFor(rig.engine.pid(), rig.plant.pid()));
    std::printf("\n  %s at %u baud, LoomCAN port %d, CAN at 1 Mbit/s; line limit from %u-byte frame texts at 10 bits "
                "a byte\n",
                title, baud, lane.port, kFrameTextBytes);
    printTableHead();
    const auto& tx = send.lanes[0].tx;
    const auto& rx = receive.lanes[0].rx;
    const double cycleMs = tx.rate() > 0 ? 1000.0 * batch / tx.rate() : 0;
    char note[96];
    if (tx.rate() >= kGoal * sendLimit)
        std::snprintf(note, sizeof note, "the line bounds it (%d per send step)", batch);
    else
        std::snprintf(note, sizeof note, "%d per send step: one step every %.2f ms", batch, cycleMs);
    printRow(lane.name, "send", tx, sendLimit, 0, note);
    printRun(send);
    printRow(lane.name, "receive", rx, receiveLimit, kGoal, offeredNote(rx, 3.0));
    printRun(receive);
    LoomCAN_CloseCAN(static_cast<std::uint32_t>(lane.port));
}

void gannetCase(Rig& rig) {
    Lane lane;
    const std::string address = rig.plant.gannetAddress("gw1");
    if (!makeLane(lane, "Gannet (" + address + ")", findPort(rig.mapping, kTypeGannet, static_cast<std::int32_t>(ipNumber(address))),
                  "gw") ||
        !probe({&lane}, 15s))
        return;
    const double limit = busLimit(kBitRate);
    const auto meter = [&] { return meterFor(rig.engine.pid(), rig.plant.pid()); };
    const auto receive = runStreams({&lane}, false, true, 0, 0, 2000ms, meter());
    drainPort(lane.port, *lane.peer);
    const auto send = runStreams({&lane}, true, false, 0, 30, 4000ms, meter(), 4s);
    drainPort(lane.port, *lane.peer);
    const auto both = runStreams({&lane}, true, true, 0, 1000, 3000ms, meter(), 1s);
    drainPort(lane.port, *lane.peer);
    std::printf("\n== 2. Gannet converter, LoomCAN port %d, 1 Mbit/s, bus limit %.0f frames/s\n", lane.port, limit);
    printTableHead();
    printRow(lane.name, "receive", receive.lanes[0].rx, limit, 0, offeredNote(receive.lanes[0].rx, 2.0));
    printRun(receive);
    char sendNote[128];
    const double steps = send.lanes[0].tx.rate() / 10;
    std::snprintf(sendNote, sizeof sendNote, "bus silent: 10 per send step, one step every %.2f ms",
                  steps > 0 ? 1000 / steps : 0.0);
    printRow(lane.name, "send", send.lanes[0].tx, limit, 0, sendNote);
    printRun(send);
    const auto& btx = both.lanes[0].tx;
    const auto& brx = both.lanes[0].rx;
    printRow(lane.name, "both:send", btx, limit, 0, "received traffic brings the send step");
    printRow(lane.name, "both:recv", brx, limit, 0, offeredNote(brx, 3.0));
    std::printf("  %-24s %-9s %9.0f %9.0f %6.3f %-11s (frames on the wire, both directions)\n", lane.name.c_str(), "both:wire",
                both.lanes[0].wireRate, limit, both.lanes[0].wireRate / limit, "-");
    printRun(both);

    const LatencyFigures latency = measureLatency(lane.port, *lane.peer, 40, 8);
    std::printf("  latency, LoomCAN_Send to end of frame on an otherwise silent bus (8 frames a second):\n");
    printLatency("Gannet", latency);
    std::printf("  -> the worker's wait for converter data in state 40 ends at once when CAN Out receives a record\n"
                "     (its doorbell), so a frame does not wait out the second of silence before the link check.\n");
    LoomCAN_CloseCAN(static_cast<std::uint32_t>(lane.port));
}

void driverCase(Rig& rig) {
    Lane board[4], module[2];
    for (int l = 0; l < 4; ++l)
        if (!makeLane(board[l], "Corvina-A4 board 0 port " + std::to_string(l + 1), findPort(rig.mapping, kTypeCorvinaA4, 0, l + 1),
                      "b" + std::to_string(l + 1)))
            return;
    for (int l = 0; l < 2; ++l)
        if (!makeLane(module[l], "Tarrock-2 COM 22 port " + std::to_string(l + 1), findPort(rig.mapping, kTypeTarrock2, 22, l + 1),
                      "t" + std::to_string(l + 1)))
            return;
    std::vector<Lane*> all{&board[0], &board[1], &board[2], &board[3], &module[0], &module[1]};
    if (!probe(all, 20s)) return;
    const double limit = busLimit(kBitRate);
    const auto meter = [&] { return meterFor(rig.engine.pid(), rig.plant.pid()); };
    std::printf("\n== 3. Board and Tarrock ports at 1 Mbit/s, bus limit %.0f frames/s (drivers run inside spindle)\n", limit);
    printTableHead();
    LatencyFigures boardLatency;
    for (Lane* lane : {&board[0], &module[0]}) {
        const auto receive = runStreams({lane}, false, true, 0, 0, 2000ms, meter());
        drainPort(lane->port, *lane->peer);
        const auto send = runStreams({lane}, true, false, 0, 1000, 2000ms, meter());
        drainPort(lane->port, *lane->peer);
        const auto both = runStreams({lane}, true, true, 0, 1000, 2000ms, meter());
        drainPort(lane->port, *lane->peer);
        printRow(lane->name, "receive", receive.lanes[0].rx, limit, kGoal, offeredNote(receive.lanes[0].rx, 2.0));
        printRun(receive);
        printRow(lane->name, "send", send.lanes[0].tx, limit, kGoal);
        printRun(send);
        const auto& btx = both.lanes[0].tx;
        const auto& brx = both.lanes[0].rx;
        printRow(lane->name, "both:send", btx, limit, 0);
        printRow(lane->name, "both:recv", brx, limit, 0);
        const double wire = both.lanes[0].wireRate;
        std::printf("  %-24s %-9s %9.0f %9.0f %6.3f %-11s (frames on the wire, both directions)\n", lane->name.c_str(),
                    "both:wire", wire, limit, wire / limit, wire / limit >= kGoal ? ">=0.90 met" : ">=0.90 MISS");
        printRun(both);
        if (lane == &board[0]) {
            boardLatency = measureLatency(lane->port, *lane->peer, 40, 20);
            drainPort(lane->port, *lane->peer);
        }
    }
    std::printf("  latency for comparison, LoomCAN_Send to end of frame, board port on a silent bus (20 a second):\n");
    printLatency("Corvina-A4 port 1", boardLatency);

    const auto send = runStreams(all, true, false, 0, 1000, 3000ms, meter());
    for (auto* l : all) drainPort(l->port, *l->peer);
    const auto receive = runStreams(all, false, true, 0, 0, 3000ms, meter());
    for (auto* l : all) drainPort(l->port, *l->peer);
    std::printf("\n  4 board ports and 2 Tarrock ports streaming at once (each on its own bus): send, then receive\n");
    printTableHead();
    for (std::size_t i = 0; i < all.size(); ++i) printRow(all[i]->name, "send", send.lanes[i].tx, limit, kGoal);
    printRun(send);
    for (std::size_t i = 0; i < all.size(); ++i)
        printRow(all[i]->name, "receive", receive.lanes[i].rx, limit, kGoal, offeredNote(receive.lanes[i].rx, 3.0));
    printRun(receive);
    explainDeviceLoss(receive);
    printBaselineFor(6);
}

// The devices of the bench's plant: a Gannet, a Plover, a Dunlin, a four-port board and a
// two-port Tarrock module, each port on a bus of its own.
DeviceList benchPlantDevices(const PlantProcess& plant) {
    DeviceList d;
    d.gannets = {plant.gannetAddress("gw1")};
    d.plovers = {11};
    d.dunlins = {12};
    d.boards = {{"Corvina-A4", 0, 4}};
    d.tarrocks = {{"Tarrock-2", 22, 2}};
    return d;
}

void benchPlantCases(const Setup& setup, const std::function<bool(const char*)>& wanted) {
    Rig rig;
    const bool up = startRig(rig, setup, "bench-plant", kBenchPlant, benchPlantDevices);
    if (!up) return;
    std::printf("\n== 1. Serial converters (plant of 9 CAN ports, each on its own bus; engine ready %.2f s after start)\n",
                rig.readySeconds);
    if (wanted("serial")) {
        serialCase(rig, "Plover", kTypePlover, 11, "pl", 115200, 10);
        serialCase(rig, "Dunlin", kTypeDunlin, 12, "du", 921600, 1);
        std::printf("  -> receive: the worker reads every byte waiting and delivers one line per cycle, so it keeps up\n"
                "     with the line. Send: a Plover takes 10 records per send step, more than its line carries, so\n"
                "     the line bounds it; a Dunlin takes 1, and each cycle (receive 30, split 35, send 40) has the\n"
                "     1 ms idle sleep of an empty receive, so one record per cycle bounds it, below its line rate.\n");
    }
    if (wanted("gannet")) gannetCase(rig);
    if (wanted("drivers")) driverCase(rig);
}

void startFromFileCase(const Setup& setup) {
    std::printf("\n== 4a. Engine start to status 10002, default plant (12 CAN ports)\n");
    const std::string work = setup.scratch + "/default-plant";
    ::mkdir(work.c_str(), 0700);
    PlantProcess plant;
    if (!plant.start(setup.binDir, work, "", setup.driverDir)) return;
    const std::string dataDir = work + "/data";
    ::mkdir(dataDir.c_str(), 0700);
    const std::string log = work + "/engine.log";
    double searchSeconds = -1;
    std::size_t searchPorts = 0;
    {
        EngineProcess engine;
        engine.start(setup.binDir, plant.env(), dataDir, log);
        searchSeconds = engine.waitReady(90s);
        searchPorts = readMapping().size();
        engine.stop();
    }
    struct stat st {};
    const bool fileMade = ::stat((dataDir + "/SearchedDevice.ini").c_str(), &st) == 0;
    std::printf("  with a search (no SearchedDevice.ini): %.2f s, %zu ports mapped, file written: %s\n", searchSeconds,
                searchPorts, fileMade ? "yes" : "NO");
    if (!fileMade) {
        std::fprintf(stderr, "%s\n", tail(log).c_str());
        plant.stop();
        return;
    }
    std::vector<double> starts;
    std::size_t ports = 0;
    for (int i = 0; i < 5; ++i) {
        EngineProcess engine;
        engine.start(setup.binDir, plant.env(), dataDir, log);
        const double s = engine.waitReady(30s);
        ports = readMapping().size();
        engine.stop();
        if (s >= 0) starts.push_back(s);
    }
    std::sort(starts.begin(), starts.end());
    if (!starts.empty())
        std::printf("  from the file: median %.3f s, min %.3f s, max %.3f s over %zu starts, %zu ports mapped; ratio to the "
                    "search %.3f\n",
                    starts[starts.size() / 2], starts.front(), starts.back(), starts.size(), ports,
                    searchSeconds > 0 ? starts[starts.size() / 2] / searchSeconds : 0.0);
    plant.stop();
}

// Ten four-port boards (40 ports) and five two-port Tarrock modules (10 ports), each port on
// a bus of its own (q0-q49).
std::string fiftyPortPlant() {
    std::string text = "# plant_bench: 50 CAN ports, each on a bus of its own\n";
    for (int i = 0; i < 50; ++i) text += "bus q" + std::to_string(i) + "\n";
    for (int b = 0; b < 10; ++b) {
        text += "board cv" + std::to_string(b) +
                " vendor=0x10B5 device=0x9050 subvendor=0x4F52 subsystem=0xC400 ports=4 bus=";
        for (int l = 0; l < 4; ++l) text += (l ? ",q" : "q") + std::to_string(b * 4 + l);
        text += "\n";
    }
    for (int t = 0; t < 5; ++t)
        text += "tarrock tk" + std::to_string(31 + t) + " com=" + std::to_string(31 + t) + " ports=2 bus=q" +
                std::to_string(40 + 2 * t) + ",q" + std::to_string(41 + 2 * t) + "\n";
    return text;
}

DeviceList fiftyPortDevices(const PlantProcess&) {
    DeviceList d;
    for (unsigned b = 0; b < 10; ++b) d.boards.push_back({"Corvina-A4", b, 4});
    for (unsigned t = 0; t < 5; ++t) d.tarrocks.push_back({"Tarrock-2", 31 + t, 2});
    return d;
}

// The 50 lanes of the fifty-port plant, opened and probed both ways.
bool fiftyLanes(Rig& rig, std::vector<Lane>& lanes, std::vector<Lane*>& all, std::uint32_t bitRate = kBitRate) {
    lanes.resize(50);
    for (int i = 0; i < 50; ++i) {
        const bool board = i < 40;
        const int port = board ? findPort(rig.mapping, kTypeCorvinaA4, i / 4, i % 4 + 1)
                               : findPort(rig.mapping, kTypeTarrock2, 31 + (i - 40) / 2, (i - 40) % 2 + 1);
        const std::string name = board ? "board " + std::to_string(i / 4) + " port " + std::to_string(i % 4 + 1)
                                       : "Tarrock COM " + std::to_string(31 + (i - 40) / 2) + " port " +
                                             std::to_string((i - 40) % 2 + 1);
        if (!makeLane(lanes[static_cast<std::size_t>(i)], name, port, "q" + std::to_string(i))) return false;
        all.push_back(&lanes[static_cast<std::size_t>(i)]);
    }
    return probe(all, 60s, bitRate);
}

void fiftyPortCase(const Setup& setup) {
    Rig rig;
    if (!startRig(rig, setup, "fifty-ports", fiftyPortPlant(), fiftyPortDevices)) return;
    std::vector<Lane> lanes;
    std::vector<Lane*> all;
    if (!fiftyLanes(rig, lanes, all)) return;
    const double limit = busLimit(kBitRate);
    const auto meter = [&] { return meterFor(rig.engine.pid(), rig.plant.pid()); };
    const auto send = runStreams(all, true, false, 0, 1000, 3000ms, meter(), 5s);
    for (auto* l : all) drainPort(l->port, *l->peer);
    const auto receive = runStreams(all, false, true, 0, 0, 3000ms, meter());
    std::printf("\n== 4b. 50 CAN ports (10 Corvina-A4 boards, 5 Tarrock-2 modules), all streaming at once at 1 Mbit/s "
                "(engine ready %.2f s after start); limit per port %.0f frames/s\n",
                rig.readySeconds, limit);
    std::printf("  %-26s %9s %6s %9s %6s   %9s %9s %6s %9s %6s %8s\n", "port", "send f/s", "ratio", "lost:ring", "other",
                "offered/s", "recv f/s", "ratio", "lost:ring", "other", "overrun");
    for (std::size_t i = 0; i < all.size(); ++i) {
        const auto& tx = send.lanes[i].tx;
        const auto& rx = receive.lanes[i].rx;
        std::printf("  %2d %-23s %9.0f %6.3f %9llu %6llu   %9.0f %9.0f %6.3f %9llu %6llu %8llu\n", all[i]->port,
                    all[i]->name.c_str(), tx.rate(), tx.rate() / limit, static_cast<unsigned long long>(tx.lostAllowed),
                    static_cast<unsigned long long>(tx.lostOther + tx.outOfOrder), static_cast<double>(rx.offered) / 3.0,
                    rx.rate(), rx.rate() / limit, static_cast<unsigned long long>(rx.lostAllowed),
                    static_cast<unsigned long long>(rx.lostOther + rx.outOfOrder),
                    static_cast<unsigned long long>(receive.lanes[i].deviceOverruns));
    }
    const Summary s = summarise(all.size(), [&](std::size_t i) -> const StreamStats& { return send.lanes[i].tx; });
    const Summary r = summarise(all.size(), [&](std::size_t i) -> const StreamStats& { return receive.lanes[i].rx; });
    std::printf("  send:    per port mean %7.0f frames/s (min %7.0f), ratio %.3f, all ports %8.0f frames/s; lost by the ring "
                "rule %llu, otherwise %llu (goal: none)\n",
                s.mean, s.min, s.mean / limit, s.total, static_cast<unsigned long long>(s.lostAllowed),
                static_cast<unsigned long long>(s.lostOther));
    printRun(send);
    std::uint64_t overruns = 0, offered = 0;
    for (const auto& l : receive.lanes) {
        overruns += l.deviceOverruns;
        offered += l.rx.offered;
    }
    std::printf("  receive: per port mean %7.0f frames/s (min %7.0f), ratio %.3f, all ports %8.0f frames/s (the peers offered "
                "%.0f/s); lost by the ring rule %llu, otherwise %llu (goal: none), of which %llu overran the devices' "
                "receive queues\n",
                r.mean, r.min, r.mean / limit, r.total, static_cast<double>(offered) / 3.0,
                static_cast<unsigned long long>(r.lostAllowed), static_cast<unsigned long long>(r.lostOther),
                static_cast<unsigned long long>(overruns));
    printRun(receive);
    explainDeviceLoss(receive);
    printBaselineFor(50);
}

// ---- Waiting against polling --------------------------------------------------------------
//
// Every figure below is taken twice in one run: with the workers waiting on their doorbells
// and with LOOMCAN_WORKER_POLLING=1 (the earlier sleeps of 1 ms, stretched to 10 ms after a
// silence; Gannet state 40 waiting 1000 ms for converter data). The application side is the
// same in both: it waits with LoomCAN_WaitReceive.

const char* const kModes[2] = {"waiting", "polling"};

std::map<std::string, std::string> modeEnv(int mode) {
    if (mode == 0) return {};
    return {{"LOOMCAN_WORKER_POLLING", "1"}};
}

struct LatencySummary {
    std::size_t samples = 0, sent = 0;
    double medianMs = 0, p90Ms = 0, maxMs = 0;
};

LatencySummary summariseLatency(std::vector<double> latencies, std::size_t sent) {
    LatencySummary f;
    f.sent = sent;
    f.samples = latencies.size();
    if (latencies.empty()) return f;
    std::sort(latencies.begin(), latencies.end());
    const auto at = [&](double q) {
        return latencies[std::min(latencies.size() - 1, static_cast<std::size_t>(q * static_cast<double>(latencies.size())))];
    };
    f.medianMs = at(0.5);
    f.p90Ms = at(0.9);
    f.maxMs = latencies.back();
    return f;
}

// The bus peer sends `samples` frames, `perSecond` a second with a little jitter; each one's
// time from its end of frame on the bus (peer send() returns once the frame is delivered) to
// LoomCAN_Receive returning it.
LatencySummary measureReceiveLatency(int port, sim::BusPort& peer, std::size_t samples, double perSecond) {
    std::vector<std::uint64_t> sentNs(samples, 0), arrivedNs(samples, 0);
    LoomCAN_ClearRxBuffer(static_cast<std::uint32_t>(port));
    std::atomic<bool> done{false};
    std::thread sender([&] {
        const std::uint64_t t0 = monotonicNs() + 20'000'000;
        const auto period = static_cast<std::uint64_t>(1e9 / perSecond);
        std::uint32_t jitter = 4321;
        for (std::size_t k = 0; k < samples; ++k) {
            jitter = jitter * 1103515245u + 12345u;
            sim::sleepUntilNs(t0 + k * period + (jitter >> 8) % (period / 2 + 1));
            peer.send(sequenceFrame(static_cast<std::uint32_t>(k)));
            sentNs[k] = monotonicNs();
        }
        done = true;
    });
    std::size_t got = 0;
    std::uint64_t quietSince = 0;
    while (got < samples) {
        if (LoomCAN_WaitReceive(static_cast<std::uint32_t>(port), 100) != BOBN_OK) {
            const std::uint64_t now = monotonicNs();
            if (!done) continue;
            if (quietSince == 0) quietSince = now;
            if (now - quietSince > 3'000'000'000ULL) break;
            continue;
        }
        quietSince = 0;
        std::uint32_t id = 0;
        std::uint8_t mode = 0, rtr = 0, length = 0, data[8] = {};
        std::uint64_t stamp = 0;
        while (LoomCAN_Receive(static_cast<std::uint32_t>(port), &id, &mode, &rtr, &length, data, &stamp) == BOBN_OK) {
            const std::uint64_t now = monotonicNs();
            const std::uint32_t seq = sequenceOf(data);
            if (seq < samples && arrivedNs[seq] == 0) {
                arrivedNs[seq] = now;
                ++got;
            }
        }
    }
    sender.join();
    std::vector<double> latencies;
    for (std::size_t k = 0; k < samples; ++k)
        if (arrivedNs[k] != 0 && sentNs[k] != 0)
            latencies.push_back((static_cast<double>(arrivedNs[k]) - static_cast<double>(sentNs[k])) / 1e6);
    return summariseLatency(std::move(latencies), samples);
}

// LoomCAN_Send to the frame's delivery to the bus peer (a thread blocked in receive()). The
// bus's end-of-frame stamp is not used here: a device that sends again within 2 ms of its
// previous frame is modelled back to back, so its stamp can precede the send at dense rates.
LatencySummary measureSendLatency(int port, sim::BusPort& peer, std::size_t samples, double perSecond) {
    std::vector<std::uint64_t> sentNs(samples, 0), arrivedNs(samples, 0);
    std::atomic<bool> stop{false};
    std::thread collector([&] {
        while (!stop) {
            const auto got = peer.receive(std::chrono::milliseconds(20));
            if (!got) continue;
            const std::uint64_t now = monotonicNs();
            const std::uint32_t seq = sequenceOf(got->frame.data);
            if (seq < samples && arrivedNs[seq] == 0) arrivedNs[seq] = now;
        }
    });
    const std::uint64_t t0 = monotonicNs() + 20'000'000;
    const auto period = static_cast<std::uint64_t>(1e9 / perSecond);
    std::uint32_t jitter = 12345;
    for (std::size_t k = 0; k < samples; ++k) {
        jitter = jitter * 1103515245u + 12345u;
        sim::sleepUntilNs(t0 + k * period + (jitter >> 8) % (period / 2 + 1));
        const sim::CanFrame f = sequenceFrame(static_cast<std::uint32_t>(k));
        sentNs[k] = monotonicNs();
        LoomCAN_Send(static_cast<std::uint32_t>(port), f.id, 0, 0, f.length, f.data);
    }
    // What is coming comes within 5 s (a polling Gannet worker takes 10 frames a second).
    const std::uint64_t last = monotonicNs();
    while (monotonicNs() - last < 5'000'000'000ULL) {
        std::this_thread::sleep_for(20ms);
        if (std::all_of(arrivedNs.begin(), arrivedNs.end(), [](std::uint64_t t) { return t != 0; })) break;
    }
    stop = true;
    collector.join();
    std::vector<double> latencies;
    for (std::size_t k = 0; k < samples; ++k)
        if (arrivedNs[k] != 0) latencies.push_back((static_cast<double>(arrivedNs[k]) - static_cast<double>(sentNs[k])) / 1e6);
    return summariseLatency(std::move(latencies), samples);
}

struct FamilyFigures {
    LatencySummary sendSparse, sendDense, receiveSparse, receiveDense;
    LatencySummary receiveQuiet;  // frames 400 ms apart: each the first after a silence
    double sendRate = 0;
    bool measured = false;
};

struct Family {
    const char* name;
    std::int32_t type;
    std::int32_t id;  // COM number, board number; the Gannet's address is looked up
    const char* bus;
    double sendLimit;      // frames/s the line or bus carries
    double lineTimeMs;     // a frame text's time on the serial line (0: none)
    double medianGoalMs;   // send and receive (Gannet: send only)
    double denseRate;      // frames/s of the dense latency runs
    unsigned depth;        // CAN Out depth of the send-rate run
};

std::vector<Family> latencyFamilies() {
    const double busFrames = busLimit(kBitRate);
    const double ploverLine = 115200 / 10.0 / kFrameTextBytes;
    const double dunlinLine = 921600 / 10.0 / kFrameTextBytes;
    return {
        {"Corvina-A4 board port 1", kTypeCorvinaA4, 0, "b1", busFrames, 0, 0.5, 1000, 1000},
        {"Tarrock-2 port 1", kTypeTarrock2, 22, "t1", busFrames, 0, 0.5, 1000, 1000},
        {"Plover (115200 baud)", kTypePlover, 11, "pl", lineLimit(115200, kFrameTextBytes + 1),
         1000.0 / ploverLine, 2.0 + 1000.0 / ploverLine, 200, static_cast<unsigned>(lineLimit(115200, kFrameTextBytes + 1) / 5)},
        {"Dunlin (921600 baud)", kTypeDunlin, 12, "du", lineLimit(921600, kFrameTextBytes + 1), 1000.0 / dunlinLine,
         2.0 + 1000.0 / dunlinLine, 1000, static_cast<unsigned>(lineLimit(921600, kFrameTextBytes + 1) / 5)},
        {"Gannet", kTypeGannet, 0, "gw", busFrames, 0, 5.0, 200, 1000},
    };
}

void printLatencyCell(const LatencySummary& s) {
    std::printf(" %6.2f %6.2f %7.1f %3zu/%-3zu", s.medianMs, s.p90Ms, s.maxMs, s.samples, s.sent);
}

void latencyCase(const Setup& setup) {
    const std::vector<Family> families = latencyFamilies();
    std::vector<std::array<FamilyFigures, 2>> figures(families.size());
    double load[3] = {};
    for (int mode = 0; mode < 2; ++mode) {
        Rig rig;
        const bool up = startRig(rig, setup, std::string("latency-") + kModes[mode], kBenchPlant,
                                 benchPlantDevices, modeEnv(mode));
        if (!up) continue;
        for (std::size_t i = 0; i < families.size(); ++i) {
            const Family& fam = families[i];
            const std::int32_t id = fam.type == kTypeGannet
                                        ? static_cast<std::int32_t>(ipNumber(rig.plant.gannetAddress("gw1")))
                                        : fam.id;
            Lane lane;
            if (!makeLane(lane, fam.name, findPort(rig.mapping, fam.type, id), fam.bus) || !probe({&lane}, 15s)) continue;
            FamilyFigures& f = figures[i][static_cast<std::size_t>(mode)];
            f.sendSparse = measureSendLatency(lane.port, *lane.peer, 30, 20);
            drainPort(lane.port, *lane.peer);
            f.sendDense = measureSendLatency(lane.port, *lane.peer, 200, fam.denseRate);
            drainPort(lane.port, *lane.peer);
            f.receiveSparse = measureReceiveLatency(lane.port, *lane.peer, 30, 20);
            f.receiveDense = measureReceiveLatency(lane.port, *lane.peer, 200, fam.denseRate);
            drainPort(lane.port, *lane.peer);
            f.receiveQuiet = measureReceiveLatency(lane.port, *lane.peer, 10, 2.5);
            drainPort(lane.port, *lane.peer);
            const auto send = runStreams({&lane}, true, false, 0, fam.depth, 2000ms,
                                         meterFor(rig.engine.pid(), rig.plant.pid()), 4s);
            drainPort(lane.port, *lane.peer);
            f.sendRate = send.lanes[0].tx.rate();
            f.measured = true;
            LoomCAN_CloseCAN(static_cast<std::uint32_t>(lane.port));
        }
    }
    ::getloadavg(load, 3);
    std::printf("\n== 6. Latency and send rate, workers waiting on doorbells against LOOMCAN_WORKER_POLLING=1 (load "
                "average %.2f after; %u cores shared with other work)\n",
                load[0], coreCount());
    std::printf("  sparse: 20 frames/s; dense: the rate given. Send: LoomCAN_Send to the frame's delivery to the bus peer. "
                "Receive: the peer's send() returning (frame delivered) to LoomCAN_Receive returning it (serial: both "
                "include the frame's line time).\n");
    std::printf("  %-24s %-8s %-10s %-29s %-29s %s\n", "port", "mode", "traffic", "send: median p90 max (ms) n",
                "receive: median p90 max (ms) n", "goal (median)");
    for (std::size_t i = 0; i < families.size(); ++i) {
        const Family& fam = families[i];
        for (int mode = 0; mode < 2; ++mode) {
            const FamilyFigures& f = figures[i][static_cast<std::size_t>(mode)];
            if (!f.measured) {
                std::printf("  %-24s %-8s not measured (the port did not come up)\n", fam.name, kModes[mode]);
                continue;
            }
            for (int dense = 0; dense < 2; ++dense) {
                const LatencySummary& tx = dense ? f.sendDense : f.sendSparse;
                const LatencySummary& rx = dense ? f.receiveDense : f.receiveSparse;
                char traffic[16];
                std::snprintf(traffic, sizeof traffic, "%s", dense ? "" : "sparse");
                if (dense) std::snprintf(traffic, sizeof traffic, "%.0f/s", fam.denseRate);
                std::printf("  %-24s %-8s %-10s", fam.name, kModes[mode], traffic);
                printLatencyCell(tx);
                std::printf("  ");
                printLatencyCell(rx);
                const bool gannet = fam.type == kTypeGannet;
                const bool met = tx.samples > 0 && tx.medianMs <= fam.medianGoalMs &&
                                 (gannet || (rx.samples > 0 && rx.medianMs <= fam.medianGoalMs));
                std::printf("   <= %.2f ms%s %s\n", fam.medianGoalMs, gannet ? " (send)" : "", met ? "met" : "MISS");
            }
            // Past the busy window every frame finds its port quiet (the hardware watcher's
            // look, or the worker's own in polling mode); sending is the same as sparse.
            std::printf("  %-24s %-8s %-10s %-29s  ", fam.name, kModes[mode], "quiet", "");
            printLatencyCell(f.receiveQuiet);
            std::printf("   (2.5/s: each frame after a silence)\n");
        }
    }
    std::printf("\n  send rate with CAN Out kept filled (2 s), against the line or bus limit, goal >= %.2f\n", kGoal);
    std::printf("  %-24s %12s %12s %9s %12s %9s\n", "port", "limit f/s", "waiting f/s", "ratio", "polling f/s", "ratio");
    for (std::size_t i = 0; i < families.size(); ++i) {
        const Family& fam = families[i];
        const double w = figures[i][0].sendRate, p = figures[i][1].sendRate;
        std::printf("  %-24s %12.0f %12.0f %6.3f %-3s %11.0f %6.3f %-3s\n", fam.name, fam.sendLimit, w, w / fam.sendLimit,
                    w / fam.sendLimit >= kGoal ? "met" : "MISS", p, p / fam.sendLimit,
                    p / fam.sendLimit >= kGoal ? "met" : "MISS");
    }
}

// The engine with the 50 ports of the fifty-port plant opened and no traffic at all.
void idleCase(const Setup& setup) {
    double percent[2] = {-1, -1};
    std::string described[2];
    for (int mode = 0; mode < 2; ++mode) {
        Rig rig;
        if (!startRig(rig, setup, std::string("idle-") + kModes[mode], fiftyPortPlant(), fiftyPortDevices, modeEnv(mode)))
            continue;
        std::vector<Lane> lanes;
        std::vector<Lane*> all;
        if (!fiftyLanes(rig, lanes, all)) continue;
        std::this_thread::sleep_for(2s);  // past the idle back-off of the polling workers
        CpuMeter meter = meterFor(rig.engine.pid(), 0);
        meter.begin();
        std::this_thread::sleep_for(10s);
        meter.end();
        percent[mode] = meter.percentOfCore("spindle");
        described[mode] = meter.describe();
        for (auto* l : all) LoomCAN_CloseCAN(static_cast<std::uint32_t>(l->port));
    }
    std::printf("\n== 7. Idle engine, 50 opened ports (40 board, 10 Tarrock), no traffic, 10 s; goal <= 1%% of a core\n");
    for (int mode = 0; mode < 2; ++mode)
        std::printf("  %-8s spindle %6.2f%% of a core %s  (%s)\n", kModes[mode], percent[mode],
                    percent[mode] >= 0 && percent[mode] <= 1.0 ? "met" : "MISS", described[mode].c_str());
    std::printf("  -> the stand-in drivers signal nothing, so somebody still looks at the hardware on a timer: waiting,\n"
                "     one watcher thread asks every quiet port how many frames wait every 2 ms (one wake-up for all\n"
                "     50 ports; the count calls themselves are most of the figure); polling, every worker wakes\n"
                "     to look for itself every 10 ms.\n");
}

// Ends the run, and every program it started, should it hang.
void startWatchdog(std::chrono::minutes limit) {
    std::thread([limit] {
        std::this_thread::sleep_for(limit);
        std::fprintf(stderr, "plant_bench: still running after %lld minutes; stopping\n", static_cast<long long>(limit.count()));
        for (pid_t pid : runningChildren()) ::kill(pid, SIGKILL);
        std::_Exit(3);
    }).detach();
}

}  // namespace

// The engine's resident memory (VmRSS, kB); 0 when unknown.
long residentKb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

// A UDP port nobody holds now (the system's choice), for a discovery port of the case's own.
std::uint16_t freeUdpPort() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    socklen_t len = sizeof a;
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    ::close(fd);
    return ok ? ntohs(a.sin_port) : 0;
}

// The empty-line floods of a hostile Gannet converter on LoomCAN port 0: bare CRs, and a
// frame text and an empty line again and again. Every empty line is a trip through the
// worker's send step, so lines come in far faster than the worker takes them. Reported per
// flood: the engine's resident memory before (the baseline), at most during and after it
// (goal: within 10 % of before), and the frames delivered per second meanwhile.
void emptyLineFloods(engine::gannet_testing::FakeGannet& gannet, pid_t enginePid) {
    struct Flood {
        const char* name;
        std::string chunk;
        std::size_t framesPerChunk;
    };
    std::string pairs;
    while (pairs.size() + 7 <= 4096) pairs += "t1230\r\r";
    const Flood floods[] = {{"bare CRs", std::string(4096, '\r'), 0}, {"\"t1230\\r\\r\" pairs", pairs, pairs.size() / 7}};
    std::printf("  %-18s %10s %12s %10s %8s %8s %-9s %12s %12s\n", "empty-line flood", "MB sent", "RSS before", "at most",
                "after", "ratio", "goal", "frames/s", "sent f/s");
    for (const auto& flood : floods) {
        std::uint32_t id = 0;
        std::uint8_t mode = 0, rtr = 0, length = 0, data[8] = {};
        std::uint64_t stamp = 0;
        while (LoomCAN_Receive(0, &id, &mode, &rtr, &length, data, &stamp) == BOBN_OK) {
        }
        const long before = residentKb(enginePid);
        long most = before;
        std::atomic<bool> reading{true};
        std::atomic<std::uint64_t> frames{0};
        std::thread reader([&] {
            LoomCAN_Message m[64];
            std::uint32_t n = 0;
            while (reading) {
                if (LoomCAN_WaitReceive(0, 100) != BOBN_OK) continue;
                while (LoomCAN_ReceiveMany(0, m, 64, &n) == BOBN_OK && n > 0) frames += n;
            }
        });
        const std::size_t streamedBefore = gannet.streamed();
        gannet.startStreaming(flood.chunk);
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 20; ++i) {
            std::this_thread::sleep_for(500ms);
            most = std::max(most, residentKb(enginePid));
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const std::uint64_t delivered = frames.load();
        gannet.stopStreaming();
        const std::size_t sent = gannet.streamed() - streamedBefore;
        std::this_thread::sleep_for(1s);
        const long after = residentKb(enginePid);
        reading = false;
        reader.join();
        const double ratio = before > 0 ? static_cast<double>(std::max(most, after)) / static_cast<double>(before) : 0;
        const double sentFrames = flood.framesPerChunk == 0 ? 0.0
                                  : static_cast<double>(sent / flood.chunk.size() * flood.framesPerChunk) / seconds;
        std::printf("  %-18s %10.1f %9ld kB %7ld kB %5ld kB %8.3f %-9s %12.0f %12.0f\n", flood.name, sent / 1e6, before,
                    most, after, ratio, ratio <= 1.10 ? "<=1.10 met" : "<=1.10 MISS",
                    static_cast<double>(delivered) / seconds, sentFrames);
    }
    std::printf("  (ratio: the larger of at most and after, over before; frames/s: delivered to the application while\n"
                "   the flood ran; sent f/s: frame texts the converter got into the connection meanwhile)\n");
}

// A hostile Gannet converter: it configures like a real one, then its data port streams
// bytes without ever sending CR, as fast as the engine takes them. It answers on a
// discovery port of its own, so no other plant's converter joins in. Reported: what the
// engine held before, at most during and after the stream, and how long closing took.
void hostileGannetCase(const Setup& setup) {
    std::printf("\n== 5. Hostile Gannet: its data port floods empty lines, then streams without CR (the default plant "
                "beside it)\n");
    const std::string work = setup.scratch + "/hostile";
    ::mkdir(work.c_str(), 0700);
    PlantProcess plant;
    if (!plant.start(setup.binDir, work, "", setup.driverDir)) return;
    const std::uint16_t port = freeUdpPort();
    const std::string address = "127.0.99." + std::to_string(1 + ::getpid() % 250);
    engine::gannet_testing::FakeGannet gannet(address);
    engine::gannet_testing::FakeAnnouncer announcer({"ORVANEK2210,01,NAME=Gannet,IP=" + address + ","}, port);
    if (port == 0 || !gannet.listening() || !announcer.bound()) {
        std::fprintf(stderr, "plant_bench: cannot serve the hostile Gannet on %s\n", address.c_str());
        plant.stop();
        return;
    }
    auto env = plant.env();
    env["LOOMCAN_GANNET_BROADCAST"] = "127.255.255.255:" + std::to_string(port);
    const std::string dataDir = work + "/data";
    ::mkdir(dataDir.c_str(), 0700);
    EngineProcess engine;
    engine.start(setup.binDir, env, dataDir, work + "/engine.log");
    if (engine.waitReady(60s) < 0 || LoomCAN_OpenCAN(0, 6) != BOBN_OK) {
        std::fprintf(stderr, "plant_bench: the engine did not come up\n%s\n", tail(work + "/engine.log").c_str());
        engine.stop();
        plant.stop();
        return;
    }
    for (int i = 0; i < 150 && gannet.dataConnections() == 0; ++i) std::this_thread::sleep_for(100ms);
    emptyLineFloods(gannet, engine.pid());
    const long before = residentKb(engine.pid());
    long most = before;
    gannet.startStreaming(std::string(4096, 'x'));
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(500ms);
        most = std::max(most, residentKb(engine.pid()));
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::size_t streamed = gannet.streamed();
    const long after = residentKb(engine.pid());
    const auto closing = std::chrono::steady_clock::now();
    engine.stop();
    const double closeSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - closing).count();
    gannet.stopStreaming();
    std::printf("  streamed %.1f MB in %.1f s (%.1f MB/s) into the engine\n", streamed / 1e6, seconds,
                streamed / 1e6 / seconds);
    std::printf("  engine RSS: %ld kB before, at most %ld kB during, %ld kB after (ratio after/before %.3f)\n", before,
                most, after, before > 0 ? static_cast<double>(after) / static_cast<double>(before) : 0.0);
    std::printf("  close while streaming took %.3f s (the bound: 1 s per worker cycle)\n", closeSeconds);
    plant.stop();
}

// The engine with its window (Qt's offscreen platform): one board port carrying frames both
// ways at the bus limit, every port's page on "Hide Message", then (a new engine) on "Show
// Message" for both sides. The window must not cost the traffic: goal within 10 points of a
// core, no frame lost.
void showMessageCase(const Setup& setup) {
    const double limit = busLimit(kBitRate);
    std::printf("\n== 8. Show Message on against off: spindle with its window (offscreen), Corvina-A4 board port 1, both "
                "ways at 1 Mbit/s (bus limit %.0f frames/s), 4 s each; goal: within 10 points of a core, nothing lost\n",
                limit);
    struct Mode { const char* name; std::vector<std::string> args; double cpu = -1; std::uint64_t lost = 0; double rate = 0; };
    Mode modes[] = {{"Hide Message", {}}, {"Show Message", {"--show-messages"}}};
    for (Mode& mode : modes) {
        Rig rig;
        const bool up = startRig(
            rig, setup, std::string("show-") + (mode.args.empty() ? "off" : "on"), kBenchPlant,
            [](const PlantProcess&) {
                DeviceList d;
                d.boards = {{"Corvina-A4", 0, 4}};
                return d;
            },
            {{"QT_QPA_PLATFORM", "offscreen"}}, mode.args);
        if (!up) return;
        Lane lane;
        if (!makeLane(lane, "Corvina-A4 board 0 port 1", findPort(rig.mapping, kTypeCorvinaA4, 0, 1), "b1") ||
            !probe({&lane}, 10s))
            return;
        drainPort(lane.port, *lane.peer);
        // The pages have had their first redraws; traffic starts on a settled window.
        std::this_thread::sleep_for(500ms);
        const auto both = runStreams({&lane}, true, true, 0, 1000, 4000ms, meterFor(rig.engine.pid(), rig.plant.pid()), 1s);
        drainPort(lane.port, *lane.peer);
        const auto& tx = both.lanes[0].tx;
        const auto& rx = both.lanes[0].rx;
        std::printf("\n  %s on both sides of every page\n", mode.name);
        printTableHead();
        printRow(lane.name, "both:send", tx, limit, 0);
        printRow(lane.name, "both:recv", rx, limit, 0);
        std::printf("  %-24s %-9s %9.0f %9.0f %6.3f %-11s (frames through the port, both directions)\n", lane.name.c_str(),
                    "both:wire", both.lanes[0].wireRate, limit, both.lanes[0].wireRate / limit, "-");
        printCpu(both.cpu);
        explainDeviceLoss(both);
        mode.cpu = both.cpu.percentOfCore("spindle");
        mode.lost = tx.lostOther + tx.lostAllowed + rx.lostOther + rx.lostAllowed + both.lanes[0].deviceOverruns;
        mode.rate = both.lanes[0].wireRate;
        LoomCAN_CloseCAN(static_cast<std::uint32_t>(lane.port));
    }
    const double points = modes[1].cpu - modes[0].cpu;
    std::printf("\n  spindle: %.1f%% of a core with Show Message, %.1f%% without (baseline, same run): %+.1f points, "
                "goal <= 10: %s; frames lost %llu / %llu (goal 0: %s); %.0f / %.0f frames/s through the port\n",
                modes[1].cpu, modes[0].cpu, points, points <= 10 ? "met" : "MISS",
                static_cast<unsigned long long>(modes[1].lost), static_cast<unsigned long long>(modes[0].lost),
                modes[0].lost + modes[1].lost == 0 ? "met" : "MISS", modes[1].rate, modes[0].rate);
}

// ---- The engine under test against a baseline engine ------------------------------------
//
// With --baseline-engine PATH (a spindle binary or its directory, e.g. one built from an
// earlier commit) the cases below run the same streams with both engines, alternately, in
// one run; without it they print the engine under test alone.

struct EngineChoice {
    const char* name;
    Setup setup;
};

std::vector<EngineChoice> enginesToCompare(const Setup& setup) {
    std::vector<EngineChoice> engines{{"new", setup}};
    if (!setup.baselineDir.empty()) {
        Setup base = setup;
        base.engineDir = setup.baselineDir;
        engines.push_back({"baseline", base});
    }
    return engines;
}

double quantile(std::vector<float> values, double q) {
    if (values.empty()) return 0;
    const auto at = std::min(values.size() - 1, static_cast<std::size_t>(q * static_cast<double>(values.size())));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
    return values[at];
}

// Frames moved and the engine's processor time over the windows in which the sources ran.
struct CostFigures {
    double frames = 0;
    double cpuSeconds = 0;
    std::uint64_t lost = 0;
    bool measured = false;
    double usPerFrame() const { return frames > 0 ? cpuSeconds * 1e6 / frames : 0; }
};

void addCost(CostFigures& into, const RunResult& run) {
    // Lost: offered but never received. (The gap sums of the streams count a frame whose
    // sequence bytes arrived garbled as a gap of billions.)
    const auto missing = [](const StreamStats& s) { return s.offered > s.received ? s.offered - s.received : 0; };
    for (const auto& lane : run.lanes) {
        into.frames += lane.wireRate * run.cpu.wallSeconds();
        into.lost += missing(lane.rx) + missing(lane.tx);
    }
    into.cpuSeconds += run.cpu.percentOfCore("spindle") / 100.0 * run.cpu.wallSeconds();
    into.measured = true;
}

// One family's lane of the bench plant: a receive stream, then a send stream.
struct CostLane {
    const char* family;
    std::int32_t type;
    std::int32_t id;  // 0 for the Gannet: its address is looked up
    int local;
    const char* bus;
    double receiveRate;  // frames/s the peer offers, 0 back to back
    unsigned sendDepth;
};

void costCase(const Setup& setup) {
    const double limit = busLimit(kBitRate);
    const CostLane kLanes[] = {
        {"board (Corvina-A4)", kTypeCorvinaA4, 0, 1, "b1", 0, 1000},
        {"Tarrock-2", kTypeTarrock2, 22, 1, "t1", 0, 1000},
        {"Gannet", kTypeGannet, 0, 1, "gw", 0, 30},
        {"Plover (serial)", kTypePlover, 11, 1, "pl", lineLimit(115200, kFrameTextBytes), 40},
        {"Dunlin (serial)", kTypeDunlin, 12, 1, "du", lineLimit(921600, kFrameTextBytes), 40},
    };
    constexpr std::size_t kFamilies = sizeof kLanes / sizeof kLanes[0];
    const auto engines = enginesToCompare(setup);
    // [engine][family][0 receive, 1 send]
    std::vector<std::array<std::array<CostFigures, 2>, kFamilies>> figures(engines.size());
    constexpr int kRounds = 2;
    for (int round = 0; round < kRounds; ++round) {
        for (std::size_t e = 0; e < engines.size(); ++e) {
            Rig rig;
            const bool up = startRig(rig, engines[e].setup, std::string("cost-") + engines[e].name + std::to_string(round),
                                     kBenchPlant, benchPlantDevices);
            if (!up) continue;
            for (std::size_t f = 0; f < kFamilies; ++f) {
                const CostLane& c = kLanes[f];
                const std::int32_t id =
                    c.type == kTypeGannet ? static_cast<std::int32_t>(ipNumber(rig.plant.gannetAddress("gw1"))) : c.id;
                Lane lane;
                if (!makeLane(lane, c.family, findPort(rig.mapping, c.type, id, c.local), c.bus) || !probe({&lane}, 20s))
                    continue;
                const auto meter = [&] { return meterFor(rig.engine.pid(), rig.plant.pid()); };
                const auto receive = runStreams({&lane}, false, true, c.receiveRate, 0, 2000ms, meter());
                drainPort(lane.port, *lane.peer);
                const auto send = runStreams({&lane}, true, false, 0, c.sendDepth, 2000ms, meter());
                drainPort(lane.port, *lane.peer);
                addCost(figures[e][f][0], receive);
                addCost(figures[e][f][1], send);
                LoomCAN_CloseCAN(static_cast<std::uint32_t>(lane.port));
            }
        }
    }
    std::printf("\n== 9. The engine's processor time per frame moved (spindle utime+stime over the streams' windows / "
                "frames on the lane's bus meanwhile), each family receiving then sending for 2 s, %d rounds, engines "
                "alternating; CAN at 1 Mbit/s (bus limit %.0f frames/s); goal: new <= 0.5 of the baseline\n",
                kRounds, limit);
    if (engines.size() < 2) std::printf("  (no --baseline-engine given: the engine under test alone)\n");
    std::printf("  %-20s %-8s %10s %14s %10s %14s %7s %-9s %11s %11s\n", "family", "way", "frames new", "CPU us/f new",
                "frames base", "CPU us/f base", "ratio", "goal", "lost new", "lost base");
    for (std::size_t f = 0; f < kFamilies; ++f) {
        for (int way = 0; way < 3; ++way) {
            // Both ways together: frames and processor time of the two streams summed.
            CostFigures n, b;
            for (int w = 0; w < 2; ++w) {
                if (way != 2 && w != way) continue;
                const auto add = [](CostFigures& into, const CostFigures& from) {
                    into.frames += from.frames;
                    into.cpuSeconds += from.cpuSeconds;
                    into.lost += from.lost;
                };
                add(n, figures[0][f][static_cast<std::size_t>(w)]);
                if (engines.size() > 1) add(b, figures[1][f][static_cast<std::size_t>(w)]);
            }
            const bool based = engines.size() > 1;
            const double ratio = based && b.usPerFrame() > 0 ? n.usPerFrame() / b.usPerFrame() : 0;
            std::printf("  %-20s %-8s %10.0f %14.2f %10.0f %14.2f %7.3f %-9s %11llu %11llu\n", way == 0 ? kLanes[f].family : "",
                        way == 0 ? "receive" : way == 1 ? "send" : "both", n.frames, n.usPerFrame(), b.frames,
                        b.usPerFrame(), ratio, !based || way != 2 ? "-" : ratio > 0 && ratio <= 0.5 ? "met" : "MISS",
                        static_cast<unsigned long long>(n.lost), static_cast<unsigned long long>(b.lost));
        }
    }
}

// 50 ports receiving at once at a rate the machine carries: loss at the boards' receive
// buffers and the receive latency (bus end of frame to LoomCAN_Receive), per engine.
void fiftyModerateCase(const Setup& setup) {
    constexpr std::uint32_t kRate = 250'000;
    // Paced, so every frame's bus stamp is its true end of frame (back to back, the peers'
    // frames wait in their queues and are stamped up to 250 ms before they are sent).
    constexpr double kPerPort = 500;
    constexpr int kRounds = 2;
    const double limit = busLimit(kRate);
    const auto engines = enginesToCompare(setup);
    struct Figures {
        std::uint64_t offered = 0, received = 0, lostAllowed = 0, lostOther = 0, overruns = 0;
        double rateSum = 0, cpuSeconds = 0, wireFrames = 0;
        int runs = 0;
        std::vector<float> latencies;
        std::string processor;
    };
    std::vector<Figures> figures(engines.size());
    for (int round = 0; round < kRounds; ++round) {
        for (std::size_t e = 0; e < engines.size(); ++e) {
            Rig rig;
            if (!startRig(rig, engines[e].setup, std::string("fifty250-") + engines[e].name + std::to_string(round),
                          fiftyPortPlant(), fiftyPortDevices))
                continue;
            std::vector<Lane> lanes;
            std::vector<Lane*> all;
            if (!fiftyLanes(rig, lanes, all, kRate)) continue;
            const auto receive =
                runStreams(all, false, true, kPerPort, 0, 3000ms, meterFor(rig.engine.pid(), rig.plant.pid()));
            Figures& f = figures[e];
            const Summary r = summarise(all.size(), [&](std::size_t i) -> const StreamStats& { return receive.lanes[i].rx; });
            f.rateSum += r.mean;
            f.lostAllowed += r.lostAllowed;
            f.lostOther += r.lostOther;
            for (const auto& l : receive.lanes) {
                f.offered += l.rx.offered;
                f.received += l.rx.received;
                f.overruns += l.deviceOverruns;
                f.wireFrames += l.wireRate * receive.cpu.wallSeconds();
                f.latencies.insert(f.latencies.end(), l.rx.latencyMs.begin(), l.rx.latencyMs.end());
            }
            f.cpuSeconds += receive.cpu.percentOfCore("spindle") / 100.0 * receive.cpu.wallSeconds();
            ++f.runs;
            f.processor += (f.processor.empty() ? "" : " | ") + receive.cpu.describe();
            for (auto* l : all) LoomCAN_CloseCAN(static_cast<std::uint32_t>(l->port));
        }
    }
    std::printf("\n== 10. 50 CAN ports (40 board, 10 Tarrock) receiving at once at %u kbit/s, %.0f frames/s a port "
                "(limit %.0f), %.0f frames/s in all, 3 s, %d rounds, engines alternating; goal: nothing lost at the "
                "devices' receive buffers\n",
                kRate / 1000, kPerPort, limit, kPerPort * 50, kRounds);
    std::printf("  %-9s %9s %8s %8s %9s %7s %9s %9s %9s %9s %8s\n", "engine", "recv f/s", "offered", "received", "lost:ring",
                "other", "overruns", "lat p50", "lat p99", "lat max", "CPU us/f");
    for (std::size_t e = 0; e < engines.size(); ++e) {
        const Figures& f = figures[e];
        const double maxMs = f.latencies.empty() ? 0 : *std::max_element(f.latencies.begin(), f.latencies.end());
        std::printf("  %-9s %9.0f %8llu %8llu %9llu %7llu %9llu %6.2f ms %6.2f ms %6.1f ms %8.2f  %s\n", engines[e].name,
                    f.runs > 0 ? f.rateSum / f.runs : 0.0, static_cast<unsigned long long>(f.offered),
                    static_cast<unsigned long long>(f.received), static_cast<unsigned long long>(f.lostAllowed),
                    static_cast<unsigned long long>(f.lostOther), static_cast<unsigned long long>(f.overruns),
                    quantile(f.latencies, 0.5), quantile(f.latencies, 0.99), maxMs,
                    f.wireFrames > 0 ? f.cpuSeconds * 1e6 / f.wireFrames : 0.0,
                    f.runs > 0 && f.overruns == 0 && f.lostOther == 0 ? "met" : "MISS");
        std::printf("  %-9s processor: %s\n", "", f.processor.c_str());
    }
    std::printf("  (latency: the bus's end of frame to LoomCAN_Receive in the bench, which looks every 0.5 ms; recv f/s: "
                "per port mean)\n");
}

// The idle engine with 50 opened ports, per engine: its processor use over 10 s of silence,
// then how long a frame after a silence waits (frames 300 ms apart, each the first after a
// silence) on a board port and a Tarrock port.
void idleCompareCase(const Setup& setup) {
    const auto engines = enginesToCompare(setup);
    struct Figures {
        double percent = -1;
        LatencySummary board, tarrock;
        std::string processor;
    };
    std::vector<Figures> figures(engines.size());
    for (std::size_t e = 0; e < engines.size(); ++e) {
        Rig rig;
        if (!startRig(rig, engines[e].setup, std::string("idle-cmp-") + engines[e].name, fiftyPortPlant(), fiftyPortDevices))
            continue;
        std::vector<Lane> lanes;
        std::vector<Lane*> all;
        if (!fiftyLanes(rig, lanes, all)) continue;
        std::this_thread::sleep_for(2s);  // past the busy window of the probes
        CpuMeter meter = meterFor(rig.engine.pid(), 0);
        meter.begin();
        std::this_thread::sleep_for(10s);
        meter.end();
        figures[e].percent = meter.percentOfCore("spindle");
        figures[e].processor = meter.describe();
        figures[e].board = measureReceiveLatency(lanes[0].port, *lanes[0].peer, 20, 1000.0 / 300);
        figures[e].tarrock = measureReceiveLatency(lanes[40].port, *lanes[40].peer, 20, 1000.0 / 300);
        for (auto* l : all) LoomCAN_CloseCAN(static_cast<std::uint32_t>(l->port));
    }
    std::printf("\n== 11. Idle engine, 50 opened ports, waiting mode: processor over 10 s of silence (goal <= 1%% of a "
                "core) and a frame after a silence, bus to LoomCAN_Receive (goal <= 2 ms)\n");
    for (std::size_t e = 0; e < engines.size(); ++e) {
        const Figures& f = figures[e];
        std::printf("  %-9s idle %6.2f%% of a core %-4s  after a silence: board median %.2f ms p90 %.2f ms max %.2f ms "
                    "(%zu/%zu); Tarrock median %.2f ms p90 %.2f ms max %.2f ms (%zu/%zu)\n",
                    engines[e].name, f.percent, f.percent >= 0 && f.percent <= 1.0 ? "met" : "MISS", f.board.medianMs,
                    f.board.p90Ms, f.board.maxMs, f.board.samples, f.board.sent, f.tarrock.medianMs, f.tarrock.p90Ms,
                    f.tarrock.maxMs, f.tarrock.samples, f.tarrock.sent);
        std::printf("  %-9s (%s)\n", "", f.processor.c_str());
    }
    if (figures.size() > 1 && figures[1].percent > 0)
        std::printf("  idle ratio new/baseline %.3f\n", figures[0].percent / figures[1].percent);
}

int main(int argc, char** argv) {
    // Cases to run, by name: baseline, serial, gannet, drivers (1-3), start (4a), fifty (4b),
    // hostile (5), latency (6), idle (7), show (8), cost (9), fifty250 (10), idlecmp (11);
    // all without.
    // --baseline-engine PATH: a spindle (or its directory) to compare with in cases 9-11.
    std::vector<std::string> chosen;
    std::string baseline;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--baseline-engine" && i + 1 < argc)
            baseline = argv[++i];
        else if (arg.rfind("--baseline-engine=", 0) == 0)
            baseline = arg.substr(18);
        else
            chosen.push_back(arg);
    }
    const std::function<bool(const char*)> wanted = [&](const char* name) {
        return chosen.empty() || std::find(chosen.begin(), chosen.end(), name) != chosen.end();
    };
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    startWatchdog(std::chrono::minutes(15));
    Setup setup;
    char self[PATH_MAX] = {};
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 1;
    setup.binDir = std::string(self, static_cast<std::size_t>(n));
    setup.binDir.erase(setup.binDir.rfind('/'));
    setup.engineDir = setup.binDir;
    if (!baseline.empty()) {
        struct stat st {};
        if (::stat(baseline.c_str(), &st) != 0) {
            std::fprintf(stderr, "plant_bench: no baseline engine at %s\n", baseline.c_str());
            return 1;
        }
        // A binary: the directory it lies in (spindle is started from there).
        if (!S_ISDIR(st.st_mode)) baseline.erase(baseline.rfind('/') == std::string::npos ? 0 : baseline.rfind('/'));
        setup.baselineDir = baseline.empty() ? "." : baseline;
    }
    if (const char* s = std::getenv("LOOMCAN_TEST_SCRATCH"); s != nullptr && *s != '\0') {
        setup.scratch = s;
    } else {
        char pattern[] = "/tmp/plant-bench.XXXXXX";
        if (::mkdtemp(pattern) == nullptr) return 1;
        setup.scratch = pattern;
    }
    // The driver libraries without the trace libraries beside them: the engine then traces
    // nothing, as where the optional trace libraries are not installed.
    setup.driverDir = setup.scratch + "/drivers";
    ::mkdir(setup.driverDir.c_str(), 0700);
    for (const char* lib : {"libCORVINA.so", "libTvora_CAN.so"}) {
        const std::string from = setup.binDir + "/../lib/loomcan/drivers/" + lib;
        const std::string to = setup.driverDir + "/" + lib;
        ::unlink(to.c_str());
        if (::symlink(from.c_str(), to.c_str()) != 0) {
            std::fprintf(stderr, "plant_bench: cannot link %s\n", from.c_str());
            return 1;
        }
    }
    double load[3] = {};
    ::getloadavg(load, 3);
    std::printf("plant_bench: %u cores, load average %.2f at start; spindle --headless and loomcan-sim as processes, "
                "hub %s\n",
                coreCount(), load[0], std::getenv("LOOMCAN_HUB") ? std::getenv("LOOMCAN_HUB") : "loomcan");
    if (wanted("baseline")) baselines();
    if (wanted("serial") || wanted("gannet") || wanted("drivers")) benchPlantCases(setup, wanted);
    if (wanted("start")) startFromFileCase(setup);
    if (wanted("fifty")) fiftyPortCase(setup);
    if (wanted("hostile")) hostileGannetCase(setup);
    if (wanted("latency")) latencyCase(setup);
    if (wanted("idle")) idleCase(setup);
    if (wanted("show")) showMessageCase(setup);
    if (wanted("cost")) costCase(setup);
    if (wanted("fifty250")) fiftyModerateCase(setup);
    if (wanted("idlecmp")) idleCompareCase(setup);
    return 0;
}
