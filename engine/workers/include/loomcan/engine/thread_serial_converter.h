#pragma once
// TThread_Dunlin and TThread_Plover serve one Dunlin USB or Plover RS-232 converter each,
// through the serial library: both speak the converter frame text over a COM port and
// differ only in the constants of SerialConverterKind.
//
// States: 10 open the COM port, 20 set the CAN bit rate ("P1B<code>"), 30 receive what is
// waiting, 35 deliver one complete line per cycle, 40 send up to the batch limit.
#include <cstdint>
#include <memory>
#include <string>

#include "loomcan/engine/line_accumulator.h"
#include "loomcan/engine/worker.h"

namespace loomcan::engine {

struct SerialConverterKind {
    WorkerFamily family;
    std::uint32_t baudRate;
    const char* captionPrefix;  // ".  Dunlin (COM_" / ".  Plover (COM : "
};

class TThread_SerialConverter : public TWorkerBase {
public:
    TThread_SerialConverter(EngineContext& context, const SerialConverterKind& kind);
    ~TThread_SerialConverter() override;

    void BuildPortPanel(std::uint8_t port, std::uint32_t comPort, std::shared_ptr<PortView> view);
    static std::string pageCaption(const SerialConverterKind& kind, std::uint8_t port, std::uint32_t comPort);

    std::uint32_t comPort() const { return m_comPort; }
    std::int32_t status() const { return m_status; }
    // Characters held in the receive accumulator (complete and partial lines).
    std::size_t accumulated() const { return m_accumulator.size(); }

protected:
    void step() override;
    void hardwareClose() override;
    void execute() override;

private:
    void stepOpen();
    void stepConfigure();
    void stepReceive();
    void stepDeliver();
    void stepSend();
    void setStatus(std::int32_t status);

    const SerialConverterKind& m_kind;
    std::uint32_t m_comPort = 0;
    LineAccumulator m_accumulator;  // bounded: see line_accumulator.h
    std::int32_t m_status = 0;
    bool m_opened = false;
    std::uint8_t m_receive[1024] = {};
};

class TThread_Dunlin final : public TThread_SerialConverter {
public:
    static const SerialConverterKind kKind;  // 921600 baud, 1 record per send step
    explicit TThread_Dunlin(EngineContext& context) : TThread_SerialConverter(context, kKind) {}
    ~TThread_Dunlin() override;
};

class TThread_Plover final : public TThread_SerialConverter {
public:
    static const SerialConverterKind kKind;  // 115200 baud, 10 records per send step
    explicit TThread_Plover(EngineContext& context) : TThread_SerialConverter(context, kKind) {}
    ~TThread_Plover() override;
};

// The message line of a received ("(35) " prefix) or sent (two blanks after the point)
// frame; all eight data bytes are printed whatever the length.
std::string serialMessageLine(bool received, std::uint32_t number, std::uint32_t identifier, std::uint8_t mode,
                              std::uint8_t rtr, std::uint8_t length, const std::uint8_t* data);

}  // namespace loomcan::engine
