/*
 * Tests the time conversions against dates worked out by hand, in both directions where an inverse
 * exists. unixDay builds the expected FILETIME values from day numbers counted from 1970,
 * independently of the OLE code under test. OLE dates are compared with a small tolerance because
 * they are doubles, while FILETIME results must match to the tick. The local time tests run in a
 * fixture that sets a fixed zone for the process and restores the old one afterwards.
 */
#include "loomcan/opc/com/time.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace loomcan::com {
namespace {

constexpr std::uint64_t kTicksPerDay = 864'000'000'000ULL;
// 1970-01-01 plus whole days, as FILETIME.
constexpr FILETIME unixDay(std::int64_t days, std::uint64_t extraTicks = 0) {
    // The sum is made in signed numbers so that days may be negative: unixDay(-25569) is
    // 1899-12-30. The result must not fall before 1601.
    return FILETIME::fromTicks(static_cast<std::uint64_t>(static_cast<std::int64_t>(kFileTimeUnixEpoch) +
                                                          days * static_cast<std::int64_t>(kTicksPerDay)) +
                               extraTicks);
}

TEST(OleDate, MatchesFileTimeAtKnownPoints) {
    struct Case {
        const char* name;
        FILETIME ft;
        DATE date;
    };
    // The two entries for 1899-12-29 show the sign rule: -1.25 is 06:00 and -1.75 is 18:00, so the
    // later time has the smaller number.
    const Case cases[] = {
        {"1970-01-01", FILETIME::fromTicks(kFileTimeUnixEpoch), 25569.0},
        {"1899-12-30", unixDay(-25569), 0.0},
        {"1899-12-31 18:00", unixDay(-25568, kTicksPerDay / 4 * 3), 1.75},
        {"1899-12-29 06:00 (negative date, positive time)", unixDay(-25570, kTicksPerDay / 4), -1.25},
        {"1899-12-29 18:00", unixDay(-25570, kTicksPerDay / 4 * 3), -1.75},
        {"2023-03-15 12:00", unixDay(19431, kTicksPerDay / 2), 45000.5},
        {"1601-01-01", FILETIME{}, -109205.0},
        {"2023-03-15 00:00:00.001", unixDay(19431, 10'000), 45000.0 + 1.0 / 86'400'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto date = oleDateFromFileTime(c.ft);
        ASSERT_TRUE(date);
        // 1e-9 of a day is about 0.09 ms, which allows for floating-point error but still catches
        // a slip of one millisecond.
        EXPECT_NEAR(*date, c.date, 1e-9);
        const auto ft = fileTimeFromOleDate(c.date);
        ASSERT_TRUE(ft);
        EXPECT_EQ(ft->ticks(), c.ft.ticks());
    }
}

TEST(OleDate, KeepsMillisecondsAndRejectsTheOutOfRange) {
    // Sub-millisecond ticks round to the nearest millisecond.
    const FILETIME withTicks = unixDay(20000, 123'4567);
    // The added 1,234,567 ticks are 123.4567 ms, which comes back as 123 ms; the next check uses
    // exactly 123.5 ms, which goes up to 124.
    EXPECT_EQ(fileTimeFromOleDate(*oleDateFromFileTime(withTicks))->ticks(), unixDay(20000, 123'0000).ticks());
    EXPECT_EQ(fileTimeFromOleDate(*oleDateFromFileTime(unixDay(20000, 123'5000)))->ticks(),
              unixDay(20000, 124'0000).ticks());
    // A time just before midnight does not round into the wrong day.
    EXPECT_EQ(fileTimeFromOleDate(*oleDateFromFileTime(unixDay(20000, kTicksPerDay - 10'000)))->ticks(),
              unixDay(20000, kTicksPerDay - 10'000).ticks());

    EXPECT_FALSE(fileTimeFromOleDate(-109206.0));  // before 1601
    EXPECT_FALSE(fileTimeFromOleDate(kOleDateMax));
    EXPECT_FALSE(fileTimeFromOleDate(std::numeric_limits<double>::quiet_NaN()));
    // This count does not fit in a signed 64-bit integer, so it is refused before any arithmetic.
    EXPECT_FALSE(oleDateFromFileTime(FILETIME::fromTicks(~0ULL)));
}

TEST(OleDate, SplitsIntoCalendarFields) {
    struct Case {
        DATE date;
        DateParts parts;
    };
    // The last field is the day of the week with Sunday as 0, so 45000.5 is a Wednesday, 3. The
    // final two entries are the first day of year 100 and the last day of year 9999.
    const Case cases[] = {
        {45000.5, {2023, 3, 15, 12, 0, 0, 0, 3}},
        {-1.25, {1899, 12, 29, 6, 0, 0, 0, 5}},
        {0.0, {1899, 12, 30, 0, 0, 0, 0, 6}},
        {45351.0 + (((23 * 60 + 59) * 60 + 59) * 1000 + 999) / 86'400'000.0, {2024, 2, 29, 23, 59, 59, 999, 4}},
        {-657434.0, {100, 1, 1, 0, 0, 0, 0, 5}},
        {2958465.0, {9999, 12, 31, 0, 0, 0, 0, 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.date);
        EXPECT_EQ(datePartsFromOleDate(c.date), c.parts);
        const auto back = oleDateFromDateParts(c.parts);
        ASSERT_TRUE(back);
        EXPECT_NEAR(*back, c.date, 1e-9);
    }
    // The weekday of 0 in these four plays no part, as it is not checked. Each is refused for one
    // field: 29 February outside a leap year, month 13, hour 24 and year 99.
    EXPECT_FALSE(oleDateFromDateParts({2023, 2, 29, 0, 0, 0, 0, 0}));
    EXPECT_FALSE(oleDateFromDateParts({2023, 13, 1, 0, 0, 0, 0, 0}));
    EXPECT_FALSE(oleDateFromDateParts({2023, 1, 1, 24, 0, 0, 0, 0}));
    EXPECT_FALSE(oleDateFromDateParts({99, 12, 31, 0, 0, 0, 0, 0}));
}

TEST(FileTime, ConvertsFromAndToTheSystemClock) {
    EXPECT_EQ(fileTimeFromTimeT(0).ticks(), kFileTimeUnixEpoch);
    EXPECT_EQ(timeTFromFileTime(fileTimeFromTimeT(1'700'000'000)), 1'700'000'000);
    // One day before 1970 checks that negative time_t values survive the round trip.
    EXPECT_EQ(timeTFromFileTime(fileTimeFromTimeT(-86400)), -86400);
    EXPECT_EQ(fileTimeFromTimeT(-20'000'000'000).ticks(), 0u);  // before 1601

    const auto now = std::chrono::system_clock::now();
    const FILETIME ft = fileTimeFromSystemClock(now);
    // A FILETIME tick is 100 ns, so a finer clock loses less than a microsecond on the way.
    EXPECT_LT(std::chrono::abs(systemClockFromFileTime(ft) - now), std::chrono::microseconds(1));
    const auto difference = static_cast<std::int64_t>(CoFileTimeNow().ticks()) - static_cast<std::int64_t>(ft.ticks());
    // The second reading is taken later and so must not be smaller; the limit of 60 seconds leaves
    // room for a slow machine.
    EXPECT_GE(difference, 0);
    EXPECT_LT(difference, 60 * static_cast<std::int64_t>(kFileTimeTicksPerSecond));
}

// Local time in a zone with summer time (UTC+1, UTC+2 from the last Sunday of March to the
// last Sunday of October).
class LocalTime : public testing::Test {
protected:
    void SetUp() override {
        // The value is copied because the setenv call below may invalidate the pointer from
        // getenv.
        if (const char* tz = std::getenv("TZ")) m_saved = tz;
        m_hadTz = std::getenv("TZ") != nullptr;
        setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
        // Makes the C library take up the new TZ value, which localtime_r is not required to do by
        // itself.
        tzset();
    }
    void TearDown() override {
        // A TZ that was unset must be removed again, since an empty value is not the same as none.
        if (m_hadTz) {
            setenv("TZ", m_saved.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    bool m_hadTz = false;
    std::string m_saved;
};

TEST_F(LocalTime, UsesTheOffsetOfTheInstant) {
    struct Case {
        const char* name;
        FILETIME utc;
        DATE local;
    };
    const std::uint64_t hour = kTicksPerDay / 24;
    // Noon UTC becomes 13:00 in winter and 14:00 in summer. The third case moves to 00:30 the next
    // day, so the date must change along with the time.
    const Case cases[] = {
        {"winter 2023-01-01 12:00Z", unixDay(19358, 12 * hour), 44927.0 + 13.0 / 24},
        {"summer 2023-07-01 12:00Z", unixDay(19539, 12 * hour), 45108.0 + 14.0 / 24},
        {"new year's eve 23:30Z", unixDay(19357, 23 * hour + hour / 2), 44927.0 + 0.5 / 24},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto local = localOleDateFromUtcFileTime(c.utc);
        ASSERT_TRUE(local);
        EXPECT_NEAR(*local, c.local, 1e-9);
        // The way back is given only local time, so it has to find the right offset from the date.
        const auto utc = utcFileTimeFromLocalOleDate(c.local);
        ASSERT_TRUE(utc);
        EXPECT_EQ(utc->ticks(), c.utc.ticks());
    }
    const FILETIME withFraction = unixDay(19539, 12 * hour + 1234);
    // 1234 ticks are 123.4 µs, which an OLE date would round away, so this goes through the
    // FILETIME functions, which must keep every tick.
    EXPECT_EQ(utcFileTimeFromLocal(*localFileTimeFromUtc(withFraction))->ticks(), withFraction.ticks());
}

}  // namespace
}  // namespace loomcan::com
