#pragma once
// One simulated CAN controller on the virtual bus, as both stand-in libraries use it: a
// bus port, an acceptance filter applied on arrival, a bounded receive buffer that keeps
// the bus's receive timestamps, and the error state (bus errors, overrun, bus-off).
//
// Received frames move from the bus into the controller only when the library looks
// (pump()); the bus keeps them with their end-of-frame timestamps meanwhile, so looking
// late changes nothing but the overrun accounting. Not thread-safe: the owner locks.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "loomcan/platform/result.h"
#include "loomcan/sim/virtual_bus.h"

namespace loomcan::sim::drivers {

class ControllerPort {
public:
    using Filter = std::function<bool(const CanFrame&)>;

    // Joins `busName` as the port labelled `label` ("<device>/<port from 1>", the name
    // fault injection uses). `holdingFrames`: what the controller itself keeps while frames
    // are not being delivered to the receive buffer; `bufferFrames`: the receive buffer.
    static platform::Result<std::unique_ptr<ControllerPort>> attach(const std::string& busName,
                                                                    const std::string& label,
                                                                    std::size_t holdingFrames,
                                                                    std::size_t bufferFrames);
    ControllerPort(const ControllerPort&) = delete;
    ControllerPort& operator=(const ControllerPort&) = delete;

    // Onto the bus at `bitRate` with `filter`; bus-error and overrun counts start afresh.
    void start(std::uint32_t bitRate, Filter filter);
    // Off the bus. Frames already received stay.
    void stop();
    // A new filter for frames that arrive from now on.
    void setFilter(Filter filter);
    bool running() const { return m_bitRate != 0; }
    std::uint32_t bitRate() const { return m_bitRate; }

    // Moves arrived frames into the receive buffer (`deliver`) or into the controller's
    // holding area, counting an overrun for every frame that finds no room.
    void pump(bool deliver);
    std::size_t waiting() const { return m_buffer.size(); }
    // False only when nothing is buffered, held or on its way from the bus.
    bool mayHaveFrames() const { return !m_buffer.empty() || !m_holding.empty() || m_bus->mayHaveFrames(); }
    std::size_t holding() const { return m_holding.size(); }
    bool bufferFull() const { return m_buffer.size() >= m_bufferFrames; }
    std::optional<ReceivedFrame> take();
    void clearBuffer();
    void clearAll();  // buffer and holding area

    bool overrun();  // frames lost here or on the bus since the flag was last cleared
    void clearOverrun();
    std::uint32_t busErrors();  // since start()

    // Bus-off: `fault` says whether the device model holds the port bus-off now; fault
    // injection on the bus (by the port's label) counts as well. A port that went bus-off
    // stays so until recover() finds no fault holding it.
    void applyFault(bool fault);
    bool busOff() const { return m_busOff; }
    void recover(bool fault);

    enum class SendResult { Sent, BusOff, Stopped };
    SendResult send(const CanFrame& frame);

private:
    ControllerPort(std::unique_ptr<BusPort> bus, std::size_t holdingFrames, std::size_t bufferFrames);

    std::unique_ptr<BusPort> m_bus;
    std::size_t m_holdingFrames;
    std::size_t m_bufferFrames;
    std::uint32_t m_bitRate = 0;
    Filter m_filter;
    std::deque<ReceivedFrame> m_holding;
    std::deque<ReceivedFrame> m_buffer;
    bool m_overrun = false;
    std::uint32_t m_busErrorBase = 0;
    std::uint32_t m_busOverrunBase = 0;
    bool m_busOff = false;
    bool m_busOffSetHere = false;  // the bus port's bus-off flag was raised by this controller
};

}  // namespace loomcan::sim::drivers
