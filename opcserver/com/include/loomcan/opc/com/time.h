#pragma once
// FILETIME: 100 ns ticks since 1601-01-01 00:00 UTC. OLE date (VT_DATE): days since
// 1899-12-30 00:00 as a double; the fraction is the time of day, also for negative dates
// (-1.25 is 1899-12-29 06:00). OLE dates carry milliseconds: conversions to FILETIME round
// to the nearest millisecond.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>

#include "loomcan/opc/com/hresult.h"

namespace loomcan::com {

struct FILETIME {
    std::uint32_t dwLowDateTime = 0;
    std::uint32_t dwHighDateTime = 0;

    constexpr std::uint64_t ticks() const noexcept { return (std::uint64_t{dwHighDateTime} << 32) | dwLowDateTime; }
    static constexpr FILETIME fromTicks(std::uint64_t ticks) noexcept {
        return FILETIME{static_cast<std::uint32_t>(ticks), static_cast<std::uint32_t>(ticks >> 32)};
    }
    friend constexpr bool operator==(const FILETIME& a, const FILETIME& b) noexcept { return a.ticks() == b.ticks(); }
    friend constexpr auto operator<=>(const FILETIME& a, const FILETIME& b) noexcept { return a.ticks() <=> b.ticks(); }
};
static_assert(sizeof(FILETIME) == 8);

using DATE = double;

inline constexpr std::uint64_t kFileTimeTicksPerSecond = 10'000'000;
// FILETIME ticks from 1601-01-01 to 1970-01-01.
inline constexpr std::uint64_t kFileTimeUnixEpoch = 116'444'736'000'000'000ULL;
// Days from 1899-12-30 to 1970-01-01.
inline constexpr double kOleDateUnixEpochDays = 25569.0;
// The OLE date range: 0100-01-01 to 9999-12-31 23:59:59.999.
inline constexpr double kOleDateMin = -657434.0;
inline constexpr double kOleDateMax = 2958466.0;

// The current time as FILETIME, UTC, from the system clock.
FILETIME CoFileTimeNow() noexcept;

FILETIME fileTimeFromSystemClock(std::chrono::system_clock::time_point t) noexcept;
std::chrono::system_clock::time_point systemClockFromFileTime(FILETIME ft) noexcept;
FILETIME fileTimeFromTimeT(std::time_t t) noexcept;   // t before 1601 gives 0
std::time_t timeTFromFileTime(FILETIME ft) noexcept;  // whole seconds, rounded down

// UTC FILETIME <-> OLE date with the same clock (no zone). Dates outside the OLE range and
// dates before 1601 give nothing.
std::optional<DATE> oleDateFromFileTime(FILETIME ft) noexcept;
std::optional<FILETIME> fileTimeFromOleDate(DATE date) noexcept;

// Local time: the zone of the process (TZ), with the offset that applies at that instant
// (summer time included).
std::optional<FILETIME> localFileTimeFromUtc(FILETIME utc) noexcept;
std::optional<FILETIME> utcFileTimeFromLocal(FILETIME local) noexcept;
std::optional<DATE> localOleDateFromUtcFileTime(FILETIME utc) noexcept;
std::optional<FILETIME> utcFileTimeFromLocalOleDate(DATE local) noexcept;

// Calendar fields of an OLE date (like SYSTEMTIME; dayOfWeek 0 = Sunday).
struct DateParts {
    int year = 1899, month = 12, day = 30;
    int hour = 0, minute = 0, second = 0, millisecond = 0;
    int dayOfWeek = 6;
    friend bool operator==(const DateParts&, const DateParts&) = default;
};
std::optional<DateParts> datePartsFromOleDate(DATE date) noexcept;
// Fields out of their ranges (month 13, minute 60 ...) give nothing; dayOfWeek is ignored.
std::optional<DATE> oleDateFromDateParts(const DateParts& parts) noexcept;

}  // namespace loomcan::com
