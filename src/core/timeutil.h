#pragma once
// Time helpers: the proxy's GMT-shifted clock, the time-window tests of the
// profile, limit and cookie rules, and timeval arithmetic and text.

#include <sys/time.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

// One optional component of a partial calendar time.
struct tm_partial_field {
    int present;
    int value;
};

// A partial calendar time. Each value counts like the broken-down time field
// it is compared with; the components are listed from the most to the least
// significant, the weekday between the day of month and the hour.
struct tm_partial {
    tm_partial_field year;    // tm_year: years since 1900
    tm_partial_field month;   // tm_mon: 0 to 11
    tm_partial_field mday;    // tm_mday: 1 to 31
    tm_partial_field wday;    // tm_wday: 0 (Sunday) to 6
    tm_partial_field hour;    // tm_hour: 0 to 23
    tm_partial_field minute;  // tm_min: 0 to 59
};

// 1 when t lies between the two points, both inclusive, the present
// components read as the digits of one number; else 0.
int in_absolutetimerange(const tm& t, const tm_partial& from, const tm_partial& to);
// 1 when every present component of t lies within its own bounds; else 0.
int in_alltimerange(const tm& t, const tm_partial& from, const tm_partial& to);

// The current time plus gmtoffset: the base in which the local-time
// conversion (mktime) puts a broken-down GMT date. Also stored in *out when
// out is not NULL.
time_t utc_time(time_t* out);
// The moment a broken-down GMT time names, in the clock's own base (the one
// time() gives), whatever the local zone, its daylight saving on that date
// and t->tm_isdst. Normalises *t as mktime does.
time_t local_mktime(tm* t);

// HTTP dates of the form "%a, %d %b %Y %T GMT". The UTC form is a true HTTP
// date. The local form is the time of day where the proxy runs labelled
// "GMT": the configuration export has always been dated so, and the slaves
// of a master read it back as their own local time.
std::string http_date_utc(time_t t);
std::string http_date_local(time_t t);
// Reads the local form back (daylight saving as mktime finds it for that
// date): false when the text is not wholly of that form.
bool http_date_local_read(const char* text, time_t* out);

// The local broken-down time of a second, for code that needs it many times
// a second (the diagnostic log, the access log, the time windows of the
// rules). Each thread keeps its own (`thread_local`): the time is converted
// again only when the second or the time zone (a tzset() with another TZ)
// changes.
class LocalSecond {
public:
    constexpr LocalSecond() = default;

    // Makes time() the local time of `second`; true when it was converted
    // anew.
    bool update(time_t second);
    const struct tm& time() const { return local_; }

private:
    // What a time-zone change alters, read from the C library's globals.
    struct Zone {
        long offset;
        int has_dst;
        const char* names[2];
        bool operator==(const Zone& other) const;
    };
    static Zone current_zone();

    bool made_ = false;
    time_t second_ = 0;
    Zone zone_ = {};
    struct tm local_ = {};
};

// The local time of a second as text in one strftime format, kept per
// thread like LocalSecond and formatted again only when it changes.
class LocalSecondText {
public:
    explicit constexpr LocalSecondText(const char* format) : format_(format) {}

    // The text for `second`; valid until the next call on this object.
    std::string_view of(time_t second);

private:
    const char* const format_;
    LocalSecond clock_;
    size_t length_ = 0;
    char text_[64] = {};
};

// The local time now, through the calling thread's LocalSecond.
struct tm local_time_now();

// The time from a to b in whole milliseconds, truncated toward zero.
int64_t timeval_diff_ms(const timeval* a, const timeval* b);
// Negative, zero or positive as a is earlier than, equal to or later than b.
int timeval_cmp(const timeval* a, const timeval* b);
// "HH:MM:SS.hh" of a duration as a new string; hours are not wrapped at 24
// and a negative duration reads as zero.
char* timeval_to_string(const timeval* d);

// "January" to "December" for 1 to 12, "Sunday" to "Saturday" for 1 to 7;
// "Invalid" otherwise.
const char* month_name(int m);
const char* weekday_name(int d);
