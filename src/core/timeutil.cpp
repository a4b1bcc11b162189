#include "core/timeutil.h"

#include <cstdio>

#include "core/global.h"
#include "core/mem.h"

namespace {

struct Component {
    tm_partial_field tm_partial::*bound;
    int tm::*field;
};

// From the most to the least significant.
constexpr Component COMPONENTS[] = {
    {&tm_partial::year, &tm::tm_year}, {&tm_partial::month, &tm::tm_mon}, {&tm_partial::mday, &tm::tm_mday},
    {&tm_partial::wday, &tm::tm_wday}, {&tm_partial::hour, &tm::tm_hour}, {&tm_partial::minute, &tm::tm_min},
};

// Compares t with the point made of the present components of p: the first
// present component that differs decides. Negative, zero or positive.
int compare_with_point(const tm& t, const tm_partial& p) {
    for (const Component& c : COMPONENTS) {
        const tm_partial_field& bound = p.*c.bound;
        if (!bound.present) continue;
        int value = t.*c.field;
        if (value != bound.value) return value < bound.value ? -1 : 1;
    }
    return 0;
}

constexpr int64_t MICROSECONDS = 1000000;

const char HTTP_DATE_FORM[] = "%a, %d %b %Y %T GMT";

std::string http_date_of(const struct tm* broken_down) {
    char date[64];
    if (broken_down == NULL || strftime(date, sizeof(date), HTTP_DATE_FORM, broken_down) == 0) return "";
    return date;
}

}  // namespace

int in_absolutetimerange(const tm& t, const tm_partial& from, const tm_partial& to) {
    return compare_with_point(t, from) >= 0 && compare_with_point(t, to) <= 0;
}

int in_alltimerange(const tm& t, const tm_partial& from, const tm_partial& to) {
    for (const Component& c : COMPONENTS) {
        int value = t.*c.field;
        const tm_partial_field& lower = from.*c.bound;
        const tm_partial_field& upper = to.*c.bound;
        if (lower.present && lower.value > value) return 0;
        if (upper.present && upper.value < value) return 0;
    }
    return 1;
}

time_t utc_time(time_t* out) {
    time_t now = time(NULL) + gmtoffset;
    if (out != NULL) *out = now;
    return now;
}

// mktime minus a GMT offset fixed at start-up is off by an hour for every
// date on the other side of a daylight-saving change, and for any tm_isdst
// but -1; the broken-down GMT time is converted exactly instead.
time_t local_mktime(tm* t) { return timegm(t); }

std::string http_date_utc(time_t t) {
    struct tm broken_down;
    return http_date_of(gmtime_r(&t, &broken_down));
}

std::string http_date_local(time_t t) {
    struct tm broken_down;
    return http_date_of(localtime_r(&t, &broken_down));
}

bool http_date_local_read(const char* text, time_t* out) {
    struct tm broken_down = {};
    const char* end = text != NULL ? strptime(text, HTTP_DATE_FORM, &broken_down) : NULL;
    if (end == NULL) return false;
    while (*end == ' ' || *end == '\t') end++;
    if (*end != '\0') return false;
    broken_down.tm_isdst = -1;
    time_t moment = mktime(&broken_down);
    if (moment == static_cast<time_t>(-1)) return false;
    *out = moment;
    return true;
}

bool LocalSecond::Zone::operator==(const Zone& other) const {
    return offset == other.offset && has_dst == other.has_dst && names[0] == other.names[0] &&
           names[1] == other.names[1];
}

// tzset() sets these whenever it reads a zone, so a new TZ always shows here.
// A conversion may rewrite them too, which costs no more than a fresh one.
LocalSecond::Zone LocalSecond::current_zone() { return Zone{timezone, daylight, {tzname[0], tzname[1]}}; }

bool LocalSecond::update(time_t second) {
    Zone zone = current_zone();
    if (made_ && second == second_ && zone == zone_) return false;
    struct tm local = {};
    localtime_r(&second, &local);
    local_ = local;
    second_ = second;
    zone_ = zone;
    made_ = true;
    return true;
}

std::string_view LocalSecondText::of(time_t second) {
    if (clock_.update(second)) length_ = strftime(text_, sizeof(text_), format_, &clock_.time());
    return std::string_view(text_, length_);
}

struct tm local_time_now() {
    thread_local LocalSecond now;
    now.update(time(NULL));
    return now.time();
}

int64_t timeval_diff_ms(const timeval* a, const timeval* b) {
    // 128 bits: the difference of two 64-bit second counts, in microseconds.
    __int128 micros = (static_cast<__int128>(b->tv_sec) - a->tv_sec) * MICROSECONDS + (b->tv_usec - a->tv_usec);
    __int128 millis = micros / 1000;
    if (millis > INT64_MAX) return INT64_MAX;
    if (millis < INT64_MIN) return INT64_MIN;
    return static_cast<int64_t>(millis);
}

int timeval_cmp(const timeval* a, const timeval* b) {
    if (a->tv_sec != b->tv_sec) return a->tv_sec < b->tv_sec ? -1 : 1;
    if (a->tv_usec != b->tv_usec) return a->tv_usec < b->tv_usec ? -1 : 1;
    return 0;
}

char* timeval_to_string(const timeval* d) {
    __int128 micros = static_cast<__int128>(d->tv_sec) * MICROSECONDS + d->tv_usec;
    if (micros < 0) micros = 0;
    long long seconds = static_cast<long long>(micros / MICROSECONDS);
    int hundredths = static_cast<int>(micros % MICROSECONDS / 10000);
    char text[64];
    snprintf(text, sizeof(text), "%.2lld:%.2d:%.2d.%.2d", seconds / 3600, static_cast<int>(seconds / 60 % 60),
             static_cast<int>(seconds % 60), hundredths);
    return xstrdup(text);
}

const char* month_name(int m) {
    static const char* const NAMES[] = {"January", "February", "March",     "April",   "May",      "June",
                                        "July",    "August",   "September", "October", "November", "December"};
    return m >= 1 && m <= 12 ? NAMES[m - 1] : "Invalid";
}

const char* weekday_name(int d) {
    static const char* const NAMES[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
    return d >= 1 && d <= 7 ? NAMES[d - 1] : "Invalid";
}
