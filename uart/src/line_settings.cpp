/*
 * Translates between LineSettings and the two compact words, and looks up baud rates. The apply
 * functions change only their own part of the record and leave the other fields as they were. A
 * flow-control word cannot tell an enabled line from a disabled one, so applying it also needs the
 * line state.
 */
#include "line_settings.h"

namespace loomcan::uart {

namespace {

// Parity argument 0-4 -> bits 3-5 of the configuration word, and back.
constexpr std::array<std::uint8_t, 5> kParityBits = {0b000, 0b001, 0b011, 0b101, 0b111};

// Patterns missing from the table (010, 100 and 110) fall through to no parity.
Parity parityFromBits(std::uint8_t bits) {
    for (std::size_t i = 0; i < kParityBits.size(); ++i)
        if (kParityBits[i] == bits) return static_cast<Parity>(i);
    return Parity::None;
}

}  // namespace

std::optional<std::size_t> baudRateIndex(std::uint32_t rate) {
    for (std::size_t i = 0; i < kBaudRates.size(); ++i)
        if (kBaudRates[i] == rate) return i;
    return std::nullopt;
}

std::optional<std::uint8_t> configurationWord(std::uint32_t dataBits, std::uint32_t parity, std::uint32_t stopBits) {
    // The checks run on the full 32-bit arguments before any narrowing, and the parity check also
    // bounds the index into kParityBits.
    if (dataBits < 5 || dataBits > 8 || parity >= kParityBits.size() || stopBits > 2) return std::nullopt;
    // For 7 data bits, even parity and stop argument 1: 2 | 0x04 | (3 << 3) = 0x1E.
    const auto word = static_cast<std::uint8_t>((dataBits - 5) | (stopBits != 0 ? kConfigTwoStopBits : 0) |
                                                (kParityBits[parity] << kConfigParityShift));
    return word;
}

LineSettings openingSettings() { return LineSettings{}; }

void applyConfigurationWord(LineSettings& settings, std::uint8_t word) {
    settings.dataBits = static_cast<std::uint8_t>(5 + (word & 0x03));
    if ((word & kConfigTwoStopBits) == 0)
        settings.stopBits = StopBits::One;
    else
        settings.stopBits = settings.dataBits == 5 ? StopBits::OneAndHalf : StopBits::Two;
    settings.parity = parityFromBits(static_cast<std::uint8_t>((word >> kConfigParityShift) & 0x07));
    settings.parityCheck = settings.parity != Parity::None;
}

std::uint8_t flowControlWord(const LineSettings& s) {
    std::uint8_t word = 0;
    if (s.ctsOutFlow) word |= kFlowCtsOut;
    // `rts` holds a single mode, so the handshake and toggle bits never appear together in the
    // result.
    if (s.rts == RtsControl::Handshake) word |= kFlowRtsHandshake;
    if (s.rts == RtsControl::Toggle) word |= kFlowRtsToggle;
    if (s.dsrOutFlow) word |= kFlowDsrOut;
    if (s.dtr == DtrControl::Handshake) word |= kFlowDtrHandshake;
    if (s.xonXoffOut) word |= kFlowXonXoffOut;
    if (s.xonXoffIn) word |= kFlowXonXoffIn;
    return word;
}

void applyFlowControlWord(LineSettings& s, std::uint8_t word, std::uint8_t lineState) {
    s.ctsOutFlow = (word & kFlowCtsOut) != 0;
    // Handshake is tested first, so a word with both RTS bits (0x06) gives handshake and the
    // toggle bit is lost.
    if ((word & kFlowRtsHandshake) != 0)
        s.rts = RtsControl::Handshake;
    else if ((word & kFlowRtsToggle) != 0)
        s.rts = RtsControl::Toggle;
    else
        s.rts = (lineState & kLineRts) != 0 ? RtsControl::Enable : RtsControl::Disable;
    s.dsrOutFlow = (word & kFlowDsrOut) != 0;
    if ((word & kFlowDtrHandshake) != 0)
        s.dtr = DtrControl::Handshake;
    else
        s.dtr = (lineState & kLineDtr) != 0 ? DtrControl::Enable : DtrControl::Disable;
    s.xonXoffOut = (word & kFlowXonXoffOut) != 0;
    s.xonXoffIn = (word & kFlowXonXoffIn) != 0;
}

}  // namespace loomcan::uart
