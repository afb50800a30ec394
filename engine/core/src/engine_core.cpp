#include "loomcan/engine/engine_core.h"

#include <unistd.h>

#include "loomcan/bobbin.h"
#include "loomcan/engine/logger.h"
#include "loomcan/platform/paths.h"

namespace loomcan::engine {

EngineCore::EngineCore() = default;

EngineCore::~EngineCore() {
    if (!m_closed) close();
}

void EngineCore::create() {
    m_context.trace.load(platform::driverDirectory());
    for (auto* table : tables())
        for (auto& worker : *table) worker.reset();
    const std::string loggerFile = platform::stateDirectory() + "/Logger.txt";
    ::unlink(loggerFile.c_str());
    engineLogger().SetFileName(loggerFile);
    BOBN_WriteStatus(kStatusStarting);
    BOBN_WriteVer(kEngineVersion);
}

void EngineCore::start() { publishEmptyMapping(); }

void EngineCore::publishEmptyMapping() {
    const std::int32_t none[1] = {0};
    const std::uint8_t noPorts[1] = {0};
    BOBN_WriteModuleInfo(0, none, none, noPorts);
    BOBN_WriteLoomCANMapping(0, none, none, noPorts);
    BOBN_WriteStatus(kStatusReady);
}

void EngineCore::close() {
    for (auto* table : tables())
        for (auto& worker : *table)
            if (worker) worker->terminate();
    for (auto* table : tables())
        for (auto& worker : *table)
            if (worker) worker->waitFor();
    // Calls the workers posted before they ended are dropped with them.
    BOBN_WriteStatus(kStatusStopped);
    BOBN_WriteVer(0);
    m_closed = true;
}

}  // namespace loomcan::engine
