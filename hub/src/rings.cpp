// The message rings: per port and direction 1000 slots of 50 bytes, a count, a head (the
// oldest record) and a tail (the next slot written); tail = (head + count) mod 1000. A full
// ring overwrites its oldest record. Slots and indices change only under the ring's mutex,
// and count and indices are updated only after the slot copy.
#include <cstring>

#include "export_checks.h"

namespace loomcan::hub {

namespace {

enum class Direction { In, Out };

struct Ring {
    Slot* slots;
    std::uint16_t& count;
    std::uint16_t& head;
    std::uint16_t& tail;
};

Ring ringOf(HubRegion& r, Direction d, std::size_t port) {
    if (d == Direction::In) return {r.canInSlots[port], r.canInCount[port], r.canInHead[port], r.canInTail[port]};
    return {r.canOutSlots[port], r.canOutCount[port], r.canOutHead[port], r.canOutTail[port]};
}

std::size_t ringMutex(Direction d, std::size_t port) {
    return mutexIndex(d == Direction::In ? PortMutex::CanIn : PortMutex::CanOut, port);
}

std::uint32_t emptyCode(Direction d) { return d == Direction::In ? BOBN_CANIN_EMPTY : BOBN_CANOUT_EMPTY; }

// Common checks: fills port and bytes, returns 0 or the refusal.
std::uint32_t checkRingArgs(std::uint32_t portArg, std::uint32_t byteArg, const void* buffer, std::size_t& port,
                            std::size_t& bytes) {
    if (!validPort(portArg, port)) return BOBN_ERR_PORT;
    bytes = byteArg & 0xFFFFu;
    if (bytes > kSlotBytes) return BOBN_ERR_BYTE_COUNT;
    if (buffer == nullptr && bytes != 0) return BOBN_ERR_NULL_POINTER;
    return BOBN_OK;
}

std::uint32_t ringWrite(Direction d, std::uint32_t portArg, std::uint32_t byteArg, const void* source) {
    std::size_t port = 0, bytes = 0;
    if (auto refused = checkRingArgs(portArg, byteArg, source, port, bytes)) return refused;
    const Hub* hub = attachedHub();
    if (hub == nullptr) return BOBN_ERR_NO_HUB;
    HubLock lock(*hub, ringMutex(d, port));
    if (!lock.held()) return BOBN_ERR_LOCK;
    Ring ring = ringOf(*hub->region, d, port);
    if (d == Direction::Out)
        hubTrace().sendIfEnabledf(4, 1, "Write CAN Out! CHID(%d) DataCount(%d) , CANOutTailIndex(%d)",
                                  static_cast<int>(port), ring.count, ring.tail);
    if (bytes != 0) std::memcpy(ring.slots[ring.tail], source, bytes);
    if (ring.count < kSlotsPerRing) {
        if (d == Direction::Out && bytes != 0) std::memcpy(hub->region->lastCanOut[port], source, bytes);
        ring.count = static_cast<std::uint16_t>(ring.count + 1);
        ring.tail = static_cast<std::uint16_t>((ring.tail + 1) % kSlotsPerRing);
        return BOBN_OK;
    }
    // Full: the tail slot held the oldest record; both indices move past it.
    ring.tail = static_cast<std::uint16_t>((ring.tail + 1) % kSlotsPerRing);
    ring.head = ring.tail;
    return BOBN_RING_OVERWRITTEN;
}

std::uint32_t ringRead(Direction d, std::uint32_t portArg, std::uint32_t byteArg, void* destination, bool remove) {
    std::size_t port = 0, bytes = 0;
    if (auto refused = checkRingArgs(portArg, byteArg, destination, port, bytes)) return refused;
    const Hub* hub = attachedHub();
    if (hub == nullptr) return BOBN_ERR_NO_HUB;
    HubLock lock(*hub, ringMutex(d, port));
    if (!lock.held()) return BOBN_ERR_LOCK;
    Ring ring = ringOf(*hub->region, d, port);
    if (!remove && d == Direction::In)
        hubTrace().sendIfEnabledf(2, 1, "Monit CAN In DataCount(%d) , CANInHeadIndex(%d)", ring.count, ring.head);
    if (ring.count == 0) {
        if (bytes != 0) std::memset(destination, 0, bytes);
        return emptyCode(d);
    }
    if (bytes != 0) std::memcpy(destination, ring.slots[ring.head], bytes);
    if (remove) {
        ring.head = static_cast<std::uint16_t>((ring.head + 1) % kSlotsPerRing);
        ring.count = static_cast<std::uint16_t>(ring.count - 1);
    }
    return BOBN_OK;
}

std::uint32_t ringCount(Direction d, std::uint32_t portArg, std::uint16_t* count) {
    std::size_t port = 0;
    if (!validPort(portArg, port)) return BOBN_ERR_PORT;
    if (count == nullptr) return BOBN_ERR_NULL_POINTER;
    const Hub* hub = attachedHub();
    if (hub == nullptr) return BOBN_ERR_NO_HUB;
    HubLock lock(*hub, ringMutex(d, port));
    if (!lock.held()) return BOBN_ERR_LOCK;
    *count = ringOf(*hub->region, d, port).count;
    return BOBN_OK;
}

std::uint32_t ringClear(Direction d, std::uint32_t portArg) {
    std::size_t port = 0;
    if (!validPort(portArg, port)) return BOBN_ERR_PORT;
    const Hub* hub = attachedHub();
    if (hub == nullptr) return BOBN_ERR_NO_HUB;
    HubLock lock(*hub, ringMutex(d, port));
    if (!lock.held()) return BOBN_ERR_LOCK;
    Ring ring = ringOf(*hub->region, d, port);
    ring.count = 0;
    ring.head = 0;
    ring.tail = 0;
    return BOBN_OK;
}

}  // namespace

}  // namespace loomcan::hub

using loomcan::hub::Direction;

BOBN_EXPORT uint32_t BOBN_WriteCAN_In(uint32_t port, uint32_t byteCount, const void* source) {
    return loomcan::hub::ringWrite(Direction::In, port, byteCount, source);
}
BOBN_EXPORT uint32_t BOBN_ReadCAN_In(uint32_t port, uint32_t byteCount, void* destination) {
    return loomcan::hub::ringRead(Direction::In, port, byteCount, destination, true);
}
BOBN_EXPORT uint32_t BOBN_MonitCAN_In(uint32_t port, uint32_t byteCount, void* destination) {
    return loomcan::hub::ringRead(Direction::In, port, byteCount, destination, false);
}
BOBN_EXPORT uint32_t BOBN_GetCAN_In_TotalCount(uint32_t port, uint16_t* count) {
    return loomcan::hub::ringCount(Direction::In, port, count);
}
BOBN_EXPORT uint32_t BOBN_ClearCAN_In(uint32_t port) { return loomcan::hub::ringClear(Direction::In, port); }
BOBN_EXPORT uint32_t BOBN_WriteCAN_Out(uint32_t port, uint32_t byteCount, const void* source) {
    return loomcan::hub::ringWrite(Direction::Out, port, byteCount, source);
}
BOBN_EXPORT uint32_t BOBN_ReadCAN_Out(uint32_t port, uint32_t byteCount, void* destination) {
    return loomcan::hub::ringRead(Direction::Out, port, byteCount, destination, true);
}
BOBN_EXPORT uint32_t BOBN_MonitCAN_Out(uint32_t port, uint32_t byteCount, void* destination) {
    return loomcan::hub::ringRead(Direction::Out, port, byteCount, destination, false);
}
BOBN_EXPORT uint32_t BOBN_GetCAN_Out_TotalCount(uint32_t port, uint16_t* count) {
    return loomcan::hub::ringCount(Direction::Out, port, count);
}
BOBN_EXPORT uint32_t BOBN_ClearCAN_Out(uint32_t port) { return loomcan::hub::ringClear(Direction::Out, port); }

BOBN_EXPORT uint32_t BOBN_LastCAN_Out(uint32_t portArg, uint32_t byteCount, void* destination) {
    using namespace loomcan::hub;
    std::size_t port = 0, bytes = 0;
    if (auto refused = checkRingArgs(portArg, byteCount, destination, port, bytes)) return refused;
    const Hub* hub = attachedHub();
    if (hub == nullptr) return BOBN_ERR_NO_HUB;
    HubLock lock(*hub, mutexIndex(PortMutex::CanOut, port));
    if (!lock.held()) return BOBN_ERR_LOCK;
    if (bytes != 0) std::memcpy(destination, hub->region->lastCanOut[port], bytes);
    return BOBN_OK;
}
