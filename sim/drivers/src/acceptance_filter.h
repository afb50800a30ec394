#pragma once
// The receive filters of the two simulated controller families.
#include <cstdint>

#include "loomcan/sim/virtual_bus.h"

namespace loomcan::sim::drivers {

// A board controller's single acceptance filter. The 32-bit code and mask are four bytes,
// byte 0 the least significant; a mask bit 1 means "don't care", a 0 that the frame's bit
// must equal the code's. The frame is laid over the four bytes as
//   11-bit identifier: byte 0 = id bits 10-3; byte 1 bits 7-5 = id bits 2-0, bit 4 = RTR
//                      (bits 3-0 unused); byte 2 = data byte 0; byte 3 = data byte 1
//   29-bit identifier: bytes 0-2 = id bits 28-5; byte 3 bits 7-3 = id bits 4-0, bit 2 = RTR
//                      (bits 1-0 unused)
// Unused bits, and data bytes a frame does not carry, are never compared.
bool boardFilterPasses(std::uint32_t code, std::uint32_t mask, const CanFrame& frame);

// A Tarrock port's identifier filter: mode 0 takes 11-bit, 1 takes 29-bit, 2 takes both
// kinds of identifier; a mask bit 1 compares that identifier bit with `id`.
struct TarrockFilter {
    std::uint8_t mode = 2;
    std::uint32_t id = 0;
    std::uint32_t mask = 0;

    bool passes(const CanFrame& frame) const;
    // Mode 0-2, id and mask within the mode's identifier width.
    bool valid() const;
};

}  // namespace loomcan::sim::drivers
