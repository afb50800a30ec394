#pragma once
// TThread_Tarrock serves one CAN port of a Tarrock high-speed USB module through the
// module's private copy of the driver library (libTvora_CAN_<COM>.so; both workers of a
// two-port module use the same copy).
//
// States: 10 open the module (under the serial lock), 20 passes on, 30 receive the
// messages the count reports (at most kReceiveBatchLimit), 40 send one record.
//
// The two workers of a two-port module share the module: a reset, close or re-open of one
// port leaves the other port running (the module closes only when neither port is in use),
// and a worker whose driver calls fail because the module or its port is gone (not open,
// held elsewhere, lost, stopped, bus-off) goes back to state 10 and opens its own port again,
// every kReopenPaceMs until the module answers; a module opened afresh starts the other
// port too, at that port's bit rate.
#include <cstdint>
#include <memory>
#include <string>

#include "loomcan/engine/load_tarrock.h"
#include "loomcan/engine/worker.h"

namespace loomcan::engine {

// Bit rate in bit/s for a baud-rate code; codes above 8 are taken as 8 (1000000).
std::uint32_t tarrockBitRate(std::uint8_t baudRateCode);

class TThread_Tarrock final : public TWorkerBase {
public:
    static const WorkerFamily kFamily;
    static constexpr int kReopenPaceMs = 100;
    explicit TThread_Tarrock(EngineContext& context);
    ~TThread_Tarrock() override;

    // Loads the module's library copy, then the common panel set-up. The load result is
    // kept; a worker whose copy did not load never calls into it and reports
    // 1997400 + the load result (-100 or -1..-14) once it has a port setting.
    void BuildPortPanel(std::uint8_t port, const std::string& model, std::uint32_t comPort, std::uint8_t modulePorts,
                        std::uint8_t localPort, std::shared_ptr<PortView> view);
    static std::string pageCaption(std::uint8_t port, const std::string& model, std::uint32_t comPort,
                                   std::uint8_t modulePorts, std::uint8_t localPort);
    static std::string copyName(std::uint32_t comPort);  // "libTvora_CAN_07.so"

    int loadResult() const { return m_loadResult; }
    const TLoadTarrockAPI& loader() const { return m_loader; }

protected:
    void step() override;
    void hardwareClose() override;
    bool hardwareFramesWaiting() override;
    void execute() override;

private:
    void stepOpen();
    void stepReceive();
    void stepSend();
    void setStatus(std::int32_t status);
    // A driver call failed: the status, and state 10 when the port is lost.
    void portFailed(std::int32_t result);
    // The module no longer counts this worker's port as in use.
    void releasePort();
    std::uint8_t canPort() const { return static_cast<std::uint8_t>(m_localPort + 1); }

    TLoadTarrockAPI m_loader;
    int m_loadResult = -100;
    std::string m_model;
    std::uint32_t m_comPort = 0;
    std::uint8_t m_modulePorts = 0;
    std::uint8_t m_localPort = 0;
};

}  // namespace loomcan::engine
