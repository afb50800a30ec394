// loomcan-ports: the engine's version and status, the mapping of LoomCAN ports to hardware,
// and each port's setting and hardware status word.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>

#include "loomcan/loomcan.h"
#include "loomcan/tools/engine_link.h"
#include "loomcan/tools/port_info.h"
#include "tool_main.h"

using namespace loomcan::tools;

// Prints the engine line, then one table, or one per interval with --watch. The row number is an
// index into the mapping read once at the start; settings, status words and counters are read anew
// for each table.
int main(int argc, char** argv) {
    CLI::App app{"Show the LoomCAN engine and its ports.", "loomcan-ports"};
    bool watchLoad = false;
    double intervalS = 1.0;
    app.add_flag("-w,--watch", watchLoad,
                 "show the table again every interval (the bus load per port continuously, as canbusload does) "
                 "until SIGINT or SIGTERM");
    app.add_option("-i,--interval", intervalS, "seconds between two tables with --watch (0.1-3600)")
        ->check(CLI::Range(0.1, 3600.0));
    describeTool(app,
                 "  0  shown\n"
                 "  1  the engine is not running (the version and status are still shown) or the hub refused\n"
                 "  2  malformed arguments",
                 "For each mapped port: the device, its identifier (IP address, COM port or board number), the "
                 "port on the device, the bit rate the port is open with, the bus load over the last second, "
                 "the records the full receive ring dropped, the frames the hardware lost, the bus errors, and "
                 "the worker's hardware status word (\"configuring\" while the worker sets its hardware up for the "
                 "port's newest setting: no frame moves then).");

    // The body captures by reference and runs after parsing, when watchLoad and intervalS hold the
    // user's values.
    return runTool(app, argc, argv, [&] {
        // Succeeds for a stopped engine too, so that version and status can be shown before
        // readiness is required.
        auto engine = readEngineState();
        if (!engine) return reportError(app, engine.error().text(), kExitFailure);
        std::printf("engine: version %u, status %u (%s)\n", engine->version, engine->status,
                    engineStatusText(engine->status).c_str());
        // Puts the engine line out before an error line on standard error, also when standard
        // output is a file or pipe and buffered in blocks.
        std::fflush(stdout);
        if (auto ready = requireEngineReady(); !ready) return reportError(app, ready.error().text(), kExitFailure);
        // Not a failure: the engine is ready and has nothing to list, so the program ends with 0
        // even with --watch.
        if (engine->ports.empty()) {
            std::printf("no ports: the engine found no hardware\n");
            return 0;
        }
        // From here on a signal sets a flag instead of ending the process, so a table that has
        // begun is finished and the exit code is 0.
        catchStopSignals();
        for (;;) {
            if (watchLoad) {
                const std::time_t now = std::time(nullptr);
                std::tm local{};
                ::localtime_r(&now, &local);
                char stamp[32];
                std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
                std::printf("%s\n", stamp);
            }
            std::printf("%-4s  %-12s  %-15s  %-10s  %-9s  %-5s  %-9s  %-9s  %-9s  %s\n", "port", "device", "identifier",
                        "local port", "bit rate", "load", "rx-drops", "hw-lost", "bus-errs", "hardware status");
            for (unsigned p = 0; p < engine->ports.size(); ++p) {
                const MappedPort& m = engine->ports[p];
                std::string local = std::to_string(m.localPort);
                // A count of 0 leaves out the total: the column shows "1" instead of "1 of 2".
                if (m.devicePorts != 0) local += " of " + std::to_string(m.devicePorts);
                std::uint8_t code = 0;
                std::uint32_t acceptanceCode = 0, acceptanceMask = 0;
                // Stays when the setting cannot be read, as for a port nobody opened.
                std::string bitRate = "closed";
                // The table's rates are whole thousands, so the division loses nothing: 500000
                // shows as 500k. A code outside the table has rate 0 and is shown by its number,
                // such as "code 9".
                if (BOBN_ReadLoomCANSetting(p, &code, &acceptanceCode, &acceptanceMask) == BOBN_OK)
                    bitRate = bitRateOfCode(code) != 0 ? std::to_string(bitRateOfCode(code) / 1000) + "k"
                                                       : "code " + std::to_string(code);
                std::int32_t status = 0;
                std::string statusText = BOBN_ReadHWStatus(p, &status) == BOBN_OK
                                             ? hardwareStatusText(m.typeCode, status)
                                             : std::string("unreadable");
                // Starts as unreported, so a failed call leaves the status text alone. While
                // configuring, the status word stays visible in parentheses.
                std::uint32_t portState = LOOMCAN_PORT_UNREPORTED;
                if (LoomCAN_PortState(p, &portState) == BOBN_OK && portState == LOOMCAN_PORT_CONFIGURING)
                    statusText = "configuring (" + statusText + ")";
                // Loss and load: records the full receive ring dropped, frames the hardware lost,
                // bus errors, and the bus load over the last second.
                BOBN_PortCounters c{};
                // c starts zeroed, so the counter columns have defined values even without a
                // successful read; the load then shows "-" to tell it from a measured 0%.
                const bool counted = LoomCAN_PortCounters(p, &c) == BOBN_OK;
                const std::string load = counted ? std::to_string(c.busLoadPercent) + "%" : "-";
                // The casts match %llu whatever integer type the counters have. Widths are
                // minimums: "unknown type 2999" is longer than 12 characters and pushes the rest
                // of its row to the right.
                std::printf("%4u  %-12s  %-15s  %-10s  %-9s  %-5s  %-9llu  %-9llu  %-9llu  %s\n", p,
                            deviceName(m.typeCode).c_str(), deviceIdText(m.typeCode, m.id).c_str(), local.c_str(),
                            bitRate.c_str(), load.c_str(), static_cast<unsigned long long>(c.canInOverwritten),
                            static_cast<unsigned long long>(c.hardwareLost), static_cast<unsigned long long>(c.busErrors),
                            statusText.c_str());
            }
            // Without it, a reader on a pipe would get the tables late and in blocks.
            std::fflush(stdout);
            if (!watchLoad) return 0;
            // The steady clock keeps the interval right when the wall clock is set. Sleeping in
            // steps of 50 ms lets a stop signal take effect soon, even with an interval of 3600 s.
            const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(intervalS);
            while (!stopRequested() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (stopRequested()) return 0;
            // Asked again before each further table, so a watch ends with exit code 1 once the
            // engine has stopped.
            if (auto ready = requireEngineReady(); !ready) return reportError(app, ready.error().text(), kExitFailure);
            std::printf("\n");
        }
    });
}
