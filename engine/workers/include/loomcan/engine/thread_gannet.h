#pragma once
// TThread_Gannet serves one Gannet Ethernet converter over two TCP connections: the
// configuration connection (port 10000: bit rate and filter, link check, reset) and the
// data connection (port 10003: frame texts both ways, a keep-alive "ABCD" every 20 s).
//
// States: 10 port setting, 20 configure, 30 open the data connection, 40 wait for data
// (1 s, then a link check), 50 deliver one received line, 100 send up to 10 records,
// 200 keep-alive.
//
// Bounded against any converter: the connections' buffers are 32768 bytes and one read
// takes at most that much; received lines are cut by a LineAccumulator (a line longer than
// 16384 characters is dropped and traced; a run of empty lines is held as one, and the data
// connection is read again only once every held line was taken, without idle sleeps while
// lines wait); a line that is not a frame text is traced, dropped and counted in the port's
// counters (linesDropped); a connect attempt in state 20 takes its full
// 5000 ms time-out even when refused at once (the rest is waited out, up to 1 s per cycle);
// reads of the configuration connection time out after 1000 ms ("Read Timeout"); and every
// wait ends within 50 ms of terminate(). The address 0.0.0.0 is unreachable.
#include <cstdint>
#include <memory>
#include <string>

#include <thread>

#include "loomcan/engine/line_accumulator.h"
#include "loomcan/engine/worker.h"
#include "loomcan/platform/net.h"
#include "loomcan/platform/sys_call.h"

namespace loomcan::engine {

class TThread_Gannet final : public TWorkerBase {
public:
    static const WorkerFamily kFamily;
    static constexpr std::uint16_t kConfigPort = 10000;
    static constexpr std::uint16_t kDataPort = 10003;
    static constexpr std::uint32_t kKeepAliveMs = 20000;
    static constexpr std::uint32_t kConnectTimeoutMs = 5000;
    static constexpr std::uint32_t kReadTimeoutMs = 1000;
    static constexpr std::uint32_t kPaceSliceMs = 1000;

    explicit TThread_Gannet(EngineContext& context);
    ~TThread_Gannet() override;

    // Stores the converter's address, then the common panel set-up (state 10).
    void BuildPortPanel(std::uint8_t port, std::uint32_t address, std::shared_ptr<PortView> view);
    // "<port>.  Gannet (<a.b.c.d>)"
    static std::string pageCaption(std::uint8_t port, std::uint32_t address);
    // "99$P114<code><acceptance code %08X><mask %08X>11"
    static std::string configCommand(std::uint8_t baudRateCode, std::uint32_t code, std::uint32_t mask);

    std::uint32_t address() const { return m_address; }
    std::int32_t status() const { return m_status; }
    // Characters held in the receive accumulator (complete and partial lines).
    std::size_t accumulated() const { return m_accumulator.size(); }
    // The last debug line (traced only); read it from the worker's own thread.
    const std::string& debugLine() const { return m_lastDebug; }

protected:
    void step() override;
    void hardwareClose() override;

private:
    void stepSettings();
    void stepConfigure();
    void stepOpenData();
    void stepWaitData();
    void stepDeliver();
    void stepSend();
    void stepKeepAlive();
    bool linkAlive();
    // Waits for converter data or CAN Out records until one second of silence has passed.
    enum class Woken { Data, CanOut, Silence };
    Woken waitDataOrCanOut();
    void startBellRelay();
    std::string readErrorLine(const std::string& message) const;
    void setStatus(std::int32_t status);
    void debug(const std::string& line);

    std::uint32_t m_address = 0;
    std::string m_host;
    platform::TcpClient m_config;
    platform::TcpClient m_data;
    LineAccumulator m_accumulator;
    std::string m_lastDebug;
    std::uint32_t m_lastKeepAlive = 0;
    std::int32_t m_status = 0;
    bool m_connectFailed = false;       // the last configuration connect failed ...
    std::uint32_t m_connectStartMs = 0;  // ... and began then
    std::uint32_t m_silenceStartMs = 0;  // tick of the converter's last data (or of state 40's start)
    // Readable when the port's CAN Out bell rang: a relay thread sleeps on the bell, so
    // state 40 can wait on the data connection and the bell at once.
    platform::UniqueFd m_bellFd;
    std::thread m_bellRelay;
};

// The message line of a frame in either direction.
std::string gannetMessageLine(std::uint32_t number, std::uint32_t identifier, std::uint8_t mode, std::uint8_t rtr,
                              std::uint8_t length, const std::uint8_t* data);

}  // namespace loomcan::engine
