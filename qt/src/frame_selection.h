#pragma once
// Which tap entries a device hands to its application, decided per device: the port's
// hardware acceptance filter is shared by every program on the port, so a device's raw
// filters never go there.
#include <QtSerialBus/QCanBusDevice>
#include <QtSerialBus/QCanBusFrame>

#include <cstdint>
#include <deque>
#include <optional>

namespace loomcan::qt {

// What a device takes: its raw filters (none, or an empty list: every data and remote
// frame), whether frames other programs sent on the port come back (LoopbackKey) and
// whether its own do (ReceiveOwnKey), and which error frames it wants.
struct Selection {
    QList<QCanBusDevice::Filter> filters;
    bool loopback = true;
    bool receiveOwn = false;
    QCanBusFrame::FrameErrors errorFilter = QCanBusFrame::NoError;
};

// A data or remote frame passes when no filter is set or any one filter takes it: the
// identifier bits the mask selects are equal, the type is the filter's (InvalidFrame: any)
// and the format is one the filter matches.
bool passesFilters(const QList<QCanBusDevice::Filter>& filters, const QCanBusFrame& frame);

// The content of a classic frame as it goes through the hub.
struct FrameContent {
    std::uint32_t identifier = 0;
    bool extended = false;
    bool remote = false;
    std::uint8_t length = 0;
    std::uint8_t data[8] = {};

    friend bool operator==(const FrameContent&, const FrameContent&) = default;
};

// The frames this device stored in the port's transmit ring and has not yet seen on the
// port's tap. The tap tells no sender apart, so a sent entry is this device's own when its
// content equals one still recorded here (the oldest such); a frame another program sent
// with the same content at the same time may be taken for ours. A record the tap never
// shows (the ring was cleared, or the port reset) goes after kMaxAgeUs or when more than
// kMaxEntries wait.
class SentRecord {
public:
    static constexpr std::uint64_t kMaxAgeUs = 30'000'000;
    static constexpr std::size_t kMaxEntries = 4096;

    void add(const FrameContent& frame, std::uint64_t nowUs);
    // True, and the record removed, when `frame` is one of ours.
    bool take(const FrameContent& frame, std::uint64_t nowUs);
    // Removes the newest record of `frame` (it was not stored after all).
    void withdraw(const FrameContent& frame);
    std::size_t size() const { return m_entries.size(); }

private:
    struct Entry {
        FrameContent frame;
        std::uint64_t storedUs;
    };
    void expire(std::uint64_t nowUs);
    std::deque<Entry> m_entries;
};

}  // namespace loomcan::qt
