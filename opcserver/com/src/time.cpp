/*
 * Converts between FILETIME, the system clock, time_t, OLE dates and calendar fields. FILETIME
 * counts 100 ns ticks from 1601 and cannot be negative, while an OLE date is a double counting
 * days from 1899-12-30. OLE conversions pass through whole ticks or milliseconds in signed 64-bit
 * integers, using msFromOleDate for reading and oleDateFromTicks for writing. Local time is
 * handled on FILETIME values, so the OLE versions convert before or after that step. Clock and
 * time_t conversions clamp times before 1601 to zero; most others report a value out of range as
 * an empty optional.
 */
#include "loomcan/opc/com/time.h"

#include <cerrno>
#include <cmath>
#include <limits>

namespace loomcan::com {
namespace {

constexpr std::int64_t kTicksPerMs = 10'000;
constexpr std::int64_t kMsPerDay = 86'400'000;
constexpr std::int64_t kTicksPerDay = kMsPerDay * kTicksPerMs;
// FILETIME ticks at 1899-12-30 00:00 (109205 days after 1601-01-01).
constexpr std::int64_t kOleEpochTicks = 109'205 * kTicksPerDay;

// Division in C++ truncates towards zero, which would put times before an epoch on the wrong day.
// Here -1 divided by 400 gives -1, not 0, so the remainder a - q * b is never negative for a
// positive b.
constexpr std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
constexpr std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so January and February belong to the year before and the leap
    // day comes last, where it shifts no other month.
    y -= m <= 2;
    const std::int64_t era = floorDiv(y, 400);
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // Gives the day within the March-based year: March starts at 0, April at (153 * 1 + 2) / 5 =
    // 31 and May at (153 * 2 + 2) / 5 = 61.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 400 Gregorian years have 146097 days, and 719468 is the count from 0000-03-01 to 1970-01-01.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civilFromDays(std::int64_t z, int& year, int& month, int& day) {
    z += 719468;
    const std::int64_t era = floorDiv(z, 146097);
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days before dividing by 365. For the last day of an era, doe = 146096, it
    // gives (146096 - 100 + 4 - 1) / 365 = 399; without the last term it would give year 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Inverts the month formula of daysFromCivil: day 31 gives (5 * 31 + 2) / 153 = 1, which is
    // April, and the day of month becomes 31 - 31 + 1 = 1.
    const unsigned mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    year = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2));
}

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
int daysInMonth(int y, int m) {
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month must already be known to be 1 to 12, as it indexes the table.
    return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// Milliseconds since 1899-12-30 00:00 of an OLE date: the integer part counts days (towards
// zero), the fraction's magnitude is the time of day, rounded to the millisecond.
std::optional<std::int64_t> msFromOleDate(DATE date) {
    // NaN fails both comparisons and would get through without the isfinite test.
    if (!std::isfinite(date) || date < kOleDateMin || date >= kOleDateMax) return std::nullopt;
    const double days = std::trunc(date);
    // -1.25 splits into day -1 and 0.25 of a day, so the result is -86,400,000 + 21,600,000 =
    // -64,800,000 ms, which is 06:00 on 1899-12-29. A fraction that rounds up to a full day
    // carries into the next day through the sum.
    const auto ms = static_cast<std::int64_t>(std::llround(std::fabs(date - days) * static_cast<double>(kMsPerDay)));
    return static_cast<std::int64_t>(days) * kMsPerDay + ms;
}

std::optional<DATE> oleDateFromTicks(std::int64_t ticksSince1899) {
    const std::int64_t days = floorDiv(ticksSince1899, kTicksPerDay);
    const double fraction =
        static_cast<double>(ticksSince1899 - days * kTicksPerDay) / static_cast<double>(kTicksPerDay);
    // Below zero the time of day is subtracted so that its magnitude still counts from midnight.
    // 18 hours before the epoch is day -1 with 6 hours left, written as -1 - 0.25 = -1.25.
    const double date = days >= 0 ? static_cast<double>(days) + fraction : static_cast<double>(days) - fraction;
    if (date < kOleDateMin || date >= kOleDateMax) return std::nullopt;
    return date;
}

}  // namespace

FILETIME fileTimeFromSystemClock(std::chrono::system_clock::time_point t) noexcept {
    const auto ticks =
        std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>>(t.time_since_epoch())
            .count();
    const std::int64_t since1601 = ticks + static_cast<std::int64_t>(kFileTimeUnixEpoch);
    return FILETIME::fromTicks(since1601 < 0 ? 0 : static_cast<std::uint64_t>(since1601));
}

std::chrono::system_clock::time_point systemClockFromFileTime(FILETIME ft) noexcept {
    using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
    using Clock = std::chrono::system_clock;
    // The clock's range is about 1678-2262; times outside it saturate.
    const auto lowest = std::chrono::duration_cast<Ticks>(Clock::time_point::min().time_since_epoch()).count() + 1;
    // Both limits lie one tick inside the clock's range, so converting back to the clock's own
    // unit cannot overflow.
    const auto highest = std::chrono::duration_cast<Ticks>(Clock::time_point::max().time_since_epoch()).count() - 1;
    // A tick count above the signed maximum would turn negative in the cast, so it goes straight
    // to the upper limit.
    std::int64_t rel = ft.ticks() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                           ? highest
                           : static_cast<std::int64_t>(ft.ticks()) - static_cast<std::int64_t>(kFileTimeUnixEpoch);
    if (rel < lowest) rel = lowest;
    if (rel > highest) rel = highest;
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(Ticks(rel)));
}

FILETIME CoFileTimeNow() noexcept { return fileTimeFromSystemClock(std::chrono::system_clock::now()); }

FILETIME fileTimeFromTimeT(std::time_t t) noexcept {
    const std::int64_t secondsBefore1970 = static_cast<std::int64_t>(kFileTimeUnixEpoch / kFileTimeTicksPerSecond);
    if (t < -secondsBefore1970) return FILETIME{};
    return FILETIME::fromTicks(static_cast<std::uint64_t>(t + secondsBefore1970) * kFileTimeTicksPerSecond);
}

std::time_t timeTFromFileTime(FILETIME ft) noexcept {
    // Dividing the unsigned count from 1601 rounds to the earlier second even before 1970: half a
    // second before 1970 gives -1, not 0.
    return static_cast<std::time_t>(ft.ticks() / kFileTimeTicksPerSecond) -
           static_cast<std::time_t>(kFileTimeUnixEpoch / kFileTimeTicksPerSecond);
}

std::optional<DATE> oleDateFromFileTime(FILETIME ft) noexcept {
    if (ft.ticks() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return oleDateFromTicks(static_cast<std::int64_t>(ft.ticks()) - kOleEpochTicks);
}

std::optional<FILETIME> fileTimeFromOleDate(DATE date) noexcept {
    const auto ms = msFromOleDate(date);
    if (!ms) return std::nullopt;
    const std::int64_t ticks = *ms * kTicksPerMs + kOleEpochTicks;
    // OLE dates reach further back than FILETIME: -109206.0 is one day before 1601 and has no
    // result.
    if (ticks < 0) return std::nullopt;
    return FILETIME::fromTicks(static_cast<std::uint64_t>(ticks));
}

std::optional<FILETIME> localFileTimeFromUtc(FILETIME utc) noexcept {
    const std::time_t seconds = timeTFromFileTime(utc);
    std::tm local{};
    // The offset is the one in force at this instant, so summer time is included. At UTC+2
    // tm_gmtoff is 7200 seconds, and adding it in ticks keeps the part below a second.
    if (localtime_r(&seconds, &local) == nullptr) return std::nullopt;
    const std::int64_t shifted =
        static_cast<std::int64_t>(utc.ticks()) + local.tm_gmtoff * static_cast<std::int64_t>(kFileTimeTicksPerSecond);
    if (shifted < 0) return std::nullopt;
    return FILETIME::fromTicks(static_cast<std::uint64_t>(shifted));
}

std::optional<FILETIME> utcFileTimeFromLocal(FILETIME local) noexcept {
    const std::time_t localSeconds = timeTFromFileTime(local);
    const std::uint64_t subSecond = local.ticks() % kFileTimeTicksPerSecond;
    std::tm fields{};
    // gmtime_r only splits the local count into calendar fields, with no zone applied; mktime then
    // reads those fields as local time.
    if (gmtime_r(&localSeconds, &fields) == nullptr) return std::nullopt;
    // gmtime_r leaves 0 here, which tells mktime that standard time applies and would shift summer
    // times by an hour. -1 lets it decide from the date.
    fields.tm_isdst = -1;
    // -1 is also the valid result for the second before 1970, so errno has to be cleared first to
    // tell the two apart.
    errno = 0;
    const std::time_t utcSeconds = mktime(&fields);
    if (utcSeconds == static_cast<std::time_t>(-1) && errno != 0) return std::nullopt;
    const FILETIME whole = fileTimeFromTimeT(utcSeconds);
    // fileTimeFromTimeT returns zero for times before 1601, so zero is treated as out of range.
    if (whole.ticks() == 0) return std::nullopt;
    return FILETIME::fromTicks(whole.ticks() + subSecond);
}

std::optional<DATE> localOleDateFromUtcFileTime(FILETIME utc) noexcept {
    const auto local = localFileTimeFromUtc(utc);
    return local ? oleDateFromFileTime(*local) : std::nullopt;
}

std::optional<FILETIME> utcFileTimeFromLocalOleDate(DATE local) noexcept {
    const auto ft = fileTimeFromOleDate(local);
    return ft ? utcFileTimeFromLocal(*ft) : std::nullopt;
}

std::optional<DateParts> datePartsFromOleDate(DATE date) noexcept {
    const auto ms = msFromOleDate(date);
    if (!ms) return std::nullopt;
    const std::int64_t days = floorDiv(*ms, kMsPerDay);
    std::int64_t ofDay = *ms - days * kMsPerDay;
    DateParts p;
    // 25569 is the OLE day number of 1970-01-01, the day from which civilFromDays counts.
    civilFromDays(days - 25569, p.year, p.month, p.day);
    p.hour = static_cast<int>(ofDay / 3'600'000);
    ofDay %= 3'600'000;
    p.minute = static_cast<int>(ofDay / 60'000);
    ofDay %= 60'000;
    p.second = static_cast<int>(ofDay / 1000);
    p.millisecond = static_cast<int>(ofDay % 1000);
    // 1899-12-30 was a Saturday.
    p.dayOfWeek = static_cast<int>(((days % 7) + 7 + 6) % 7);
    return p;
}

std::optional<DATE> oleDateFromDateParts(const DateParts& p) noexcept {
    // The month is tested before daysInMonth is called, so the table index is valid. dayOfWeek is
    // neither checked nor used.
    if (p.year < 100 || p.year > 9999 || p.month < 1 || p.month > 12 || p.day < 1 ||
        p.day > daysInMonth(p.year, p.month) || p.hour < 0 || p.hour > 23 || p.minute < 0 || p.minute > 59 ||
        p.second < 0 || p.second > 59 || p.millisecond < 0 || p.millisecond > 999) {
        return std::nullopt;
    }
    const std::int64_t days =
        daysFromCivil(p.year, static_cast<unsigned>(p.month), static_cast<unsigned>(p.day)) + 25569;
    const std::int64_t ms = ((p.hour * 60 + p.minute) * 60 + p.second) * 1000 + p.millisecond;
    return oleDateFromTicks(days * kTicksPerDay + ms * kTicksPerMs);
}

}  // namespace loomcan::com
