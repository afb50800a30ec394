// Application control: start, close, show or hide the engine (id 1) or its companion
// program (id 13) through their control endpoints. A library never opens a window: an
// undefined id is reported on standard error and through the trace hook.
#include <cstdio>
#include <string>

#include "export_checks.h"
#include "loomcan/platform/control_endpoint.h"
#include "loomcan/platform/paths.h"
#include "loomcan/platform/spawn.h"

namespace loomcan::hub {

namespace {

constexpr std::uint32_t kEngine = 1;
constexpr std::uint32_t kCompanion = 13;

struct Program {
    const char* windowName;
    const char* overrideVariable;
    const char* file;
};
constexpr Program kEngineProgram{"TForm_Main_Spindle", "LOOMCAN_ENGINE", "spindle"};
constexpr Program kCompanionProgram{"Wendrel_OPC", "LOOMCAN_COMPANION", "wendrel_opc"};

// The low byte of the id when it is defined; otherwise reports it and gives nothing.
bool checkAppId(std::uint32_t appArg, std::uint32_t& app) {
    app = appArg & 0xFFu;
    switch (app) {
        case 1: case 2: case 3: case 11: case 12: case 13: return true;
        default: break;
    }
    char text[64];
    std::snprintf(text, sizeof text, "APID %u not defined!!", app);
    hubTrace().send(text, 1);
    std::fprintf(stderr, "bobbin: %s\n", text);
    return false;
}

const Program* programOf(std::uint32_t app) {
    if (app == kEngine) return &kEngineProgram;
    if (app == kCompanion) return &kCompanionProgram;
    return nullptr;
}

std::string socketOf(const Program& program) {
    auto dir = platform::runtimeDirectory();
    if (!dir) return {};
    auto path = platform::endpointPath(*dir, program.windowName);
    return path ? *path : std::string();
}

}  // namespace

}  // namespace loomcan::hub

using namespace loomcan::hub;
using namespace loomcan;

BOBN_EXPORT uint32_t BOBN_WakeUpAP(uint32_t appId) {
    std::uint32_t app = 0;
    if (!checkAppId(appId, app)) return BOBN_APID_UNDEFINED;
    const Program* program = programOf(app);
    if (program == nullptr) return BOBN_OK;
    const std::string socket = socketOf(*program);
    if (socket.empty() || platform::endpointExists(socket)) return BOBN_OK;
    // The start is not awaited beyond the program detaching; its outcome is not reported.
    if (auto path = platform::findProgram(program->overrideVariable, program->file))
        platform::spawnDetached(*path, {"--minimized"});
    return BOBN_OK;
}

BOBN_EXPORT uint32_t BOBN_CloseAP(uint32_t appId) {
    std::uint32_t app = 0;
    if (!checkAppId(appId, app)) return BOBN_APID_UNDEFINED;
    if (const Program* program = programOf(app)) {
        const std::string socket = socketOf(*program);
        if (!socket.empty()) platform::sendEndpointRequest(socket, "close");
    }
    return BOBN_OK;
}

BOBN_EXPORT uint32_t BOBN_ShowAP(uint32_t appId, int32_t showCommand) {
    std::uint32_t app = 0;
    if (!checkAppId(appId, app)) return BOBN_APID_UNDEFINED;
    if (app == kEngine) {
        const std::string socket = socketOf(kEngineProgram);
        if (!socket.empty()) platform::sendEndpointRequest(socket, "show " + std::to_string(showCommand));
    }
    return BOBN_OK;
}
