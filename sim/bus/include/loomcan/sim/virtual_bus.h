#pragma once
// The virtual CAN bus that every simulated device attaches its CAN ports to. A bus is named
// and shared by every process that joins it (shared memory "/loomcan-bus-<name>", namespaced
// by the hub instance name). A frame sent on one port reaches every other port of the bus
// whose bit rate matches the sender's and whose filter passes it, never the sender. A frame
// occupies the bus for its on-wire time at the sender's bit rate: send() returns once the
// frame has left the wire, and frames from several senders queue behind each other, so
// rates are physical. A port configured for another bit rate than a frame's sender receives
// nothing of it and counts a bus error instead.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "loomcan/platform/result.h"

namespace loomcan::sim {

struct CanFrame {
    std::uint32_t id = 0;       // 11-bit or 29-bit identifier
    bool extended = false;      // 29-bit identifier
    bool remote = false;        // remote frame: no data on the wire
    std::uint8_t length = 0;    // data length code 0-8
    std::uint8_t data[8] = {};  // first `length` bytes carry meaning

    bool operator==(const CanFrame& other) const;
};

struct ReceivedFrame {
    CanFrame frame;
    // Microseconds on CLOCK_MONOTONIC at the frame's end of frame: a hardware timestamp.
    std::uint64_t timestampUs = 0;
};

// Bits a classical CAN frame occupies on the wire for its actual content: start of frame,
// arbitration, control, data, CRC with the stuff bits its content needs, CRC delimiter,
// ACK, end of frame and the 3-bit intermission.
unsigned frameBits(const CanFrame& frame);

// On-wire time of a frame at `bitRate` bit/s.
std::chrono::nanoseconds frameTime(const CanFrame& frame, std::uint32_t bitRate);

struct PortErrors {
    std::uint32_t busErrors = 0;  // frames seen at another bit rate
    std::uint32_t overruns = 0;   // frames lost because this port read too slowly
    bool busOff = false;          // set by fault injection; a bus-off port neither sends nor receives
};

class BusPort {
public:
    // Joins the named bus (created on first join). Ports leave when destroyed; a process
    // that dies leaves its ports behind, and they are reclaimed on a later join.
    static platform::Result<std::unique_ptr<BusPort>> join(const std::string& busName);
    virtual ~BusPort() = default;

    // A port receives nothing until it has a bit rate. 0 takes it off the bus.
    virtual void setBitRate(std::uint32_t bitRate) = 0;
    virtual std::uint32_t bitRate() const = 0;
    // Local acceptance filter; frames it rejects are dropped silently. Default: accept all.
    virtual void setFilter(std::function<bool(const CanFrame&)> accept) = 0;

    // Waits for the bus, occupies it for the frame's on-wire time (when pacing is on) and
    // returns true once the frame has been delivered. False when the port has no bit rate
    // or is bus-off.
    virtual bool send(const CanFrame& frame) = 0;
    // The next frame for this port, waiting at most `limit`.
    virtual std::optional<ReceivedFrame> receive(std::chrono::microseconds limit) = 0;
    // Frames waiting for this port.
    virtual std::size_t pending() = 0;
    // False only when no frame waits for this port and none is on its way to it (sent but
    // not yet at its end of frame): a look that takes no frame and reads no clock.
    virtual bool mayHaveFrames() { return pending() > 0; }

    virtual PortErrors errors() = 0;
    // Fault injection: bus-off, and recovery from it.
    virtual void setBusOff(bool busOff) = 0;

    // send() for a frame that has waited in a device's transmit queue since `readySinceNs`
    // (CLOCK_MONOTONIC): it may go on the wire from that time on, never before the wire is
    // free and never earlier than kMaxQueuedBackdate before the call. A device that feeds
    // the bus from a queue so keeps the wire as busy as real hardware would, however late
    // its thread is scheduled. (Plain send() treats a frame as ready at the call, or at the
    // end of the port's own previous frame when the call comes within 2 ms of it.)
    virtual bool sendQueued(const CanFrame& frame, std::uint64_t readySinceNs) = 0;
};

inline constexpr std::chrono::milliseconds kMaxQueuedBackdate{250};

// Pacing on (default) makes every frame take its on-wire time; off, frames pass as fast as
// the machine allows (benchmarks of the raw bus). Applies to the whole named bus.
void setBusPacing(const std::string& busName, bool pacing);

// Joins the named bus with a label that names the port for fault injection and inspection
// (at most 47 characters; by convention "<device name>" or "<device name>/<port from 1>").
platform::Result<std::unique_ptr<BusPort>> joinBus(const std::string& busName, const std::string& label);

// Bus-off on, or recovered, for every port of the bus with this label, whichever process
// owns it. Returns the number of ports changed (0 when none carries the label).
platform::Result<std::size_t> setPortBusOff(const std::string& busName, const std::string& label, bool busOff);

struct BusPortInfo {
    std::string label;
    int ownerPid = 0;
    std::uint32_t bitRate = 0;
    PortErrors errors;
    std::size_t queued = 0;  // frames delivered to the port and not yet taken by it
};

struct BusInfo {
    bool pacing = true;
    std::uint64_t framesSent = 0;  // frames that went on the wire since the bus was created
    std::vector<BusPortInfo> ports;
};

// A snapshot of the bus (ports left behind by dead processes are reclaimed first).
platform::Result<BusInfo> inspectBus(const std::string& busName);

// The name of the shared-memory object that holds the bus: "/<hub>-bus-<name>".
platform::Result<std::string> busObjectName(const std::string& busName);

// Frees this image's record of the buses it is attached to, once no attachment is left
// (false, and nothing freed, while one is). A library that carries the bus code and may be
// unloaded calls it on its way out; a program never needs to.
bool releaseBusRegistry();

// Most ports one bus takes.
inline constexpr std::size_t kMaxBusPorts = 128;

}  // namespace loomcan::sim
