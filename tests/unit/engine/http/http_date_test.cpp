// HTTP dates read strictly in their three forms, and written in the
// preferred one, under several time zones: the cache's time base follows
// the zone, the dates must not.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "cache_test_support.h"
#include "core/global.h"
#include "engine/http/http_date.h"

namespace {

// Sun, 06 Nov 1994 08:49:37 GMT as the epoch counts.
constexpr time_t NOVEMBER_1994 = 784111777;

struct DateRow {
    const char* text;
    bool valid;
    time_t epoch;  // when valid
};

const DateRow DATE_ROWS[] = {
    // The three forms of one moment.
    {"Sun, 06 Nov 1994 08:49:37 GMT", true, NOVEMBER_1994},
    {"Sunday, 06-Nov-94 08:49:37 GMT", true, NOVEMBER_1994},
    {"Sun Nov  6 08:49:37 1994", true, NOVEMBER_1994},
    {"Wed Nov 16 08:49:37 1994", true, NOVEMBER_1994 + 10 * 86400},
    // Blanks around a date are not part of it.
    {"  Sun, 06 Nov 1994 08:49:37 GMT ", true, NOVEMBER_1994},
    // A leap second and the last day of a leap February.
    {"Thu, 31 Dec 1998 23:59:60 GMT", true, 915148800},
    {"Thu, 29 Feb 2024 00:00:00 GMT", true, 1709164800},
    // What a sloppy server writes is no date.
    {"Sun, 06 Nov 1994 8:49:37 GMT", false, 0},  // a one-digit hour
    {"Sun, 6 Nov 1994 08:49:37 GMT", false, 0},   // a one-digit day
    {"Sun, 06 Nov 94 08:49:37 GMT", false, 0},    // a two-digit year in the preferred form
    {"sun, 06 nov 1994 08:49:37 gmt", false, 0},  // names in the wrong case
    {"Sun, 06 Nov 1994 08:49:37 UTC", false, 0},
    {"Sun, 06 Nov 1994 08:49:37 +0000", false, 0},
    {"Sun, 06 Nov 1994 08:49:37", false, 0},
    {"Sun, 06 Nov 1994 08:49:37 GMT trailing", false, 0},
    {"Sun,06 Nov 1994 08:49:37 GMT", false, 0},
    {"Sunday, 06 Nov 1994 08:49:37 GMT", false, 0},  // a long day name in the preferred form
    {"Sun, 06-Nov-94 08:49:37 GMT", false, 0},       // a short day name in the obsolete form
    {"Sun Nov 6 08:49:37 1994", false, 0},           // asctime pads its day with a blank
    {"Sun, 31 Nov 1994 08:49:37 GMT", false, 0},     // no such day
    {"Tue, 29 Feb 2022 00:00:00 GMT", false, 0},
    {"Sun, 06 Nov 1994 24:00:00 GMT", false, 0},
    {"Sun, 06 Nov 1994 08:60:00 GMT", false, 0},
    {"Sun, 06 Foo 1994 08:49:37 GMT", false, 0},
    {"0", false, 0},
    {"-1", false, 0},
    {"", false, 0},
};

TEST(HttpDate, ThreeFormsReadStrictlyInEveryZone) {
    for (const char* zone : TEST_TIME_ZONES) {
        TimeZoneScope scope(zone);
        for (const DateRow& row : DATE_ROWS) {
            time_t parsed = 0;
            EXPECT_EQ(row.valid, http_date_parse(row.text, &parsed)) << zone << ": " << row.text;
            if (row.valid) {
                EXPECT_EQ(row.epoch + gmtoffset, parsed) << zone << ": " << row.text;
            }
        }
        time_t ignored;
        EXPECT_FALSE(http_date_parse(NULL, &ignored));
    }
}

TEST(HttpDate, TwoDigitYearsAreNeverFarAhead) {
    // A two-digit year more than fifty years ahead is the century before.
    time_t now = time(NULL);
    struct tm today;
    gmtime_r(&now, &today);
    int year = today.tm_year + 1900;
    for (int ahead : {0, 49, 51, 99}) {
        int full = year + ahead;
        int expected = ahead > 50 ? full - 100 : full;
        char text[64];
        snprintf(text, sizeof(text), "Monday, 01-Jan-%02d 00:00:00 GMT", full % 100);
        time_t parsed = 0;
        ASSERT_TRUE(http_date_parse(text, &parsed)) << text;
        time_t epoch = parsed - gmtoffset;
        struct tm read;
        gmtime_r(&epoch, &read);
        EXPECT_EQ(expected, read.tm_year + 1900) << text;
    }
}

TEST(HttpDate, WrittenInThePreferredFormAndReadBack) {
    for (const char* zone : TEST_TIME_ZONES) {
        TimeZoneScope scope(zone);
        EXPECT_EQ("Sun, 06 Nov 1994 08:49:37 GMT", http_date_format(NOVEMBER_1994 + gmtoffset)) << zone;
        time_t parsed = 0;
        time_t moment = 1700000000 + gmtoffset;
        ASSERT_TRUE(http_date_parse(http_date_format(moment).c_str(), &parsed)) << zone;
        EXPECT_EQ(moment, parsed) << zone;
    }
}

}  // namespace
