/*
 * Decides whether a CAN frame gets past a receive filter, by two independent schemes: one lays the
 * frame out as four bytes and compares them with a code, the other compares the identifier as a
 * single number.
 */
#include "acceptance_filter.h"

namespace loomcan::sim::drivers {

bool boardFilterPasses(std::uint32_t code, std::uint32_t mask, const CanFrame& frame) {
    std::uint8_t bits[4] = {};
    std::uint8_t compared[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    const std::uint8_t rtr = frame.remote ? 1 : 0;
    if (frame.extended) {
        bits[0] = static_cast<std::uint8_t>(frame.id >> 21);
        bits[1] = static_cast<std::uint8_t>(frame.id >> 13);
        bits[2] = static_cast<std::uint8_t>(frame.id >> 5);
        bits[3] = static_cast<std::uint8_t>(((frame.id & 0x1F) << 3) | (rtr << 2));
        compared[3] = 0xFC;
    } else {
        bits[0] = static_cast<std::uint8_t>(frame.id >> 3);
        bits[1] = static_cast<std::uint8_t>(((frame.id & 0x07) << 5) | (rtr << 4));
        compared[1] = 0xF0;
        // A remote frame may state a length yet carries no data, so even with length 8 it leaves
        // bytes 2 and 3 out of the comparison.
        const unsigned dataBytes = frame.remote ? 0 : frame.length;
        bits[2] = frame.data[0];
        bits[3] = frame.data[1];
        if (dataBytes < 1) compared[2] = 0;
        if (dataBytes < 2) compared[3] = 0;
    }
    for (int i = 0; i < 4; ++i) {
        const auto codeByte = static_cast<std::uint8_t>(code >> (8 * i));
        // With mask 0xFFFF00FF an 11-bit frame gets care byte 0x00 for byte 0 and 0xF0 for byte 1.
        const auto careByte = static_cast<std::uint8_t>(~(mask >> (8 * i)) & compared[i]);
        if (((bits[i] ^ codeByte) & careByte) != 0) return false;
    }
    return true;
}

bool TarrockFilter::passes(const CanFrame& frame) const {
    if (mode == 0 && frame.extended) return false;
    if (mode == 1 && !frame.extended) return false;
    return ((frame.id ^ id) & mask) == 0;
}

bool TarrockFilter::valid() const {
    if (mode > 2) return false;
    // Mode 2 allows the full 29 bits although it also takes 11-bit frames.
    const std::uint32_t width = mode == 0 ? 0x7FFu : 0x1FFFFFFFu;
    return (id & ~width) == 0 && (mask & ~width) == 0;
}

}  // namespace loomcan::sim::drivers
