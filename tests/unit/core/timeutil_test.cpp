#include "core/timeutil.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "app/main.h"
#include "core/global.h"
#include "test_support.h"

namespace {

// ---------------------------------------------------------------------------
// Time windows

constexpr tm_partial_field ABSENT = {0, 0};

tm_partial_field at(int value) { return {1, value}; }

tm_partial hour_minute(int hour, int minute) {
    return {ABSENT, ABSENT, ABSENT, ABSENT, at(hour), at(minute)};
}

tm_partial weekday(int day) { return {ABSENT, ABSENT, ABSENT, at(day), ABSENT, ABSENT}; }

tm_partial date(int year, int month, int mday) {
    return {at(year - 1900), at(month - 1), at(mday), ABSENT, ABSENT, ABSENT};
}

const tm_partial NOTHING = {ABSENT, ABSENT, ABSENT, ABSENT, ABSENT, ABSENT};

tm clock_time(int hour, int minute) { return moment(2024, 3, 13, 3, hour, minute); }

struct WindowCase {
    const char* name;
    tm t;
    tm_partial from;
    tm_partial to;
    int absolute;  // in_absolutetimerange
    int all;       // in_alltimerange
};

void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }

class Window : public ::testing::TestWithParam<WindowCase> {};

TEST_P(Window, BothTests) {
    const WindowCase& c = GetParam();
    EXPECT_EQ(in_absolutetimerange(c.t, c.from, c.to), c.absolute);
    EXPECT_EQ(in_alltimerange(c.t, c.from, c.to), c.all);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Window,
    ::testing::Values(
        WindowCase{"no_component", clock_time(3, 7), NOTHING, NOTHING, 1, 1},
        // From 9:30 to 17:00: the two readings differ for every time with a
        // minute outside 0..30.
        WindowCase{"opening_minute", clock_time(9, 30), hour_minute(9, 30), hour_minute(17, 0), 1, 0},
        WindowCase{"closing_minute", clock_time(17, 0), hour_minute(9, 30), hour_minute(17, 0), 1, 0},
        WindowCase{"one_minute_early", clock_time(9, 29), hour_minute(9, 30), hour_minute(17, 0), 0, 0},
        WindowCase{"one_minute_late", clock_time(17, 1), hour_minute(9, 30), hour_minute(17, 0), 0, 0},
        WindowCase{"midday", clock_time(12, 59), hour_minute(9, 30), hour_minute(17, 0), 1, 0},
        WindowCase{"quarter_past", clock_time(12, 15), hour_minute(9, 30), hour_minute(17, 0), 1, 0},
        WindowCase{"quarter_to", clock_time(12, 45), hour_minute(9, 30), hour_minute(17, 0), 1, 0},
        WindowCase{"night", clock_time(3, 0), hour_minute(9, 30), hour_minute(17, 0), 0, 0},
        // From 9:00 to 17:30 each component on its own: 10:15 in, 10:45 out.
        WindowCase{"each_component_in", clock_time(10, 15), hour_minute(9, 0), hour_minute(17, 30), 1, 1},
        WindowCase{"each_component_out", clock_time(10, 45), hour_minute(9, 0), hour_minute(17, 30), 1, 0},
        // Weekdays, Monday (1) to Friday (5).
        WindowCase{"monday", moment(2024, 3, 11, 1, 8, 0), weekday(1), weekday(5), 1, 1},
        WindowCase{"friday", moment(2024, 3, 15, 5, 23, 59), weekday(1), weekday(5), 1, 1},
        WindowCase{"saturday", moment(2024, 3, 16, 6, 12, 0), weekday(1), weekday(5), 0, 0},
        WindowCase{"sunday", moment(2024, 3, 17, 0, 12, 0), weekday(1), weekday(5), 0, 0},
        // Dates across a month and a year: the absolute reading is one ordered
        // date, the other asks every component to lie within its bounds.
        WindowCase{"date_inside_next_month", moment(2024, 4, 2, 2, 0, 0), date(2024, 3, 20), date(2024, 4, 10), 1,
                   0},
        WindowCase{"date_first_day", moment(2024, 3, 20, 3, 0, 0), date(2024, 3, 20), date(2024, 4, 10), 1, 0},
        WindowCase{"date_after", moment(2024, 4, 11, 4, 0, 0), date(2024, 3, 20), date(2024, 4, 10), 0, 0},
        WindowCase{"across_new_year", moment(2025, 1, 1, 3, 0, 0), date(2024, 12, 24), date(2025, 1, 6), 1, 0},
        WindowCase{"only_lower_bound", clock_time(23, 0), hour_minute(22, 0), NOTHING, 1, 1},
        WindowCase{"only_upper_bound", clock_time(23, 0), NOTHING, hour_minute(22, 0), 0, 0}),
    [](const ::testing::TestParamInfo<WindowCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The GMT-shifted clock and the conversion of broken-down GMT times, under
// time zones with daylight saving (POSIX rules, so no zone files are needed).

struct Zone {
    const char* name;
    const char* tz;
    int standard_offset;  // gmtoffset in winter: seconds west of GMT
    int summer_offset;
};

const Zone ZONES[] = {
    {"UTC", "UTC0", 0, 0},
    {"Berlin", "CET-1CEST,M3.5.0,M10.5.0/3", -3600, -7200},
    {"NewYork", "EST5EDT,M3.2.0,M11.1.0", 18000, 14400},
};

void PrintTo(const Zone& zone, std::ostream* os) { *os << zone.name; }

// Sets TZ for one test and restores it, and gmtoffset, afterwards.
class InZone : public ::testing::TestWithParam<Zone> {
protected:
    void SetUp() override {
        const char* old = getenv("TZ");
        had_tz_ = old != NULL;
        if (had_tz_) old_tz_ = old;
        old_gmtoffset_ = gmtoffset;
        setenv("TZ", GetParam().tz, 1);
        tzset();
    }
    void TearDown() override {
        if (had_tz_) setenv("TZ", old_tz_.c_str(), 1);
        else unsetenv("TZ");
        tzset();
        gmtoffset = old_gmtoffset_;
    }

private:
    bool had_tz_ = false;
    std::string old_tz_;
    int old_gmtoffset_ = 0;
};

// Moments on both sides of the 2024 changes in Europe (31 March and 27
// October, 01:00 GMT) and in the United States (10 March, 07:00 GMT, and
// 3 November, 06:00 GMT), and far from them.
const time_t MOMENTS[] = {
    1705320000,  // 2024-01-15 12:00:00 GMT, winter
    1721044800,  // 2024-07-15 12:00:00 GMT, summer
    1711846799,  // 2024-03-31 00:59:59 GMT, last second of CET
    1711846800,  // 2024-03-31 01:00:00 GMT, first second of CEST
    1729990799,  // 2024-10-27 00:59:59 GMT, last second of CEST
    1729990800,  // 2024-10-27 01:00:00 GMT
    1710053999,  // 2024-03-10 06:59:59 GMT, last second of EST
    1710054000,  // 2024-03-10 07:00:00 GMT, first second of EDT
    1730613600,  // 2024-11-03 06:00:00 GMT, back to EST
    0,           // the epoch
    4102444800,  // 2100-01-01 00:00:00 GMT, past 32-bit time
};

TEST_P(InZone, LocalMktimeTurnsBrokenDownGmtIntoTheClockBase) {
    // The start-up offset is the one of today, whatever side of a change the
    // converted date lies on.
    gmtoffset = compute_gmtoffset();
    for (time_t moment : MOMENTS) {
        for (int isdst : {-1, 0, 1}) {
            tm broken_down;
            gmtime_r(&moment, &broken_down);
            broken_down.tm_isdst = isdst;
            EXPECT_EQ(local_mktime(&broken_down), moment) << "moment " << moment << ", tm_isdst " << isdst;
        }
    }
}

TEST_P(InZone, LocalMktimeNormalisesLikeMktime) {
    tm t = {};
    t.tm_year = 2024 - 1900;
    t.tm_mon = 0;
    t.tm_mday = 32;  // 1 February
    t.tm_hour = 25;  // 2 February, 01:00
    EXPECT_EQ(local_mktime(&t), 1706835600);
    EXPECT_EQ(t.tm_mon, 1);
    EXPECT_EQ(t.tm_mday, 2);
    EXPECT_EQ(t.tm_hour, 1);
    EXPECT_EQ(t.tm_wday, 5);  // a Friday
}

TEST_P(InZone, OffsetHasTheZonesSignAndSize) {
    gmtoffset = compute_gmtoffset();
    EXPECT_TRUE(gmtoffset == GetParam().standard_offset || gmtoffset == GetParam().summer_offset) << gmtoffset;
}

// What the cache relies on: the shifted clock and a GMT date converted with
// the local-time conversion (mktime, daylight saving left to the system) name
// the same moment in the same base, and local_mktime brings both back to the
// plain clock.
TEST_P(InZone, ShiftedClockAgreesWithConvertedGmtDates) {
    gmtoffset = compute_gmtoffset();
    time_t before = time(NULL);
    time_t stored = 0;
    time_t shifted = utc_time(&stored);
    time_t after = time(NULL);
    EXPECT_EQ(stored, shifted);
    EXPECT_GE(shifted, before + gmtoffset);
    EXPECT_LE(shifted, after + gmtoffset);
    EXPECT_EQ(utc_time(NULL) - gmtoffset >= before, true);

    tm header_date;
    gmtime_r(&after, &header_date);
    tm as_local = header_date;
    as_local.tm_isdst = -1;
    time_t converted = mktime(&as_local);
    EXPECT_LE(converted - shifted, 1 + (after - before));
    EXPECT_GE(converted - shifted, 0);
    EXPECT_EQ(local_mktime(&header_date), after);
}

INSTANTIATE_TEST_SUITE_P(Zones, InZone, ::testing::ValuesIn(ZONES),
                         [](const ::testing::TestParamInfo<Zone>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// timeval arithmetic and text

timeval tv(int64_t seconds, int64_t micros) {
    timeval t;
    t.tv_sec = static_cast<time_t>(seconds);
    t.tv_usec = static_cast<suseconds_t>(micros);
    return t;
}

TEST(TimevalDiff, Table) {
    struct Case {
        timeval a, b;
        int64_t ms;
    };
    const int64_t century = 100LL * 365 * 86400;
    for (const Case& c : {
             Case{tv(10, 999999), tv(11, 0), 0},
             Case{tv(10, 0), tv(11, 500000), 1500},
             Case{tv(11, 500000), tv(10, 0), -1500},
             Case{tv(11, 0), tv(10, 999999), 0},  // truncated toward zero
             Case{tv(5, 0), tv(5, 0), 0},
             Case{tv(0, 0), tv(2147484, 0), 2147484000},  // past 2^31 milliseconds
             Case{tv(0, 0), tv(century, 250000), century * 1000 + 250},
             Case{tv(INT64_MIN, 0), tv(INT64_MAX, 0), INT64_MAX},  // saturates
             Case{tv(INT64_MAX, 0), tv(INT64_MIN, 0), INT64_MIN},
         }) {
        EXPECT_EQ(timeval_diff_ms(&c.a, &c.b), c.ms) << c.a.tv_sec << "." << c.a.tv_usec << " to " << c.b.tv_sec
                                                      << "." << c.b.tv_usec;
    }
}

TEST(TimevalCmp, Table) {
    struct Case {
        timeval a, b;
        int sign;
    };
    for (const Case& c : {
             Case{tv(10, 5), tv(11, 0), -1},
             Case{tv(11, 0), tv(10, 999999), 1},
             Case{tv(10, 5), tv(10, 7), -1},
             Case{tv(10, 7), tv(10, 5), 1},
             Case{tv(10, 7), tv(10, 7), 0},
             Case{tv(4294967296LL + 10, 0), tv(10, 0), 1},  // differ by 2^32 seconds
             Case{tv(INT64_MIN, 0), tv(INT64_MAX, 0), -1},
         }) {
        int result = timeval_cmp(&c.a, &c.b);
        EXPECT_EQ((result > 0) - (result < 0), c.sign) << c.a.tv_sec << "." << c.a.tv_usec;
    }
}

TEST(TimevalToString, Table) {
    struct Case {
        timeval d;
        const char* text;
    };
    for (const Case& c : {
             Case{tv(3723, 450000), "01:02:03.45"},
             Case{tv(90000, 0), "25:00:00.00"},
             Case{tv(0, 0), "00:00:00.00"},
             Case{tv(59, 999999), "00:00:59.99"},
             Case{tv(3599999999LL, 0), "999999:59:59.00"},  // the longest of 15 characters
             Case{tv(-5, 0), "00:00:00.00"},
         }) {
        std::unique_ptr<char, decltype(&free)> text(timeval_to_string(&c.d), free);
        EXPECT_STREQ(text.get(), c.text);
    }
}

TEST(Names, MonthsAndWeekdaysCountFromOne) {
    struct Case {
        const char* got;
        const char* want;
    };
    for (const Case& c : {
             Case{month_name(1), "January"}, Case{month_name(12), "December"}, Case{month_name(0), "Invalid"},
             Case{month_name(13), "Invalid"}, Case{month_name(-1), "Invalid"}, Case{weekday_name(1), "Sunday"},
             Case{weekday_name(7), "Saturday"}, Case{weekday_name(0), "Invalid"}, Case{weekday_name(8), "Invalid"},
         }) {
        EXPECT_STREQ(c.got, c.want);
    }
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// The per-second local time text

// The text follows the second and the zone, whichever changes, on both sides
// of a daylight-saving change.
TEST(LocalSecondText, FollowsTheSecondAndTheZone) {
    // 2024-03-31 00:59:59 UTC and the second after: Central Europe goes to
    // summer time; 2024-03-10 06:59:59 UTC and after: so does the US east.
    const std::vector<time_t> seconds = {1711846799, 1711846800, 1711846800, 1710053999, 1710054000, 0, 1711846799};
    LocalSecondText text("%Y %m %d %H:%M:%S %Z");
    for (int round = 0; round < 2; round++) {
        for (const std::string& zone : test_time_zones()) {
            ScopedTimeZone tz(zone);
            for (time_t second : seconds) {
                EXPECT_EQ(std::string(text.of(second)), local_stamp(second, "%Y %m %d %H:%M:%S %Z"))
                    << zone << " at " << second;
            }
        }
    }
}

// The time windows' "now" follows a zone change within the same second.
TEST(LocalSecond, NowIsTheLocalTimeOfEachZone) {
    for (int round = 0; round < 2; round++) {
        for (const std::string& zone : test_time_zones()) {
            ScopedTimeZone tz(zone);
            time_t before = time(NULL);
            struct tm now = local_time_now();
            time_t after = time(NULL);
            bool matches = false;
            for (time_t t = before; t <= after; t++) {
                struct tm expected;
                localtime_r(&t, &expected);
                matches = matches || (now.tm_year == expected.tm_year && now.tm_yday == expected.tm_yday &&
                                      now.tm_hour == expected.tm_hour && now.tm_min == expected.tm_min &&
                                      now.tm_sec == expected.tm_sec && now.tm_wday == expected.tm_wday &&
                                      now.tm_isdst == expected.tm_isdst && now.tm_gmtoff == expected.tm_gmtoff);
            }
            EXPECT_TRUE(matches) << zone;
        }
    }
}

}  // namespace
