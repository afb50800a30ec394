#pragma once
// What every tool asks of the engine through the client API before it uses a port: is the
// engine ready, which ports does it map, and is the port open.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "loomcan/platform/result.h"

namespace loomcan::tools {

struct MappedPort {
    std::int32_t typeCode = 0;
    std::int32_t id = 0;
    std::uint8_t localPort = 0;  // from 1
    std::uint8_t devicePorts = 0;  // CAN ports of the device (module info), 0 when unknown
};

struct EngineState {
    std::uint32_t version = 0;
    std::uint32_t status = 0;
    std::vector<MappedPort> ports;  // entry p = LoomCAN port p
};

// Version, status and (when the engine is ready) the mapping and module info tables.
platform::Result<EngineState> readEngineState();

// The engine state, or an error when the engine is not ready ("not running").
platform::Result<EngineState> requireEngineReady();

// For tools that run on: re-reads the engine's status at most twice a second and says
// when the engine is no longer ready (closed, or dead: the hub notices an engine process
// that ended without closing).
class EngineWatch {
public:
    // An error ("the LoomCAN engine is not running ...") once the engine is gone.
    platform::Status check();

private:
    std::int64_t m_nextCheckMs = 0;
};

// Error unless the engine maps `port` to hardware.
platform::Status requirePortMapped(const EngineState& engine, unsigned port);

// How a tool wants a port opened. Without a bit rate or filter the port's present setting
// is kept, and a port nobody has opened is opened at 500 kbit/s accepting everything.
struct OpenRequest {
    std::optional<std::uint8_t> baudRateCode;
    std::optional<std::uint32_t> acceptanceCode;
    std::optional<std::uint32_t> acceptanceMask;
};
platform::Status openPort(unsigned port, const OpenRequest& request);

// Message for a hub result code that is not success.
std::string hubResultText(std::uint32_t result);

}  // namespace loomcan::tools
