#pragma once
// The range-name table shared by all tags (position = range number) and the tag kinds that
// a device offers, by device identifier.
#include <array>
#include <cstdint>
#include <string_view>

namespace loomcan::opc::tagdb {

inline constexpr std::size_t kRangeCount = 26;
inline constexpr std::int16_t kRangeCanIn = 23;
inline constexpr std::int16_t kRangeCanOut = 24;
inline constexpr std::int16_t kRangeEnd = 25;  // end marker, never a tag's range

inline constexpr std::array<std::string_view, kRangeCount> kRangeNames = {
    "Analog Input",   "Analog Output",   "Digital Input",  "Digital Output", "Bit Input",      "Bit Output",
    "Counter",        "Counter Status",  "Alarm Mode",     "Alarm Low",      "Alarm High",     "Alarm Output",
    "Alarm BitOut",   "CntAlarm Limit",  "CntAlarm Mode0", "CntAlarm Mode1", "CntAlarm Output", "CntAlarm BitOut",
    "CntAlarm Mode",  "LatchLow DI",     "LatchLow BitIn", "LatchHigh DI",   "LatchHigh BitIn", "CAN In",
    "CAN Out",        "End Command",
};
static_assert(kRangeNames[kRangeCanIn] == "CAN In" && kRangeNames[kRangeCanOut] == "CAN Out");

// Device identifier and kind of every LoomCAN device.
inline constexpr std::uint32_t kLoomCANDeviceId = 0x4000;
inline constexpr std::uint32_t kLoomCANDeviceKind = 3;

// The range number of `text`: the first of entries 0-24 equal to it byte for byte, else 25.
std::int16_t GetRangeNum(std::string_view text);

// The name of range `number`; empty for a number outside the table.
std::string_view RangeName(int number);

// The position-th tag kind that a device with identifier `nID` offers. Kind lists end with
// 25; a position outside 0-25 sets `error` and gives 25. Callers read positions upwards
// from 0 and stop at the first 25.
std::int16_t GetTagKind(std::uint32_t nID, int position, bool& error);

}  // namespace loomcan::opc::tagdb
