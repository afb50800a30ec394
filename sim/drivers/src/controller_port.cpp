/*
 * Sits between a bus port and the driver code that polls it. Frames wait on the bus until pump()
 * filters them into the buffer or the holding area, and take() hands out the buffered ones oldest
 * first. Errors are read as differences from base values noted in start(), while bus-off is a
 * latch that applyFault() sets and recover() releases.
 */
#include "controller_port.h"

#include <utility>

namespace loomcan::sim::drivers {

platform::Result<std::unique_ptr<ControllerPort>> ControllerPort::attach(const std::string& busName,
                                                                         const std::string& label,
                                                                         std::size_t holdingFrames,
                                                                         std::size_t bufferFrames) {
    auto bus = joinBus(busName, label);
    if (!bus) return bus.error();
    return std::unique_ptr<ControllerPort>(new ControllerPort(std::move(bus.value()), holdingFrames, bufferFrames));
}

ControllerPort::ControllerPort(std::unique_ptr<BusPort> bus, std::size_t holdingFrames, std::size_t bufferFrames)
    : m_bus(std::move(bus)), m_holdingFrames(holdingFrames), m_bufferFrames(bufferFrames) {}

void ControllerPort::start(std::uint32_t bitRate, Filter filter) {
    m_filter = std::move(filter);
    // The bus counters run on across restarts, so their present values become the zero point: with
    // 7 bus errors here and 9 later, busErrors() gives 2.
    const PortErrors errors = m_bus->errors();
    m_busErrorBase = errors.busErrors;
    m_busOverrunBase = errors.overruns;
    m_overrun = false;
    m_bus->setBitRate(bitRate);
    m_bitRate = bitRate;
}

void ControllerPort::stop() {
    m_bus->setBitRate(0);
    m_bitRate = 0;
}

void ControllerPort::setFilter(Filter filter) { m_filter = std::move(filter); }

void ControllerPort::pump(bool deliver) {
    if (deliver) {
        // Held frames are older than those still on the bus, so they go first. With room for 4, 3
        // buffered and 2 held, one moves and the other stays; the buffer is then full, so no newer
        // frame can overtake it.
        while (!m_holding.empty() && m_buffer.size() < m_bufferFrames) {
            m_buffer.push_back(m_holding.front());
            m_holding.pop_front();
        }
    }
    auto& target = deliver ? m_buffer : m_holding;
    const std::size_t room = deliver ? m_bufferFrames : m_holdingFrames;
    while (m_bus->pending() > 0) {
        auto frame = m_bus->receive(std::chrono::microseconds(0));
        if (!frame) break;
        // Filtering comes before the room check, so a rejected frame never raises the overrun
        // flag. An empty filter accepts everything.
        if (m_filter && !m_filter(frame->frame)) continue;
        if (target.size() >= room) {
            m_overrun = true;
            continue;
        }
        target.push_back(*frame);
    }
}

std::optional<ReceivedFrame> ControllerPort::take() {
    if (m_buffer.empty()) return std::nullopt;
    ReceivedFrame frame = m_buffer.front();
    m_buffer.pop_front();
    return frame;
}

void ControllerPort::clearBuffer() { m_buffer.clear(); }

void ControllerPort::clearAll() {
    m_buffer.clear();
    m_holding.clear();
}

bool ControllerPort::overrun() { return m_overrun || m_bus->errors().overruns != m_busOverrunBase; }

void ControllerPort::clearOverrun() {
    m_overrun = false;
    m_busOverrunBase = m_bus->errors().overruns;
}

std::uint32_t ControllerPort::busErrors() { return m_bus->errors().busErrors - m_busErrorBase; }

void ControllerPort::applyFault(bool fault) {
    // The bus reports one bus-off flag whoever raised it; m_busOffSetHere tells this controller's
    // own from an injected one.
    const bool heldElsewhere = !m_busOffSetHere && m_bus->errors().busOff;
    if (m_busOff || !(fault || heldElsewhere)) return;
    m_busOff = true;
    if (!heldElsewhere) {
        m_bus->setBusOff(true);
        m_busOffSetHere = true;
    }
}

void ControllerPort::recover(bool fault) {
    if (!m_busOff) return;
    const bool heldElsewhere = !m_busOffSetHere && m_bus->errors().busOff;
    if (fault || heldElsewhere) return;
    m_busOff = false;
    // Only a flag raised here is lowered.
    if (m_busOffSetHere) {
        m_bus->setBusOff(false);
        m_busOffSetHere = false;
    }
}

ControllerPort::SendResult ControllerPort::send(const CanFrame& frame) {
    if (m_busOff) return SendResult::BusOff;
    if (!running()) return SendResult::Stopped;
    if (m_bus->send(frame)) return SendResult::Sent;
    // The bus went off without this port having latched it; applyFault(false) latches it, so later
    // sends fail until recover().
    if (m_bus->errors().busOff) {
        applyFault(false);
        return SendResult::BusOff;
    }
    return SendResult::Stopped;
}

}  // namespace loomcan::sim::drivers
