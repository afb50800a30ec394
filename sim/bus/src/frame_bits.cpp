#include <algorithm>
#include <cstring>

#include "loomcan/sim/virtual_bus.h"

namespace loomcan::sim {

namespace {

// Bits after the CRC sequence, never stuffed: CRC delimiter, ACK slot, ACK delimiter,
// 7 bits end of frame, 3 bits intermission.
constexpr unsigned kTrailerBits = 1 + 1 + 1 + 7 + 3;

class BitWriter {
public:
    void put(std::uint32_t value, unsigned count) {
        for (unsigned i = count; i-- > 0;) putBit((value >> i) & 1U);
    }
    void putBit(unsigned bit) {
        // CRC-15 (x^15 + x^14 + x^10 + x^8 + x^7 + x^4 + x^3 + 1) over start of frame to
        // the end of the data field.
        const unsigned next = bit ^ ((m_crc >> 14) & 1U);
        m_crc = (m_crc << 1) & 0x7FFFU;
        if (next != 0) m_crc ^= 0x4599U;
        m_bits[m_count++] = static_cast<std::uint8_t>(bit);
    }
    unsigned crc() const { return m_crc; }
    // Adds the CRC sequence (not part of its own computation) and counts the stuff bits: a
    // bit of the opposite level follows every five bits of one level, stuff bits included.
    unsigned finishStuffed() {
        const unsigned crc = m_crc;
        for (unsigned i = 15; i-- > 0;) m_bits[m_count++] = static_cast<std::uint8_t>((crc >> i) & 1U);
        unsigned stuff = 0;
        unsigned run = 1;
        unsigned level = m_bits[0];
        for (unsigned i = 1; i < m_count; ++i) {
            if (m_bits[i] == level) {
                ++run;
            } else {
                level = m_bits[i];
                run = 1;
            }
            if (run == 5) {
                ++stuff;
                level ^= 1U;
                run = 1;
            }
        }
        return m_count + stuff;
    }

private:
    std::uint8_t m_bits[160] = {};
    unsigned m_count = 0;
    unsigned m_crc = 0;
};

}  // namespace

bool CanFrame::operator==(const CanFrame& other) const {
    if (id != other.id || extended != other.extended || remote != other.remote || length != other.length)
        return false;
    if (remote) return true;
    const std::size_t n = std::min<std::size_t>(length, 8);
    return std::memcmp(data, other.data, n) == 0;
}

unsigned frameBits(const CanFrame& frame) {
    BitWriter w;
    const unsigned dlc = frame.length & 0xFU;
    const unsigned dataBytes = frame.remote ? 0U : std::min(dlc, 8U);
    w.putBit(0);  // start of frame
    if (!frame.extended) {
        w.put(frame.id & 0x7FFU, 11);
        w.putBit(frame.remote ? 1 : 0);  // RTR
        w.putBit(0);                     // IDE
        w.putBit(0);                     // r0
    } else {
        const std::uint32_t id = frame.id & 0x1FFFFFFFU;
        w.put(id >> 18, 11);
        w.putBit(1);  // SRR
        w.putBit(1);  // IDE
        w.put(id & 0x3FFFFU, 18);
        w.putBit(frame.remote ? 1 : 0);  // RTR
        w.putBit(0);                     // r1
        w.putBit(0);                     // r0
    }
    w.put(dlc, 4);
    for (unsigned i = 0; i < dataBytes; ++i) w.put(frame.data[i], 8);
    return w.finishStuffed() + kTrailerBits;
}

std::chrono::nanoseconds frameTime(const CanFrame& frame, std::uint32_t bitRate) {
    if (bitRate == 0) return std::chrono::nanoseconds(0);
    const std::uint64_t bits = frameBits(frame);
    return std::chrono::nanoseconds((bits * 1'000'000'000ULL + bitRate / 2) / bitRate);
}

}  // namespace loomcan::sim
