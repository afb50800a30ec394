// loomcan-gen: generates CAN frames on a LoomCAN port at a given rate, for load tests.
//
// It never overwrites: while the port's transmit ring is full it waits for the engine to
// take frames, so a rate above what the bus carries shows as a lower achieved rate; the
// summary gives the rate it achieved beside the one asked for.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <thread>

#include "loomcan/loomcan.h"
#include "loomcan/tools/engine_link.h"
#include "loomcan/tools/frame_text.h"
#include "loomcan/tools/port_info.h"
#include "tool_main.h"

using namespace loomcan::tools;

namespace {

// One frame in 1000 s at the slowest: the period stays far inside what the clock counts.
constexpr double kMinRate = 0.001;
// The same limits apply to a rate worked out from --gap; at this one a frame is due each
// microsecond.
constexpr double kMaxRate = 1e6;

// Chosen separately for identifier, length and data, so a fixed identifier can go with counting
// data.
enum class Pattern { Random, Increment, Fixed };

// Builds the frames to send. Incrementing parts are worked out from the frame number, so the
// random engine is the only state that moves. Its draws come in a fixed order (identifier, length,
// data), so with the same options and seed a run repeats its frames; reordering the draws would
// change what a seed produces.
struct Generator {
    Pattern idPattern = Pattern::Random;
    Pattern lengthPattern = Pattern::Random;
    Pattern dataPattern = Pattern::Random;
    CanFrame fixed;  // fixed id (and its format), length and data
    bool extended = false;
    bool remote = false;
    std::mt19937 random;

    CanFrame next(std::uint64_t n) {
        CanFrame f;
        const std::uint32_t maxId = extended ? kMaxExtendedId : kMaxStandardId;
        f.extended = extended;
        switch (idPattern) {
            case Pattern::Random: f.id = std::uniform_int_distribution<std::uint32_t>(0, maxId)(random); break;
            // Starts again after the highest identifier: with 11-bit frames n = 2047 gives 7FF and
            // n = 2048 gives 0.
            case Pattern::Increment: f.id = static_cast<std::uint32_t>(n % (std::uint64_t{maxId} + 1)); break;
            case Pattern::Fixed:
                f.id = fixed.id;
                // A fixed identifier brings its own format and overrides --extended: 123 stays an
                // 11-bit identifier.
                f.extended = fixed.extended;
                break;
        }
        switch (lengthPattern) {
            case Pattern::Random: f.length = static_cast<std::uint8_t>(std::uniform_int_distribution<int>(0, 8)(random)); break;
            // Nine lengths, 0 to 8, so n = 8 gives 8 and n = 9 gives 0 again.
            case Pattern::Increment: f.length = static_cast<std::uint8_t>(n % 9); break;
            case Pattern::Fixed: f.length = fixed.length; break;
        }
        f.remote = remote;
        // A remote request keeps its length but carries no data, so no random bytes are drawn for
        // it either.
        if (remote) return f;
        for (std::uint8_t i = 0; i < f.length; ++i) {
            switch (dataPattern) {
                case Pattern::Random: f.data[i] = static_cast<std::uint8_t>(random()); break;
                // The frame number with its lowest byte first: n = 258 gives 02 01 and then zeros.
                // A frame of one byte shows only the lowest byte, which starts again after 255.
                case Pattern::Increment: f.data[i] = static_cast<std::uint8_t>(n >> (8 * i)); break;
                case Pattern::Fixed: f.data[i] = fixed.data[i]; break;
            }
        }
        return f;
    }
};

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Generate CAN frames on a LoomCAN port.", "loomcan-gen"};
    std::string portText, bitRateText, idText = "r", lengthText = "r", dataText = "r";
    double rate = 10;
    std::int64_t count = 0;
    bool extended = false, remote = false, quiet = false;
    // Without --seed each run gets its own seed; the option overwrites this value.
    std::uint32_t seed = std::random_device{}();
    app.add_option("port", portText, "LoomCAN port: 0-49 or loomcan0-loomcan49")->required();
    // A negative start value stands for "not given", since 0 already means flat out.
    double gapMs = -1;
    auto* rateOption = app.add_option("-r,--rate", rate,
                                      "frames per second: 0.001-1000000, or 0 for as fast as the transmit ring takes them");
    app.add_option("-g,--gap", gapMs, "milliseconds between frames, as cangen's -g (0: flat out); instead of -r")
        ->excludes(rateOption);
    app.add_option("-n,--count", count, "frames to send (0: until interrupted)")
        ->check(CLI::Range(std::int64_t{0}, std::numeric_limits<std::int64_t>::max()));
    app.add_option("-I,--id", idText, "identifiers: r random, i incrementing, or one identifier (123, 1ABCDEF0)");
    app.add_flag("-e,--extended", extended, "random and incrementing identifiers are 29-bit");
    app.add_option("-L,--length", lengthText, "data lengths: r random, i incrementing 0-8, or a length 0-8");
    app.add_option("-D,--data", dataText,
                   "data: r random, i a counter, or fixed bytes in hex (AB01...; they set the length unless -L does)");
    app.add_flag("-R,--remote", remote, "send remote requests");
    app.add_option("-s,--seed", seed, "seed of the random choices");
    app.add_option("-P,--bitrate", bitRateText,
                   "bit rate to open the port with (bit/s, e.g. 500000 or 500k); default: keep the port's "
                   "setting, or 500k when the port is not open");
    app.add_flag("-q,--quiet", quiet, "no summary at the end");
    describeTool(app,
                 "  0  the frames were sent (or SIGINT or SIGTERM came)\n"
                 "  1  the engine is not running (or stopped while running), the hub refused, or the port has no "
                 "hardware\n"
                 "  2  malformed arguments",
                 "Examples:\n"
                 "  loomcan-gen 3 -r 1000 -n 5000     5000 random frames at 1000 frames/s\n"
                 "  loomcan-gen 3 -r 0 -I 123 -D i    counter frames with identifier 123, flat out");

    return runTool(
        app, argc, argv, [&] {
        auto port = parsePort(portText);
        if (!port) return reportError(app, port.error().text(), kExitUsage);
        // The gap becomes a rate, so the loop below has one way of pacing: 4 ms gives 250
        // frames/s. A gap of 0 is mapped by hand to avoid a division by zero.
        if (gapMs >= 0)
            rate = gapMs == 0 ? 0 : 1000.0 / gapMs;
        else if (gapMs != -1 || std::isnan(gapMs))
            return reportError(app, "gap: expected 0 or more milliseconds", kExitUsage);
        // NaN passes every comparison; a tiny rate has a period no clock can count.
        char rateText[32];
        std::snprintf(rateText, sizeof rateText, "%g", rate);
        // Written as "not inside the range" because comparisons with NaN are false; asking whether
        // the rate is outside it would let NaN through.
        if (!(rate == 0 || (rate >= kMinRate && rate <= kMaxRate)))
            return reportError(app, std::string("rate ") + rateText + ": expected 0 (flat out) or 0.001-1000000 frames per second",
                               kExitUsage);
        Generator gen;
        gen.extended = extended;
        gen.remote = remote;
        gen.random.seed(seed);
        if (idText == "i") gen.idPattern = Pattern::Increment;
        else if (idText != "r") {
            // The added '#' makes the identifier a frame without data, so parseFrameText applies
            // its own rules on digit count and range.
            auto f = parseFrameText(idText + "#");
            if (!f) return reportError(app, "identifier \"" + idText + "\": " + f.error().text(), kExitUsage);
            gen.idPattern = Pattern::Fixed;
            gen.fixed.id = f->id;
            gen.fixed.extended = f->extended;
        }
        if (dataText == "i") gen.dataPattern = Pattern::Increment;
        else if (dataText != "r") {
            // The identifier 000 is only a carrier to get the data through the parser. Text such
            // as "R4" would parse as a remote request, so that is refused, as is text without any
            // bytes.
            auto f = parseFrameText("000#" + dataText);
            if (!f || f->remote || f->length == 0)
                return reportError(app, "data \"" + dataText + "\": expected r, i or 1-8 bytes in hex", kExitUsage);
            gen.dataPattern = Pattern::Fixed;
            // Fixed bytes also fix the length. The --length handling has to stay after this, so
            // that an explicit length wins.
            gen.lengthPattern = Pattern::Fixed;
            gen.fixed.length = f->length;
            gen.fixed.data = f->data;
        }
        if (lengthText == "i") gen.lengthPattern = Pattern::Increment;
        else if (lengthText != "r") {
            // One digit up to 8 keeps the length within the frame's 8 data bytes, which
            // Generator::next indexes by it.
            if (lengthText.size() != 1 || lengthText[0] < '0' || lengthText[0] > '8')
                return reportError(app, "length \"" + lengthText + "\": expected r, i or 0-8", kExitUsage);
            gen.lengthPattern = Pattern::Fixed;
            gen.fixed.length = static_cast<std::uint8_t>(lengthText[0] - '0');
        }
        // Comes after the checks above, so a mistake they catch ends the tool before the port is
        // opened. A nonzero value is the exit code to return.
        if (const int refused = openSendingPort(app, *port, bitRateText)) return refused;

        catchStopSignals();
        const auto start = std::chrono::steady_clock::now();
        // A zero period goes with flat out sending and keeps 1.0 / rate away from zero.
        const auto period = rate > 0 ? std::chrono::duration<double>(1.0 / rate) : std::chrono::duration<double>(0);
        std::int64_t sent = 0, dropped = 0;
        auto lastSent = start;
        EngineWatch watch;
        while (!stopRequested() && (count == 0 || sent < count)) {
            // A paced generator never meets a full ring: look at the engine here too.
            if (auto st = watch.check(); !st) return reportError(app, st.error().text(), kExitFailure);
            if (rate > 0) {
                // Due times count from the start, not from the previous frame, so small delays do
                // not add up: at 1000 frames/s frame 500 is due 500 ms after the start. After a
                // stall, overdue frames go out without pause until the schedule is met again.
                const auto due = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(period * sent);
                // Sleeps in steps of at most 50 ms, so a stop signal is noticed soon even at the
                // slowest rate, where frames are 1000 s apart.
                while (!stopRequested() && std::chrono::steady_clock::now() < due)
                    std::this_thread::sleep_until(std::min(due, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
            }
            std::uint16_t waiting = 0;
            for (;;) {
                // The CAN Out bell rings when the engine takes a record: read it before
                // looking, so a record taken in between ends the wait at once.
                std::uint32_t seen = 0;
                BOBN_BellSequence(*port, BOBN_BELL_CANOUT, &seen);
                // A count that cannot be read also leaves the loop; the send below then goes ahead
                // and its own result decides.
                if (stopRequested() || BOBN_GetCAN_Out_TotalCount(*port, &waiting) != BOBN_OK ||
                    waiting < BOBN_RING_SLOTS)
                    break;
                // Only a running engine empties the ring.
                if (auto st = watch.check(); !st) return reportError(app, st.error().text(), kExitFailure);
                // The result is not needed: however the wait ends, the loop reads the count again
                // and decides by that.
                BOBN_WaitBell(*port, BOBN_BELL_CANOUT, seen, 100'000);
            }
            // Either wait above may have ended because of a stop signal; without this test one
            // more frame would go out.
            if (stopRequested()) break;
            // The number of frames sent so far is the frame number, so the counting patterns begin
            // at 0 and skip nothing.
            const CanFrame f = gen.next(sent);
            const auto r = LoomCAN_Send(*port, f.id, f.extended ? 1 : 0, f.remote ? 1 : 0, f.length, f.data.data());
            // This frame went in at the cost of an older one, so it still counts as sent, and the
            // loss is counted beside it.
            if (r == BOBN_RING_OVERWRITTEN) ++dropped;
            else if (r != BOBN_OK) return reportError(app, "sending " + formatFrameText(f) + ": " + hubResultText(r), kExitFailure);
            lastSent = std::chrono::steady_clock::now();
            ++sent;
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!quiet) {
            // n frames span n - 1 intervals: the rate is measured from the first frame's due
            // time (the start) to the last frame.
            const double span = std::chrono::duration<double>(lastSent - start).count();
            // One frame spans no interval, so fewer than two give 0.0. With 5000 frames, the last
            // one 4.999 s after the start, this is 4999 / 4.999 = 1000 frames/s.
            const double achieved = sent >= 2 && span > 0 ? static_cast<double>(sent - 1) / span : 0.0;
            std::printf("loomcan-gen: %lld frames sent on port %u in %.3f s (%.1f frames/s", static_cast<long long>(sent),
                        *port, seconds, achieved);
            if (rate > 0) std::printf(", %.1f asked for", rate);
            std::printf(")\n");
        }
        // Printed even with --quiet, and on stderr, so lost frames show and the summary's output
        // stays separate.
        if (dropped != 0)
            std::fprintf(stderr, "loomcan-gen: warning: %llu older frames were dropped from the full transmit ring\n",
                         static_cast<unsigned long long>(dropped));
        return 0;
    },
        {{'b', "cangen's -b sends CAN FD frames with bit rate switch; the bit rate to open the port with is -P "
               "(--bitrate)"}});
}
