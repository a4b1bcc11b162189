// HTTP dates: true ones in UTC, and the export's local time labelled GMT,
// read back as local time whatever the season.

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "core/timeutil.h"
#include "test_support.h"

namespace {

// 2026-01-15 12:00:00 UTC and 2026-07-15 12:00:00 UTC.
constexpr time_t WINTER = 1768478400;
constexpr time_t SUMMER = 1784116800;

TEST(HttpDate, TheUtcFormIsAnHttpDateWhateverTheZone) {
    for (const std::string& zone : test_time_zones()) {
        SCOPED_TRACE(zone);
        ScopedTimeZone scope(zone);
        EXPECT_EQ("Thu, 15 Jan 2026 12:00:00 GMT", http_date_utc(WINTER));
        EXPECT_EQ("Wed, 15 Jul 2026 12:00:00 GMT", http_date_utc(SUMMER));
    }
}

TEST(HttpDate, TheLocalFormIsTheLocalTimeAndReadsBackInEverySeason) {
    ScopedTimeZone scope("EST5EDT,M3.2.0,M11.1.0");
    EXPECT_EQ("Thu, 15 Jan 2026 07:00:00 GMT", http_date_local(WINTER));
    EXPECT_EQ("Wed, 15 Jul 2026 08:00:00 GMT", http_date_local(SUMMER));
    for (const std::string& zone : test_time_zones()) {
        SCOPED_TRACE(zone);
        ScopedTimeZone local(zone);
        for (time_t moment : {WINTER, SUMMER, time(NULL)}) {
            time_t read = 0;
            ASSERT_TRUE(http_date_local_read(http_date_local(moment).c_str(), &read));
            EXPECT_EQ(moment, read);
        }
    }
}

TEST(HttpDate, TextNotWhollyOfTheFormIsRefused) {
    time_t read = 7;
    for (const char* text : {"", "yesterday", "Thu, 15 Jan 2026 07:00:00", "Thu, 15 Jan 2026 07:00:00 GMT trailing",
                             "15 Jan 2026 07:00:00 GMT"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(http_date_local_read(text, &read));
    }
    EXPECT_FALSE(http_date_local_read(NULL, &read));
    EXPECT_EQ(7, read);
    EXPECT_TRUE(http_date_local_read("Thu, 15 Jan 2026 07:00:00 GMT  ", &read));
}

}  // namespace
