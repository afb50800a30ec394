#pragma once
// PCI-family boards (Corvina, Skelda, Nuvik) through the board driver library: the search
// lists the boards of the maker, and one TThread_CORVINA serves each CAN port of a board.
//
// Worker states: 10 port setting and board activation (under the board's lock),
// 20 configure the port (reset, init, configuration record, receive interrupt), 30 receive
// the messages the count reports, at most kReceiveBatchLimit (CAN_Status trouble restarts
// from 10), 40 send one record. A port with a
// setting whose library does not load stays in 10 with status 1997500 + the load result
// (TLoadCorvinaAPI::load) and tries the library again every kLoadRetryMs.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "loomcan/engine/load_corvina.h"
#include "loomcan/engine/worker.h"

namespace loomcan::engine {

// The board name for a device id and subsystem id; "" for a board of the maker that is
// not in the table.
std::string corvinaBoardName(std::uint32_t deviceId, std::uint32_t subsystemId);

// The configuration record for a port setting. Baud-rate codes above 8 are configured as
// code 8 (1000 kbit/s, index 8): the table has no other row, and the fastest rate is what
// a code beyond the table most likely means.
CorvinaConfigRecord corvinaConfigRecord(std::uint8_t baudRateCode, std::uint32_t acceptanceCode,
                                        std::uint32_t acceptanceMask);

struct CorvinaBoardEntry {
    std::string name;
    std::uint8_t boardNumber = 0;
    std::uint8_t ports = 0;
};

class Thread_Search_CORVINA final : public WorkerThread {
public:
    static constexpr std::size_t kMaxBoards = 255;
    explicit Thread_Search_CORVINA(EngineContext& context);
    ~Thread_Search_CORVINA() override;

    bool done() const { return m_done.load(std::memory_order_acquire); }
    std::uint8_t progress() const { return m_progress.load(std::memory_order_relaxed); }
    std::uint8_t count() const { return m_count; }
    const std::array<CorvinaBoardEntry, kMaxBoards>& boards() const { return m_boards; }

protected:
    void execute() override;

private:
    void probe(const CorvinaApi& api, std::uint8_t board);
    void trace(const std::string& text, bool filtered = true);

    EngineContext& m_context;
    std::array<CorvinaBoardEntry, kMaxBoards> m_boards{};
    std::uint8_t m_count = 0;
    std::atomic<std::uint8_t> m_progress{0};
    std::atomic<bool> m_done{false};
};

class TThread_CORVINA final : public TWorkerBase {
public:
    static const WorkerFamily kFamily;
    // A port whose board library does not load tries again after this pause.
    static constexpr int kLoadRetryMs = 1000;
    explicit TThread_CORVINA(EngineContext& context);
    ~TThread_CORVINA() override;

    void BuildPortPanel(std::uint8_t port, const std::string& boardName, std::uint32_t boardNumber,
                        std::uint8_t boardPorts, std::uint8_t localPort, std::shared_ptr<PortView> view);
    // "<port>. <board name>(LocalPort_<local index> )"
    static std::string pageCaption(std::uint8_t port, const std::string& boardName, std::uint8_t localPort);

    std::uint32_t boardNumber() const { return m_board; }
    std::uint8_t localPort() const { return m_localPort; }

protected:
    void step() override;
    void hardwareClose() override;
    HardwareWatcher::Port::GroupLook hardwareGroupLook() override;
    bool hardwareFramesWaiting() override;

private:
    void stepActivate();
    void stepConfigure();
    void stepReceive();
    void stepSend();
    void setStatus(std::int32_t status);
    std::uint8_t canPort() const { return static_cast<std::uint8_t>(m_localPort + 1); }

    std::string m_boardName;
    std::uint32_t m_board = 0;
    std::uint8_t m_boardPorts = 0;
    std::uint8_t m_localPort = 0;
    std::int32_t m_status = 0;
};

}  // namespace loomcan::engine
