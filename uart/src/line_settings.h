#pragma once
// The library's own record of a port's line settings, and the two compact words it is
// changed through: the configuration word (character format) and the flow-control word.
// The record is the truth: a pseudo-terminal, for one, always reads back 8 data bits and
// no parity whatever it was told, and several flow-control modes have no Linux
// counterpart, so nothing here is ever read back from the device.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace loomcan::uart {

// Index: rate in bit/s. `Open_Com` and `Change_Config` accept exactly these.
inline constexpr std::array<std::uint32_t, 20> kBaudRates = {
    50, 75, 110, 134, 150, 300, 600, 1200, 1800, 2400, 4800, 7200, 9600, 19200, 38400, 57600, 115200,
    230400, 460800, 921600};

std::optional<std::size_t> baudRateIndex(std::uint32_t rate);

enum class Parity : std::uint8_t { None = 0, Odd = 1, Even = 2, Mark = 3, Space = 4 };
enum class StopBits : std::uint8_t { One, OneAndHalf, Two };
enum class DtrControl : std::uint8_t { Disable = 0, Enable = 1, Handshake = 2 };
enum class RtsControl : std::uint8_t { Disable = 0, Enable = 1, Handshake = 2, Toggle = 3 };

// Configuration word: bits 0-1 = data bits - 5; bit 2 = two stop bits; bits 3-5 = parity
// (000 none, 001 odd, 011 even, 101 mark, 111 space).
inline constexpr std::uint8_t kConfigTwoStopBits = 0x04;
inline constexpr unsigned kConfigParityShift = 3;
inline constexpr std::uint8_t kConfigWordLimit = 63;

// The word for data bits 5-8, parity 0-4 and stop bits 0-2 (1 and 2 both mean two stop
// bits); nothing for any other argument, so no table is ever indexed with it.
std::optional<std::uint8_t> configurationWord(std::uint32_t dataBits, std::uint32_t parity, std::uint32_t stopBits);

// Flow-control word.
inline constexpr std::uint8_t kFlowCtsOut = 0x01;        // output flow control by CTS
inline constexpr std::uint8_t kFlowRtsHandshake = 0x02;  // RTS follows the receive buffer
inline constexpr std::uint8_t kFlowRtsToggle = 0x04;     // RTS on while sending (only without bit 1)
inline constexpr std::uint8_t kFlowDsrOut = 0x08;        // output flow control by DSR
inline constexpr std::uint8_t kFlowDtrHandshake = 0x10;
inline constexpr std::uint8_t kFlowXonXoffOut = 0x20;
inline constexpr std::uint8_t kFlowXonXoffIn = 0x40;
inline constexpr std::uint8_t kFlowWordLimit = 127;

// Line state: the DTR and RTS outputs as last set through the library.
inline constexpr std::uint8_t kLineDtr = 0x01;
inline constexpr std::uint8_t kLineRts = 0x02;

struct LineSettings {
    std::uint32_t baudRate = 38400;
    std::uint8_t dataBits = 8;
    Parity parity = Parity::None;
    StopBits stopBits = StopBits::One;
    bool parityCheck = false;
    bool ctsOutFlow = false;
    bool dsrOutFlow = false;
    DtrControl dtr = DtrControl::Enable;
    RtsControl rts = RtsControl::Enable;
    bool dsrSensitivity = false;
    bool txContinueOnXoff = true;
    bool xonXoffOut = false;
    bool xonXoffIn = false;
    bool replaceParityErrors = true;  // received characters with a parity error become errorChar
    std::uint8_t errorChar = '?';
    bool stripNul = false;
    bool abortOnError = false;
    std::uint16_t xonLimit = 1024;
    std::uint16_t xoffLimit = 1024;
    std::uint8_t xonChar = 0x11;
    std::uint8_t xoffChar = 0x13;
    std::uint8_t eofChar = 0;
    std::uint8_t eventChar = 0;

    bool operator==(const LineSettings&) const = default;
};

// What every port is set to when it is opened, before its own rate and format: 38400 baud
// 8N1, binary, DTR and RTS enabled, no flow control, parity errors replaced by '?'.
LineSettings openingSettings();

// Data bits, stop bits (two become one and a half with 5 data bits) and parity, with the
// parity check on for any parity but none. `word` must come from configurationWord().
void applyConfigurationWord(LineSettings& settings, std::uint8_t word);

std::uint8_t flowControlWord(const LineSettings& settings);

// Sets the flow-control part of `settings` from `word` (at most kFlowWordLimit). RTS and
// DTR outside handshake or toggle control take the enabled or disabled state that
// `lineState` records.
void applyFlowControlWord(LineSettings& settings, std::uint8_t word, std::uint8_t lineState);

}  // namespace loomcan::uart
