// loomcan-send: sends frames given as frame text on one LoomCAN port.
#include <cstdio>
#include <string>
#include <vector>

#include "loomcan/loomcan.h"
#include "loomcan/tools/engine_link.h"
#include "loomcan/tools/frame_text.h"
#include "loomcan/tools/port_info.h"
#include "tool_main.h"

using namespace loomcan::tools;

// Control runs from text to numbers, then to an open port, then to sending. Arguments are checked
// before the port is touched, so a typing mistake changes nothing on the hub.
int main(int argc, char** argv) {
    CLI::App app{"Send CAN frames on a LoomCAN port.", "loomcan-send"};
    std::string portText, bitRateText;
    std::vector<std::string> frameTexts;
    app.add_option("port", portText, "LoomCAN port: 0-49 or loomcan0-loomcan49")->required();
    app.add_option("frames", frameTexts,
                   "frames, sent in the order given: 123#AB01 (11-bit identifier, 3 hex digits), 1ABCDEF0#11 "
                   "(29-bit, 8 digits), 123# (no data), 123#R (remote request), 123#R4 (remote request for 4 "
                   "bytes); '.' may separate data bytes (123#AB.01)")
        ->required();
    // Kept as text because an empty string means that no rate was asked for; openSendingPort()
    // does the parsing.
    app.add_option("-P,--bitrate", bitRateText,
                   "bit rate to open the port with (bit/s, e.g. 500000 or 500k); default: keep the port's "
                   "setting, or 500k when the port is not open");
    describeTool(app,
                 "  0  every frame was stored for sending\n"
                 "  1  the engine is not running, the hub refused, or the port has no hardware\n"
                 "  2  malformed arguments",
                 "Examples:\n"
                 "  loomcan-send 3 123#AB01             one frame on port 3\n"
                 "  loomcan-send -P 250k 3 1ABCDEF0#11  opens port 3 at 250 kbit/s first");

    return runTool(
        app, argc, argv, [&] {
        auto port = parsePort(portText);
        if (!port) return reportError(app, port.error().text(), kExitUsage);
        // The whole list is parsed before anything is sent: with 123#00 800#00 the second frame is
        // refused with exit code 2, and the first is not sent either.
        std::vector<CanFrame> frames;
        for (const auto& text : frameTexts) {
            auto frame = parseFrameText(text);
            if (!frame) return reportError(app, frame.error().text(), kExitUsage);
            frames.push_back(*frame);
        }
        // A nonzero value is passed on as it stands; reporting here would print the error twice.
        if (const int refused = openSendingPort(app, *port, bitRateText)) return refused;

        for (const auto& f : frames) {
            // The two flags go over as 0 or 1. For a remote request such as 123#R4 the length is
            // the 4 bytes asked for, not a count of data sent.
            const auto r = LoomCAN_Send(*port, f.id, f.extended ? 1 : 0, f.remote ? 1 : 0, f.length, f.data.data());
            // The new frame was stored at the cost of the oldest one, so this is a warning and the
            // exit code stays 0.
            if (r == BOBN_RING_OVERWRITTEN) {
                std::fprintf(stderr,
                             "loomcan-send: warning: port %u's transmit ring was full; its oldest waiting frame "
                             "was dropped\n",
                             *port);
            } else if (r != BOBN_OK) {
                // Ends at the first failure; the frames before it have already been handed over.
                return reportError(app, "sending " + formatFrameText(f) + ": " + hubResultText(r), kExitFailure);
            }
        }
        return 0;
    },
        {{'b', "the bit rate to open the port with is -P (--bitrate)"}});
}
