// loomcan-dump: shows the frames that arrive on LoomCAN ports, readable or as a log.
//
// By default it listens on the ports' taps: it sees every frame each port receives and
// sends, and takes nothing from the programs that receive on the ports (any number of
// listeners may run). With --consume it takes frames from the receive rings instead, as an
// application does: a frame one program takes is gone for the others. It shows the frames
// that arrive after it starts (--backlog: also those the taps still hold or the receive
// rings still keep). Times are the frames' time stamps (see timeOf below). It sleeps until
// a frame comes; it never polls.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <limits>
#include <map>
#include <queue>
#include <string>
#include <vector>

#include "loomcan/loomcan.h"
#include "loomcan/tools/engine_link.h"
#include "loomcan/tools/frame_text.h"
#include "loomcan/tools/id_filter.h"
#include "loomcan/tools/port_info.h"
#include "tool_main.h"

using namespace loomcan::tools;

namespace {

// Frames taken from one port before the next port gets its turn.
constexpr int kBatchPerPort = 64;

// Several ports' frames come out in the order of their time stamps: each port's worker puts
// a frame on its tap a little after it stamped it, so a frame is held until its stamp is
// this much older than the wall clock, and frames are shown oldest first.
constexpr std::int64_t kReorderHoldUs = 50'000;

// Error frames as the kernel's CAN layer writes them: the error flag in the identifier, a
// class bit, 8 data bytes (byte 1: the controller's detail).
constexpr std::uint32_t kErrorFlag = 0x20000000;
constexpr std::uint32_t kErrorController = 0x04;  // data[1] 0x01: receive overflow
constexpr std::uint32_t kErrorBus = 0x80;          // bus error (any kind)

std::int64_t monotonicMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::int64_t wallMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A frame's time on the wall clock, in microseconds since the epoch. The engine stamps tap
// entries with the hardware's receive time where it gives one (the Tarrock converters and
// the boards; the simulated plant's stand-in drivers count CLOCK_MONOTONIC) and otherwise
// with its own CLOCK_MONOTONIC when the frame arrived; receive-ring records carry the
// hardware's time or 0. A stamp not ahead of our CLOCK_MONOTONIC is that clock and is
// moved onto the wall clock exactly; a stamp ahead of it counts on a hardware clock of its
// own, anchored at the first such frame (again when that clock goes back); 0 is "now".
// The distance of the two clocks is taken once, so that distances between frames are
// exactly those of their stamps.
class FrameClock {
public:
    FrameClock() : m_wallMinusMono(wallMicros() - monotonicMicros()) {}

    std::int64_t wallOf(std::uint64_t stamp) {
        const std::int64_t mono = monotonicMicros();
        if (stamp == 0) return mono + m_wallMinusMono;
        const auto s = static_cast<std::int64_t>(stamp);
        if (s <= mono + 1'000'000) return s + m_wallMinusMono;
        const std::int64_t wall = mono + m_wallMinusMono;
        if (!m_anchored || stamp < m_last) {
            m_offset = wall - s;
            m_anchored = true;
        }
        m_last = stamp;
        return s + m_offset;
    }

private:
    std::int64_t m_wallMinusMono;
    bool m_anchored = false;
    std::int64_t m_offset = 0;
    std::uint64_t m_last = 0;
};

bool parseHex32(const std::string& text, std::uint32_t& value) {
    if (text.empty() || text.size() > 8) return false;
    std::size_t used = 0;
    try {
        value = static_cast<std::uint32_t>(std::stoul(text, &used, 16));
    } catch (const std::exception&) {
        return false;
    }
    return used == text.size();
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Show the CAN frames arriving on LoomCAN ports.", "loomcan-dump"};
    std::vector<std::string> selectionTexts;
    std::string timestampMode, bitRateText, acceptanceText;
    std::int64_t count = 0, timeoutMs = 0;
    bool log = false, consume = false, backlog = false, logFile = false, direction = false, errors = false;
    app.add_option("ports", selectionTexts,
                   "<port>[,<filter>...]: port 0-49, loomcanN or \"any\" (every mapped port); filters "
                   "<id>:<mask> (hex) take frames whose identifier & mask == <id> & mask, 11-bit and 29-bit "
                   "alike; mask bit 80000000 also compares the format (3 id digits mean 11-bit, 8 digits "
                   "29-bit), mask bit 40000000 takes data frames only; <id>~<mask> takes the others")
        ->required();
    app.add_option("-t,--timestamp", timestampMode,
                   "time stamps: a absolute, d delta to the previous frame, z from the first frame shown; the "
                   "frames' own time stamps (the hardware's receive time, or the engine's when the hardware "
                   "gives none)")
        ->check(CLI::IsMember({"a", "d", "z"}));
    app.add_flag("-L,--log", log, "log lines \"(seconds.micros) loomcanN 123#AB01\" (absolute times unless -t says)");
    app.add_flag("-l,--log-file", logFile,
                 "write log lines (absolute times) to the file candump-<yyyy-mm-dd_hhmmss>.log in the current "
                 "directory instead of standard output");
    app.add_flag("-x,--direction", direction,
                 "show each frame's direction: RX (from the bus) or TX (sent on the port); log lines end in R or T");
    app.add_flag("-e,--error-frames", errors,
                 "also show error frames where the hardware reports them (boards: bus errors as 20000080#..., "
                 "receive overruns as 20000004#0001...), taken from the ports' counters");
    app.add_flag("--consume", consume,
                 "take the frames from the ports' receive rings (as an application does) instead of listening on "
                 "their taps; then only received frames show, and other receivers miss what this one takes");
    app.add_flag("--backlog", backlog,
                 "also show the frames that arrived before the start: those the taps still hold (the last 1024 "
                 "per port) or, with --consume, those waiting in the receive rings (without it they are "
                 "taken and dropped)");
    app.add_option("-n,--count", count, "stop after this many frames (0: no limit)")
        ->check(CLI::Range(std::int64_t{0}, std::numeric_limits<std::int64_t>::max()));
    app.add_option("-T,--timeout", timeoutMs, "stop when no frame arrived for this many milliseconds (0: never)")
        ->check(CLI::Range(std::int64_t{0}, std::int64_t{1} << 40));
    app.add_option("-P,--bitrate", bitRateText,
                   "bit rate to open the ports with (bit/s, e.g. 500000 or 500k); default: keep each port's "
                   "setting, or 500k for a port that is not open");
    app.add_option("-A,--acceptance", acceptanceText,
                   "hardware acceptance filter <code>:<mask> (8 hex digits each) to open the ports with");
    describeTool(app,
                 "  0  done: the count was reached, the time-out passed, or SIGINT or SIGTERM came\n"
                 "  1  the engine is not running (or stopped while running), the hub refused, or a port has no "
                 "hardware\n"
                 "  2  malformed arguments",
                 "Examples:\n"
                 "  loomcan-dump 3                 every frame port 3 receives and sends\n"
                 "  loomcan-dump -L any            log lines of every mapped port\n"
                 "  loomcan-dump 3,123:7FF -n 10   ten frames with identifier 123 (11-bit or 29-bit)");

    return runTool(
        app, argc, argv, [&] {
        std::vector<PortSelection> selections;
        for (const auto& text : selectionTexts) {
            auto s = parsePortSelection(text);
            if (!s) return reportError(app, s.error().text(), kExitUsage);
            selections.push_back(*s);
        }
        OpenRequest open;
        if (!bitRateText.empty()) {
            auto code = parseBitRate(bitRateText);
            if (!code) return reportError(app, code.error().text(), kExitUsage);
            open.baudRateCode = *code;
        }
        if (!acceptanceText.empty()) {
            const auto colon = acceptanceText.find(':');
            std::uint32_t code = 0, mask = 0;
            if (colon == std::string::npos || !parseHex32(acceptanceText.substr(0, colon), code) ||
                !parseHex32(acceptanceText.substr(colon + 1), mask))
                return reportError(app, "malformed acceptance filter \"" + acceptanceText + "\": expected <code>:<mask> in hex",
                                   kExitUsage);
            open.acceptanceCode = code;
            open.acceptanceMask = mask;
        }

        auto engine = requireEngineReady();
        if (!engine) return reportError(app, engine.error().text(), kExitFailure);
        // Port -> the selections that watch it.
        std::map<unsigned, std::vector<const PortSelection*>> watched;
        for (const auto& s : selections) {
            if (s.port) {
                if (auto st = requirePortMapped(*engine, *s.port); !st)
                    return reportError(app, st.error().text(), kExitFailure);
                watched[*s.port].push_back(&s);
            } else {
                if (engine->ports.empty()) return reportError(app, "the engine maps no ports", kExitFailure);
                for (unsigned p = 0; p < engine->ports.size(); ++p) watched[p].push_back(&s);
            }
        }
        // What waits from before the start is taken and dropped (before the ports are opened,
        // so nothing that arrives once they are is lost), as --consume takes what it sees.
        if (consume && !backlog)
            for (const auto& [port, unused] : watched) LoomCAN_ClearRxBuffer(port);
        for (const auto& [port, unused] : watched)
            if (auto st = openPort(port, open); !st) return reportError(app, st.error().text(), kExitFailure);

        std::FILE* out = stdout;
        if (logFile) {
            log = true;
            const std::time_t now = std::time(nullptr);
            std::tm local{};
            ::localtime_r(&now, &local);
            char name[64];
            std::strftime(name, sizeof name, "candump-%Y-%m-%d_%H%M%S.log", &local);
            out = std::fopen(name, "wx");
            if (out == nullptr) return reportError(app, std::string("cannot create the log file ") + name, kExitFailure);
            std::fprintf(stderr, "Enabling Logfile '%s'\n", name);
        }
        struct CloseLog {
            std::FILE* f;
            ~CloseLog() {
                if (f != stdout) std::fclose(f);
            }
        } closeLog{out};

        catchStopSignals();
        const char mode = timestampMode.empty() ? (log ? 'a' : '\0') : timestampMode[0];
        const auto start = std::chrono::steady_clock::now();
        auto lastFrame = start;
        std::int64_t first = 0, previous = 0;
        std::int64_t shown = 0;
        FrameClock clock;
        EngineWatch watch;
        std::vector<std::uint32_t> ports;
        std::map<unsigned, LoomCAN_TapCursor> taps;
        for (const auto& [port, unused] : watched) {
            ports.push_back(port);
            if (!consume) {
                if (backlog) LoomCAN_TapOpenOldest(port, &taps[port]);
                else LoomCAN_TapOpen(port, &taps[port]);
            }
        }
        std::uint64_t missedNoted = 0;
        // One frame: filtered, formatted and printed. Sent frames (taps only) end in "TX" (list)
        // or " T" (log).
        // Several ports: frames wait (oldest stamp first) until they are kReorderHoldUs old.
        struct Held {
            std::int64_t at;
            std::uint64_t order;
            unsigned port;
            CanFrame f;
            bool sent;
            bool error;
            bool operator>(const Held& o) const { return at != o.at ? at > o.at : order > o.order; }
        };
        std::priority_queue<Held, std::vector<Held>, std::greater<>> held;
        std::uint64_t heldOrder = 0;
        const bool reorder = watched.size() > 1;
        auto print = [&](unsigned port, const CanFrame& f, bool sent, bool error, std::int64_t at) {
            std::string line;
            std::int64_t t = 0;
            if (shown == 0) first = previous = at;
            if (mode == 'a') t = at;
            else if (mode == 'z') t = at - first;
            else if (mode == 'd') t = at - previous;
            previous = at;
            if (log) {
                line = formatLogLine(t, port, f) + (sent ? " T" : direction ? " R" : "");
            } else {
                std::string list = formatListLine(port, f);
                if (direction) {
                    // "loomcan3  RX - -  123 ...", as candump -x shows it.
                    const auto gap = list.find("  ");
                    list.insert(gap == std::string::npos ? list.size() : gap + 2, sent ? "TX - -  " : "RX - -  ");
                }
                line = (mode != '\0' ? formatTimestamp(t) + "  " : std::string("  ")) + list +
                       (error ? "  ERRORFRAME" : (sent && !direction) ? "  TX" : "");
            }
            std::fputs(line.c_str(), out);
            std::fputc('\n', out);
            ++shown;
        };
        auto release = [&](bool all) {
            const std::int64_t due = clock.wallOf(0) - kReorderHoldUs;
            while (!held.empty() && (all || held.top().at <= due) && (count == 0 || shown < count)) {
                const Held h = held.top();
                held.pop();
                print(h.port, h.f, h.sent, h.error, h.at);
            }
        };
        auto show = [&](unsigned port, const CanFrame& f, bool sent, std::uint64_t stamp, bool error = false) {
            const auto& portSelections = watched[port];
            bool taken = error;
            for (const auto* s : portSelections) taken = taken || s->takes(f);
            if (!taken) return;
            const std::int64_t at = mode != '\0' || reorder ? clock.wallOf(stamp) : 0;
            if (reorder)
                held.push(Held{at, heldOrder++, port, f, sent, error});
            else
                print(port, f, sent, error, at);
        };
        // Error frames from the ports' counters: one per report.
        std::map<unsigned, BOBN_PortCounters> lastCounts;
        if (errors)
            for (const auto& [port, unused] : watched) LoomCAN_PortCounters(port, &lastCounts[port]);
        auto errorFrames = [&] {
            if (!errors) return false;
            bool any = false;
            for (auto& [port, last] : lastCounts) {
                BOBN_PortCounters now{};
                if (LoomCAN_PortCounters(port, &now) != BOBN_OK) continue;
                auto emit = [&](std::uint64_t n, std::uint32_t cls, std::uint8_t detail) {
                    for (std::uint64_t i = 0; i < n && i < 100; ++i) {
                        CanFrame f;
                        f.id = kErrorFlag | cls;
                        f.extended = true;
                        f.length = 8;
                        f.data[1] = detail;
                        show(port, f, false, 0, true);
                        any = true;
                    }
                };
                emit(now.busErrors - last.busErrors, kErrorBus, 0);
                emit(now.hardwareLost - last.hardwareLost, kErrorController, 0x01);
                last = now;
            }
            return any;
        };
        while (!stopRequested() && (count == 0 || shown < count)) {
            // The bells are read before looking, so a frame that comes in between ends the
            // sleep below at once.
            std::uint32_t seen = 0;
            BOBN_BellSequence(0, consume ? BOBN_BELL_ANY_CANIN : BOBN_BELL_ANY_TAP, &seen);
            bool any = false;
            for (const auto port : ports) {
                for (int i = 0; i < kBatchPerPort && (count == 0 || shown < count); ++i) {
                    CanFrame f;
                    std::uint8_t m = 0, rtr = 0, length = 0;
                    bool sent = false;
                    std::uint64_t stamp = 0;
                    if (consume) {
                        if (LoomCAN_Receive(port, &f.id, &m, &rtr, &length, f.data.data(), &stamp) != BOBN_OK) break;
                    } else {
                        LoomCAN_TapFrame t;
                        if (LoomCAN_TapRead(&taps[port], 0, &t) != BOBN_OK) break;
                        f.id = t.identifier;
                        m = t.mode;
                        rtr = t.rtr;
                        length = t.length;
                        std::copy(std::begin(t.data), std::end(t.data), f.data.begin());
                        sent = t.direction == BOBN_TAP_SENT;
                        stamp = t.timestamp;
                        missedNoted += t.missed;
                        if (t.missed != 0)
                            std::fprintf(stderr, "loomcan-dump: loomcan%u: %llu frames missed (the tap overwrote them)\n",
                                         port, static_cast<unsigned long long>(t.missed));
                    }
                    any = true;
                    f.extended = m != 0;
                    f.remote = rtr != 0;
                    f.length = length > kMaxDataBytes ? kMaxDataBytes : length;
                    show(port, f, sent, stamp);
                }
            }
            if (errorFrames()) any = true;
            release(false);
            if (any) {
                std::fflush(out);
                lastFrame = std::chrono::steady_clock::now();
                continue;
            }
            std::fflush(out);
            const auto now = std::chrono::steady_clock::now();
            if (timeoutMs != 0 && now - lastFrame >= std::chrono::milliseconds(timeoutMs)) break;
            if (auto st = watch.check(); !st) {
                release(true);
                std::fflush(out);
                return reportError(app, st.error().text(), kExitFailure);
            }
            // Sleep until a frame comes, waking now and then for the stop signals, the
            // engine watch, the time-out and the frames held for their order.
            std::int64_t sliceUs = errors ? 20'000 : 100'000;
            if (!held.empty())
                sliceUs = std::clamp<std::int64_t>(held.top().at + kReorderHoldUs - clock.wallOf(0) + 1000, 1000, sliceUs);
            if (timeoutMs != 0) {
                const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
                                      lastFrame + std::chrono::milliseconds(timeoutMs) - now)
                                      .count();
                sliceUs = std::max<std::int64_t>(1, std::min<std::int64_t>(sliceUs, left));
            }
            BOBN_WaitBell(0, consume ? BOBN_BELL_ANY_CANIN : BOBN_BELL_ANY_TAP, seen, static_cast<std::int32_t>(sliceUs));
        }
        release(true);
        std::fflush(out);
        return 0;
    },
        {{'b', "candump's -b bridges to another interface; the bit rate to open the ports with is -P (--bitrate)"},
         {'a', "candump's -a adds ASCII output; the hardware acceptance filter is -A (--acceptance)"}});
}
