#pragma once
// Ports, bit rates, devices and hardware status words as the tools show and take them.
#include <cstdint>
#include <string>
#include <string_view>

#include "loomcan/platform/result.h"

namespace loomcan::tools {

inline constexpr unsigned kPortCount = 50;
inline constexpr std::uint8_t kDefaultBaudRateCode = 6;  // 500 kbit/s

// A port argument: "3" or "loomcan3", 0-49.
platform::Result<unsigned> parsePort(std::string_view text);

// Bit rate of baud-rate codes 0-8 (bit/s); 0 for any other code.
std::uint32_t bitRateOfCode(std::uint8_t code);
// The baud-rate code of a bit rate given as "500000" or "500k"; only the nine rates the
// ports know are taken.
platform::Result<std::uint8_t> parseBitRate(std::string_view text);

// Device type code of a mapping entry: "Gannet", ..., "Skelda-4"; "unknown type <code>".
std::string deviceName(std::int32_t typeCode);
// The device identifier as its family writes it: dotted IPv4 text (Gannet, first octet in
// the most significant byte), "COM<n>" (Plover, Dunlin, Tarrock), "board <n>" (boards).
std::string deviceIdText(std::int32_t typeCode, std::int32_t id);

// A port's hardware status word with a short meaning, e.g. "1997226 serial error 26: device
// absent or in use". The device family decides how a word is read: each family adds its
// library's result to its own base, and results can be negative or above 99.
std::string hardwareStatusText(std::int32_t typeCode, std::int32_t status);

// "stopped", "starting", "ready" or "unknown".
std::string engineStatusText(std::uint32_t status);

}  // namespace loomcan::tools
