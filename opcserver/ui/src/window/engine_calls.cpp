/*
 * Forwards the window's engine requests to the engine library and drops the return codes, so a
 * failed call is not reported and a status left unfilled reads as 0.
 */
#include "loomcan/opc/ui/engine_calls.h"

#include "loomcan/loomcan.h"

namespace loomcan::opc::ui {
namespace {

class ClientCalls final : public EngineCalls {
public:
    void ActiveEngine() override { (void)LoomCAN_ActiveEngine(); }
    void HideEngine() override { (void)LoomCAN_HideEngine(); }
    void CloseEngine() override { (void)LoomCAN_CloseEngine(); }
    std::uint32_t EngineStatus() override {
        std::uint32_t status = 0;
        (void)LoomCAN_EngineStatus(&status);
        return status;
    }
};

}  // namespace

EngineCalls& ClientEngineCalls() {
    // Made on the first call and kept until the program ends.
    static ClientCalls calls;
    return calls;
}

}  // namespace loomcan::opc::ui
