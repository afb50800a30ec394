#pragma once
// The simulated boards behind libCORVINA.so. Each active board has one controller per CAN
// port on the port's virtual bus. A port's life: activation leaves it off the bus;
// CAN_Init (after CAN_Reset or activation) readies it; CAN_Config puts it on the bus;
// CAN_Reset takes it off again. The operations of different ports run concurrently; each
// port has its own lock, and the table of active boards one more, never held together
// with a port's. Operations on a board that was closed meanwhile finish on its old ports.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "controller_port.h"
#include "device_model.h"
#include "loomcan/drivers/corvina.h"

namespace loomcan::sim::drivers {

// The board's controller holds this many received frames while its receive interrupt is
// off (a 64-byte receive FIFO); the driver's receive buffer per port holds kBoardBufferFrames.
inline constexpr std::size_t kBoardHoldingFrames = 4;
inline constexpr std::size_t kBoardBufferFrames = 1024;
inline constexpr std::uint32_t kBoardDriverVersion = 0x0100;

class BoardDriver {
public:
    explicit BoardDriver(std::shared_ptr<DeviceModelSource> source);
    BoardDriver(const BoardDriver&) = delete;
    BoardDriver& operator=(const BoardDriver&) = delete;

    std::int32_t totalBoard();
    std::int32_t activeBoard(std::uint8_t board);
    std::int32_t boardIsActive(std::uint8_t board);
    std::int32_t getBoardInf(std::uint8_t board, std::uint32_t* vendorId, std::uint32_t* deviceId,
                             std::uint32_t* subsystemVendorId, std::uint32_t* subsystemId, std::uint32_t* auxId,
                             std::uint32_t* slot);
    std::int32_t getCardPortNum(std::uint8_t board, std::uint8_t* portCount);
    std::int32_t closeBoard(std::uint8_t board);
    std::int32_t installIrq(std::uint8_t board);
    std::int32_t removeIrq(std::uint8_t board);
    std::int32_t irqStatus(std::uint8_t board, std::uint8_t* installed);
    std::int32_t getSystemFreq(std::uint8_t board, std::uint32_t* frequencyHz);

    std::int32_t reset(std::uint8_t board, std::uint8_t port);
    std::int32_t init(std::uint8_t board, std::uint8_t port);
    std::int32_t config(std::uint8_t board, std::uint8_t port, const CorvinaConfig* config);
    std::int32_t status(std::uint8_t board, std::uint8_t port, std::uint8_t* status);
    std::int32_t sendMsg(std::uint8_t board, std::uint8_t port, const CorvinaCanMessage* message);
    std::uint16_t rxMsgCount(std::uint8_t board, std::uint8_t port);
    // 1 when a received frame may wait on any running port of any active board (the count
    // of that port tells), 0 when none does: one look for every port.
    std::int32_t rxPendingAny();
    std::int32_t receiveMsg(std::uint8_t board, std::uint8_t port, CorvinaCanMessage* message);
    std::int32_t clearSoftBuffer(std::uint8_t board, std::uint8_t port);
    std::int32_t clearDataOverrun(std::uint8_t board, std::uint8_t port);
    std::int32_t outputByte(std::uint8_t board, std::uint8_t port, std::uint8_t address, std::uint8_t value);
    std::int32_t inputByte(std::uint8_t board, std::uint8_t port, std::uint8_t address, std::uint8_t* value);
    std::int32_t enableRxIrq(std::uint8_t board, std::uint8_t port);
    std::int32_t disableRxIrq(std::uint8_t board, std::uint8_t port);
    std::int32_t rxIrqStatus(std::uint8_t board, std::uint8_t port, std::uint8_t* enabled);

private:
    enum class PortState { Off, Reset, Initialised, Running };

    struct Port {
        std::mutex mutex;
        // All below guarded by mutex.
        std::unique_ptr<ControllerPort> controller;
        PortState state = PortState::Off;
        bool rxIrq = false;
        std::array<std::uint8_t, CORVINA_REGISTER_COUNT> registers{};
    };

    struct Board {
        std::vector<std::shared_ptr<Port>> ports;  // fixed at activation
        std::atomic<bool> irqInstalled{false};
        std::atomic<bool> lost{false};  // stopped answering while active
    };

    // What a port operation sees: the board, the port (locked by the caller) and whether a
    // bus-off fault holds the port now.
    struct PortContext {
        Board& board;
        Port& port;
        bool busOffFault;
        bool deliver() const { return board.irqInstalled.load() && port.rxIrq; }
    };

    template <typename Op>
    std::int32_t onBoard(std::uint8_t board, Op&& op);
    template <typename Op>
    std::int32_t onPort(std::uint8_t board, std::uint8_t port, Op&& op);

    std::shared_ptr<Board> activeEntry(std::uint8_t board);
    void pumpAll(Board& board);
    static std::uint8_t statusByte(PortContext& ctx);

    std::shared_ptr<DeviceModelSource> m_source;
    std::mutex m_mutex;
    std::array<std::shared_ptr<Board>, 256> m_active;  // by board number; guarded by m_mutex
};

}  // namespace loomcan::sim::drivers
