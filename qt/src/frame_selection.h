#pragma once
// Which tap entries a device hands to its application, decided per device: the port's
// hardware acceptance filter is shared by every program on the port, so a device's raw
// filters never go there.
#include <QtSerialBus/QCanBusDevice>
#include <QtSerialBus/QCanBusFrame>

#include <cstdint>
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
};

}  // namespace loomcan::qt
