/*
 * Connects the command line tools to the engine through the hub's C calls and turns result codes
 * into readable errors. readEngineState takes a snapshot of the version, status word and mapped
 * ports; requireEngineReady accepts it only from a ready engine, and requirePortMapped then checks
 * a port number against it. EngineWatch repeats just the status query while a tool runs. openPort
 * works apart from the snapshot and asks the hub directly what setting a port has.
 */
#include "loomcan/tools/engine_link.h"

#include <chrono>

#include "loomcan/loomcan.h"
#include "loomcan/tools/port_info.h"

namespace loomcan::tools {

using platform::Error;
using platform::Result;
using platform::Status;

std::string hubResultText(std::uint32_t result) {
    switch (result) {
        case BOBN_OK: return "success";
        case BOBN_ERR_PORT: return "the hub refused the port (1100)";
        case BOBN_ERR_NO_HUB: return "the hub region could not be created or mapped (1110)";
        case BOBN_ERR_LOCK: return "a hub lock could not be taken (1111)";
        default: return "hub result " + std::to_string(result);
    }
}

Result<EngineState> readEngineState() {
    EngineState state;
    if (const auto r = LoomCAN_EngineVer(&state.version); r != BOBN_OK) return Error{hubResultText(r), 0};
    if (const auto r = LoomCAN_EngineStatus(&state.status); r != BOBN_OK) return Error{hubResultText(r), 0};
    // An engine that is not ready is still a successful read, with the port list left empty.
    // Callers that need ports must look at the status first, as requireEngineReady does.
    if (state.status != LOOMCAN_ENGINE_READY) return state;

    std::uint8_t count = 0, moduleCount = 0;
    std::int32_t types[BOBN_PORT_COUNT] = {}, ids[BOBN_PORT_COUNT] = {};
    std::int32_t moduleTypes[BOBN_PORT_COUNT] = {}, moduleIds[BOBN_PORT_COUNT] = {};
    std::uint8_t localPorts[BOBN_PORT_COUNT] = {}, portCounts[BOBN_PORT_COUNT] = {};
    if (const auto r = LoomCAN_TotalCANPort(&count, types, ids, localPorts); r != BOBN_OK)
        return Error{hubResultText(r), 0};
    if (const auto r = BOBN_ReadModuleInfo(&moduleCount, moduleTypes, moduleIds, portCounts); r != BOBN_OK)
        return Error{hubResultText(r), 0};
    // The loop below indexes arrays of BOBN_PORT_COUNT entries, so a larger reported count must
    // not get through.
    if (count > BOBN_PORT_COUNT) count = BOBN_PORT_COUNT;
    for (std::uint8_t p = 0; p < count; ++p) {
        MappedPort port{types[p], ids[p], localPorts[p], 0};
        // Module info entry p describes the device of port p; trust it only when it agrees.
        if (p < moduleCount && moduleTypes[p] == types[p] && moduleIds[p] == ids[p]) port.devicePorts = portCounts[p];
        // The position in this vector is the port number, so no entry may be skipped: with 3
        // entries, requirePortMapped accepts ports 0-2.
        state.ports.push_back(port);
    }
    return state;
}

Result<EngineState> requireEngineReady() {
    auto state = readEngineState();
    if (!state) return state;
    if (state->status != LOOMCAN_ENGINE_READY)
        return Error{"the LoomCAN engine is not running (status word " + std::to_string(state->status) + ", " +
                         engineStatusText(state->status) + "); start it with \"spindle\" and try again",
                     0};
    return state;
}

Status EngineWatch::check() {
    const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
    // Inside the interval this reports success without asking the hub, so a loop may call it for
    // each frame. A stopped engine can therefore go unnoticed for up to 500 ms.
    if (now < m_nextCheckMs) return {};
    // Set before the query, so a failure starts a new interval too; callers have to act on the
    // first error they get.
    m_nextCheckMs = now + 500;
    std::uint32_t status = 0;
    if (const auto r = LoomCAN_EngineStatus(&status); r != BOBN_OK) return Error{hubResultText(r), 0};
    if (status == LOOMCAN_ENGINE_READY) return {};
    return Error{"the LoomCAN engine is not running any more (status word " + std::to_string(status) + ", " +
                     engineStatusText(status) + ")",
                 0};
}

Status requirePortMapped(const EngineState& engine, unsigned port) {
    if (port < engine.ports.size()) return {};
    // Handled apart because size() - 1 below would wrap around to a huge number for an empty list.
    if (engine.ports.empty()) return Error{"port " + std::to_string(port) + " has no hardware: the engine maps no ports", 0};
    return Error{"port " + std::to_string(port) + " has no hardware: the engine maps ports 0-" +
                     std::to_string(engine.ports.size() - 1),
                 0};
}

Status openPort(unsigned port, const OpenRequest& request) {
    std::uint8_t code = kDefaultBaudRateCode;
    std::uint32_t acceptanceCode = 0, acceptanceMask = 0xFFFFFFFFu;
    const bool present = BOBN_ReadLoomCANSetting(port, &code, &acceptanceCode, &acceptanceMask) == BOBN_OK;
    if (!present) {
        // Assigned again so that the defaults hold whatever the failed read left in the variables.
        code = kDefaultBaudRateCode;
        acceptanceCode = 0;
        acceptanceMask = 0xFFFFFFFFu;
    } else if (!request.baudRateCode && !request.acceptanceCode && !request.acceptanceMask) {
        return {};  // somebody has it open: keep their setting
    }
    // Only the values the request names replace the current ones: asking for just a bit rate on an
    // open port keeps its acceptance code and mask.
    if (request.baudRateCode) code = *request.baudRateCode;
    if (request.acceptanceCode) acceptanceCode = *request.acceptanceCode;
    if (request.acceptanceMask) acceptanceMask = *request.acceptanceMask;
    if (const auto r = LoomCAN_OpenCANEx(port, code, acceptanceCode, acceptanceMask); r != BOBN_OK)
        return Error{"cannot open port " + std::to_string(port) + ": " + hubResultText(r), 0};
    return {};
}

}  // namespace loomcan::tools
