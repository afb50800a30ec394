#pragma once
// The engine calls of the server window, behind an interface so that tests record them
// instead of starting an engine. Their results are not looked at.
#include <cstdint>

namespace loomcan::opc::ui {

class EngineCalls {
public:
    virtual ~EngineCalls() = default;
    virtual void ActiveEngine() = 0;
    virtual void HideEngine() = 0;
    virtual void CloseEngine() = 0;
    // The engine's status word (10001 while it searches and sets up its ports); 0 when the
    // status cannot be read.
    virtual std::uint32_t EngineStatus() = 0;
    // Whether an engine runs now (its status word reads searching or ready).
    virtual bool EngineRunning() {
        const std::uint32_t status = EngineStatus();
        return status == 10001 || status == 10002;
    }
};

// The client library's LoomCAN_* calls.
EngineCalls& ClientEngineCalls();

}  // namespace loomcan::opc::ui
