/*
 * Carries out the board calls on top of virtual-bus controllers. A call goes through onBoard,
 * which checks the number against the current device model and finds the active entry; port calls
 * continue through onPort, which locks the port and applies the modelled bus-off fault before the
 * operation runs. Received frames move when a port is looked at: pump takes in what has arrived,
 * and the board's and the port's interrupt flags together decide whether it goes on to the receive
 * buffer. A port needs init and then config before it can send, and init again after a reset.
 */
#include "board_driver.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "acceptance_filter.h"
#include "bit_timing.h"

namespace loomcan::sim::drivers {

namespace {

// Byte 0 is the lowest: 24 60 00 00 becomes 0x00006024. The casts come before the shifts because a
// byte promotes to signed int, where 0x80 or more shifted by 24 would reach the sign bit.
std::uint32_t littleEndian32(const std::uint8_t bytes[4]) {
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// Mode 1 selects the 29-bit identifier range and mode 0 the 11-bit one, so 0x800 passes as
// extended and fails as standard. The length limit also bounds the copy in sendMsg.
bool validMessage(const CorvinaCanMessage& m) {
    if (m.mode > 1 || m.rtr > 1 || m.length > 8) return false;
    return m.id <= (m.mode == 1 ? 0x1FFFFFFFu : 0x7FFu);
}

// The index counts from zero. The model can be replaced while a board is active and may then list
// fewer ports; a port it no longer has counts as free of the fault.
bool portFault(const SimBoard& spec, std::size_t index) {
    return index < spec.ports.size() && spec.ports[index].busOff;
}

}  // namespace

BoardDriver::BoardDriver(std::shared_ptr<DeviceModelSource> source) : m_source(std::move(source)) {}

// Hands out shared ownership, so a board closed by another thread lives until the caller is done
// with it. The table lock is released on return, before a port lock is taken.
std::shared_ptr<BoardDriver::Board> BoardDriver::activeEntry(std::uint8_t board) {
    std::lock_guard lock(m_mutex);
    return m_active[board];
}

template <typename Op>
std::int32_t BoardDriver::onBoard(std::uint8_t board, Op&& op) {
    const auto model = m_source->current();
    if (board >= model->boards.size()) return CORVINA_ERR_NO_BOARD;
    const auto entry = activeEntry(board);
    if (!entry) return CORVINA_ERR_NOT_ACTIVE;
    // The mark sticks: once an operation has met the unplugged board, later ones fail even after
    // it is plugged in again, until activeBoard builds a new entry.
    if (model->boards[board].unplugged) entry->lost = true;
    if (entry->lost) return CORVINA_ERR_DEVICE;
    return op(*entry, model->boards[board]);
}

template <typename Op>
std::int32_t BoardDriver::onPort(std::uint8_t board, std::uint8_t port, Op&& op) {
    return onBoard(board, [&](Board& entry, const SimBoard& spec) -> std::int32_t {
        // Ports count from 1, and the limit is the number attached at activation, not what the
        // present model lists.
        if (port == 0 || port > entry.ports.size()) return CORVINA_ERR_PORT;
        Port& p = *entry.ports[port - 1];
        // Held until op returns, so op must not lock this port again: std::mutex is not recursive.
        std::lock_guard lock(p.mutex);
        PortContext ctx{entry, p, portFault(spec, port - 1)};
        p.controller->applyFault(ctx.busOffFault);
        return op(ctx, spec);
    });
}

std::int32_t BoardDriver::totalBoard() {
    // Board numbers are one byte, so a board past the 256th could not be addressed.
    return static_cast<std::int32_t>(std::min<std::size_t>(m_source->current()->boards.size(), 256));
}

// Looks at the table twice and attaches the controllers in between without the table lock, so
// calls to other boards are not held up. A board that is active and not lost returns early and
// keeps its port states.
std::int32_t BoardDriver::activeBoard(std::uint8_t board) {
    const auto model = m_source->current();
    if (board >= model->boards.size()) return CORVINA_ERR_NO_BOARD;
    const SimBoard& spec = model->boards[board];
    if (spec.unplugged) return CORVINA_ERR_DEVICE;
    {
        std::lock_guard lock(m_mutex);
        if (m_active[board] && !m_active[board]->lost) return CORVINA_OK;
    }
    // A board that was lost and answers again comes back with fresh ports.
    auto entry = std::make_shared<Board>();
    for (std::size_t i = 0; i < spec.ports.size(); ++i) {
        auto controller = ControllerPort::attach(spec.ports[i].bus, spec.ports[i].label,
                                                 kBoardHoldingFrames, kBoardBufferFrames);
        if (!controller) return CORVINA_ERR_DEVICE;
        auto p = std::make_shared<Port>();
        p->controller = std::move(controller.value());
        entry->ports.push_back(std::move(p));
    }
    // Declared after entry and so destroyed before it: the surplus controllers of the slower
    // thread are released once the table is unlocked.
    std::lock_guard lock(m_mutex);
    // Two threads activating at once: the first one's board stands.
    if (!m_active[board] || m_active[board]->lost) m_active[board] = std::move(entry);
    return CORVINA_OK;
}

// Answers 1 or 0 instead of an error code and, unlike onBoard, does not mark an unplugged board as
// lost.
std::int32_t BoardDriver::boardIsActive(std::uint8_t board) {
    const auto model = m_source->current();
    if (board >= model->boards.size()) return 0;
    const auto entry = activeEntry(board);
    return entry && !entry->lost && !model->boards[board].unplugged ? 1 : 0;
}

std::int32_t BoardDriver::getBoardInf(std::uint8_t board, std::uint32_t* vendorId, std::uint32_t* deviceId,
                                      std::uint32_t* subsystemVendorId, std::uint32_t* subsystemId,
                                      std::uint32_t* auxId, std::uint32_t* slot) {
    return onBoard(board, [&](Board&, const SimBoard& spec) -> std::int32_t {
        // The six pointers are checked before the first write, so a refused call changes none of
        // the outputs.
        if (!vendorId || !deviceId || !subsystemVendorId || !subsystemId || !auxId || !slot)
            return CORVINA_ERR_ARGUMENT;
        *vendorId = spec.vendorId;
        *deviceId = spec.deviceId;
        *subsystemVendorId = spec.subsystemVendorId;
        *subsystemId = spec.subsystemId;
        *auxId = spec.auxId;
        *slot = board;
        return CORVINA_OK;
    });
}

std::int32_t BoardDriver::getCardPortNum(std::uint8_t board, std::uint8_t* portCount) {
    return onBoard(board, [&](Board& entry, const SimBoard&) -> std::int32_t {
        if (!portCount) return CORVINA_ERR_ARGUMENT;
        *portCount = static_cast<std::uint8_t>(entry.ports.size());
        return CORVINA_OK;
    });
}

// Does not go through onBoard, so a lost or unplugged board can still be closed.
std::int32_t BoardDriver::closeBoard(std::uint8_t board) {
    const auto model = m_source->current();
    if (board >= model->boards.size()) return CORVINA_ERR_NO_BOARD;
    std::shared_ptr<Board> closing;
    {
        std::lock_guard lock(m_mutex);
        // Moving out of the slot leaves it null, so a second close reports the board as not
        // active. The moved pointer outlives the lock, which keeps the destruction of the ports
        // outside it.
        closing = std::move(m_active[board]);
    }
    // The ports leave the bus once the last operation still running on them ends.
    return closing ? CORVINA_OK : CORVINA_ERR_NOT_ACTIVE;
}

// Takes in frames under the interrupt flags as they stand, so callers run it before they change
// irqInstalled. It locks the ports one after another and must not be called from an onPort
// operation, which already holds one.
void BoardDriver::pumpAll(Board& board) {
    for (auto& p : board.ports) {
        std::lock_guard lock(p->mutex);
        p->controller->pump(board.irqInstalled.load() && p->rxIrq);
    }
}

std::int32_t BoardDriver::installIrq(std::uint8_t board) {
    return onBoard(board, [&](Board& entry, const SimBoard&) -> std::int32_t {
        pumpAll(entry);
        entry.irqInstalled = true;
        return CORVINA_OK;
    });
}

std::int32_t BoardDriver::removeIrq(std::uint8_t board) {
    return onBoard(board, [&](Board& entry, const SimBoard&) -> std::int32_t {
        pumpAll(entry);
        entry.irqInstalled = false;
        return CORVINA_OK;
    });
}

std::int32_t BoardDriver::irqStatus(std::uint8_t board, std::uint8_t* installed) {
    return onBoard(board, [&](Board& entry, const SimBoard&) -> std::int32_t {
        if (!installed) return CORVINA_ERR_ARGUMENT;
        *installed = entry.irqInstalled ? 1 : 0;
        return CORVINA_OK;
    });
}

std::int32_t BoardDriver::getSystemFreq(std::uint8_t board, std::uint32_t* frequencyHz) {
    return onBoard(board, [&](Board&, const SimBoard&) -> std::int32_t {
        if (!frequencyHz) return CORVINA_ERR_ARGUMENT;
        *frequencyHz = kBoardControllerClockHz;
        return CORVINA_OK;
    });
}

// Leaves rxIrq and the registers as they were, but config is refused until init. Recovery is told
// of the present fault, so a port the model still holds bus-off stays that way.
std::int32_t BoardDriver::reset(std::uint8_t board, std::uint8_t port) {
    return onPort(board, port, [&](PortContext& ctx, const SimBoard&) -> std::int32_t {
        ctx.port.controller->stop();
        ctx.port.controller->recover(ctx.busOffFault);
        ctx.port.state = PortState::Reset;
        return CORVINA_OK;
    });
}

// Accepted in whatever state the port is in. It turns rxIrq off, so enableRxIrq has to come after
// it; the board-wide irqInstalled is untouched.
std::int32_t BoardDriver::init(std::uint8_t board, std::uint8_t port) {
    return onPort(board, port, [&](PortContext& ctx, const SimBoard&) -> std::int32_t {
        ControllerPort& c = *ctx.port.controller;
        c.stop();
        c.clearAll();
        c.clearOverrun();
        c.recover(ctx.busOffFault);
        ctx.port.rxIrq = false;
        ctx.port.registers.fill(0);
        ctx.port.state = PortState::Initialised;
        return CORVINA_OK;
    });
}

std::int32_t BoardDriver::config(std::uint8_t board, std::uint8_t port, const CorvinaConfig* config) {
    return onPort(board, port, [&](PortContext& ctx, const SimBoard& spec) -> std::int32_t {
        // The checks come before the controller is restarted, so a refused call leaves a running
        // port on its old settings. A bad argument is reported ahead of a wrong state, and a wrong
        // state ahead of the model's refusal.
        if (!config) return CORVINA_ERR_ARGUMENT;
        const auto bitRate = boardBitRate(config->bitRateIndex, config->timing0, config->timing1);
        if (!bitRate) return CORVINA_ERR_ARGUMENT;
        if (ctx.port.state == PortState::Off || ctx.port.state == PortState::Reset) return CORVINA_ERR_STATE;
        if (spec.refuseConfig) return CORVINA_ERR_REFUSED;
        const std::uint32_t code = littleEndian32(config->acceptanceCode);
        const std::uint32_t mask = littleEndian32(config->acceptanceMask);
        // Frames that arrived under the old settings are taken in before the new ones apply.
        ctx.port.controller->pump(ctx.deliver());
        // The filter is used on frames that arrive after this call has returned, so it captures
        // code and mask by value.
        ctx.port.controller->start(*bitRate,
                                   [code, mask](const CanFrame& f) { return boardFilterPasses(code, mask, f); });
        ctx.port.state = PortState::Running;
        return CORVINA_OK;
    });
}

// The caller holds the port lock. Frames still held in the controller count as waiting here,
// although rxMsgCount leaves them out. Both transmit bits are set each time because send gives its
// result within the call.
std::uint8_t BoardDriver::statusByte(PortContext& ctx) {
    ControllerPort& c = *ctx.port.controller;
    c.pump(ctx.deliver());
    std::uint8_t s = CORVINA_STATUS_TX_FREE | CORVINA_STATUS_TX_DONE;
    if (c.waiting() > 0 || c.holding() > 0) s |= CORVINA_STATUS_RX_WAITING;
    if (c.overrun()) s |= CORVINA_STATUS_OVERRUN;
    if (c.running() && c.busErrors() > 0) s |= CORVINA_STATUS_ERROR;
    if (c.busOff()) s |= CORVINA_STATUS_BUS_OFF;
    return s;
}

std::int32_t BoardDriver::status(std::uint8_t board, std::uint8_t port, std::uint8_t* status) {
    return onPort(board, port, [&](PortContext& ctx, const SimBoard&) -> std::int32_t {
        if (!status) return CORVINA_ERR_ARGUMENT;
        // Handed over before the result is chosen, so the caller gets the flags along with an
        // error. With bus-off and overrun both set, bus-off is the result.
        const std::uint8_t s = statusByte(ctx);
        *status = s;
        if (ctx.port.state != PortState::Running) return CORVINA_ERR_STATE;
        if (s & CORVINA_STATUS_BUS_OFF) return CORVINA_ERR_BUS_OFF;
        if (s & CORVINA_STATUS_ERROR) return CORVINA_ERR_BUS_ERROR;
        if (s & CORVINA_STATUS_OVERRUN) return CORVINA_ERR_OVERRUN;
        return CORVINA_OK;
    });
}

std::int32_t BoardDriver::sendMsg(std::uint8_t board, std::uint8_t port, const CorvinaCanMessage* message) {
    return onPort(board, port, [&](PortContext& ctx, const SimBoard&) -> std::int32_t {
        if (!message || !validMessage(*message)) return CORVINA_ERR_ARGUMENT;
        if (ctx.port.state != PortState::Running) return CORVINA_ERR_STATE;
        CanFrame frame;
        frame.id = message->id;
        frame.extended = message->mode == 1;
        frame.remote = message->rtr == 1;
        frame.length = message->length;
        // A remote frame keeps its length but takes no data.
        if (!frame.remote) std::memcpy(frame.data, message->data, frame.length);
        switch (ctx.port.controller->send(frame)) {
        case ControllerPort::SendResult::Sent: return CORVINA_OK;
        case ControllerPort::SendResult::BusOff: return CORVINA_ERR_BUS_OFF;
        case ControllerPort::SendResult::Stopped: break;
        }
        return CORVINA_ERR_STATE;
    });
}

// The return type has no room for error codes: when onPort refuses, the lambda does not run and
// the count stays 0.
std::uint16_t BoardDriver::rxMsgCount(std::uint8_t board, std::uint8_t port) {
    std::size_t count = 0;
    onPort(board, port, [&](PortContext& ctx, const SimBoard&) -> std::int32_t {
        ctx.port.controller->pump(ctx.deliver());
        count = ctx.port.controller->waiting();
        return CORVINA_OK;
    });
    return static_cast<std::uint16_t>(std::min<std::size_t>(count, 0xFFFF));
}

// Copies the table so that no port lock is taken under the table lock. It does not pump, so a 1
// may stand for a frame that the port's filter rejects at the next look.
std::int32_t BoardDriver::rxPendingAny() {
    std::array<std::shared_ptr<Board>, 256> active;
    {
        std::lock_guard lock(m_mutex);
        active = m_active;
    }
    for (const auto& board : active) {
        if (!board || board->lost) continue;
        for (const auto& port : board->ports) {
            std::lock_guard lock(port->mutex);
            if (port->state == PortState::Running && port->controller && port->controller->mayHaveFrames()) return 1;
        }
    }
    return 0;
}

std::int32_t BoardDriver::receiveMsg(std::uint8_t board, std::uint8_t port, CorvinaCanMessage* message) {
    return onPort(board, port, [&](PortContext& ctx, const SimBoard&) -> std::int32_t {
        if (!message) return CORVINA_ERR_ARGUMENT;
        ctx.port.controller->pump(ctx.deliver());
        const auto received = ctx.port.controller->take();
        if (!received) return CORVINA_ERR_EMPTY;
        // Zeroed so that reserved fields, bytes past the length and the data of a remote frame
        // reach the caller as 0.
        CorvinaCanMessage m{};
        m.timestampLow = static_cast<std::uint32_t>(received->timestampUs);
        m.timestampHigh = static_cast<std::uint32_t>(received->timestampUs >> 32);
        m.mode = received->frame.extended ? 1 : 0;
        m.id = received->frame.id;
        m.rtr = received->frame.remote ? 1 : 0;
        m.length = received->frame.length;
        if (!received->frame.remote) std::memcpy(m.data, received->frame.data, std::min<std::size_t>(m.length, 8));
        *message = m;
        return CORVINA_OK;
    });
}

std::int32_t BoardDriver::clearSoftBuffer(std::uint8_t board, std::uint8_t port) {
    return onPort(board, port, [&](PortContext& ctx, const SimBoard&) -> std::int32_t {
        // Pumping first lets the clear cover frames that have arrived but were not yet taken in.
        ctx.port.controller->pump(ctx.deliver());
        ctx.port.controller->clearBuffer();
        return CORVINA_OK;
    });
}

std::int32_t BoardDriver::clearDataOverrun(std::uint8_t board, std::uint8_t port) {
    return onPort(board, port, [&](PortContext& ctx, const SimBoard&) -> std::int32_t {
        // An overrun caused by frames already waiting on the bus shows up in this pump and is
        // cleared too, instead of appearing at the next look.
        ctx.port.controller->pump(ctx.deliver());
        ctx.port.controller->clearOverrun();
        return CORVINA_OK;
    });
}

std::int32_t BoardDriver::outputByte(std::uint8_t board, std::uint8_t port, std::uint8_t address,
                                     std::uint8_t value) {
    return onPort(board, port, [&](PortContext& ctx, const SimBoard&) -> std::int32_t {
        if (address >= CORVINA_REGISTER_COUNT) return CORVINA_ERR_ARGUMENT;
        // Just stored; the controller is not told. A value written to the status address is not
        // what inputByte returns for it.
        ctx.port.registers[address] = value;
        return CORVINA_OK;
    });
}

std::int32_t BoardDriver::inputByte(std::uint8_t board, std::uint8_t port, std::uint8_t address,
                                    std::uint8_t* value) {
    return onPort(board, port, [&](PortContext& ctx, const SimBoard&) -> std::int32_t {
        // The status address is worked out afresh by statusByte, which pumps as a side effect;
        // other addresses give the last byte written, or 0 after init.
        if (!value || address >= CORVINA_REGISTER_COUNT) return CORVINA_ERR_ARGUMENT;
        *value = address == CORVINA_REGISTER_STATUS ? statusByte(ctx) : ctx.port.registers[address];
        return CORVINA_OK;
    });
}

std::int32_t BoardDriver::enableRxIrq(std::uint8_t board, std::uint8_t port) {
    return onPort(board, port, [&](PortContext& ctx, const SimBoard&) -> std::int32_t {
        // Earlier arrivals are taken in under the old flag. Those held in the controller move to
        // the buffer at a later pump, if irqInstalled is set as well.
        ctx.port.controller->pump(ctx.deliver());
        ctx.port.rxIrq = true;
        return CORVINA_OK;
    });
}

std::int32_t BoardDriver::disableRxIrq(std::uint8_t board, std::uint8_t port) {
    return onPort(board, port, [&](PortContext& ctx, const SimBoard&) -> std::int32_t {
        ctx.port.controller->pump(ctx.deliver());
        ctx.port.rxIrq = false;
        return CORVINA_OK;
    });
}

std::int32_t BoardDriver::rxIrqStatus(std::uint8_t board, std::uint8_t port, std::uint8_t* enabled) {
    // This is the port's own flag; delivery also needs the board's irqInstalled.
    return onPort(board, port, [&](PortContext& ctx, const SimBoard&) -> std::int32_t {
        if (!enabled) return CORVINA_ERR_ARGUMENT;
        *enabled = ctx.port.rxIrq ? 1 : 0;
        return CORVINA_OK;
    });
}

}  // namespace loomcan::sim::drivers
