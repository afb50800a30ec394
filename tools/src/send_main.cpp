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

int main(int argc, char** argv) {
    CLI::App app{"Send CAN frames on a LoomCAN port.", "loomcan-send"};
    std::string portText, bitRateText;
    std::vector<std::string> frameTexts;
    app.add_option("port", portText, "LoomCAN port: 0-49 or loomcan0-loomcan49")->required();
    app.add_option("frames", frameTexts, "frames: 123#AB01, 1ABCDEF0#11, 123#R, 123#R4 ('.' may separate bytes)")
        ->required();
    app.add_option("-b,--bitrate", bitRateText,
                   "bit rate to open the port with (bit/s, e.g. 500000 or 500k); default: keep the port's "
                   "setting, or 500k when the port is not open");
    app.footer("Exit status: 0 sent, 1 the engine, hub or port refused, 2 malformed arguments.");

    return runTool(app, argc, argv, [&] {
        auto port = parsePort(portText);
        if (!port) return reportError(app, port.error().text(), kExitUsage);
        std::vector<CanFrame> frames;
        for (const auto& text : frameTexts) {
            auto frame = parseFrameText(text);
            if (!frame) return reportError(app, frame.error().text(), kExitUsage);
            frames.push_back(*frame);
        }
        if (const int refused = openSendingPort(app, *port, bitRateText)) return refused;

        for (const auto& f : frames) {
            const auto r = LoomCAN_Send(*port, f.id, f.extended ? 1 : 0, f.remote ? 1 : 0, f.length, f.data.data());
            if (r == BOBN_RING_OVERWRITTEN) {
                std::fprintf(stderr,
                             "loomcan-send: warning: port %u's transmit ring was full; its oldest waiting frame "
                             "was dropped\n",
                             *port);
            } else if (r != BOBN_OK) {
                return reportError(app, "sending " + formatFrameText(f) + ": " + hubResultText(r), kExitFailure);
            }
        }
        return 0;
    });
}
