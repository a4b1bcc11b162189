#include "engine/http/http_date.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "core/global.h"

namespace {

using std::string_view;

const char* const DAY_NAMES[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const LONG_DAY_NAMES[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
const char* const MONTH_NAMES[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A two-digit year more than this far ahead is read as the century before.
constexpr int TWO_DIGIT_YEAR_AHEAD_MAX = 50;

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads the text piece by piece; every step fails once one has failed.
class DateReader {
public:
    explicit DateReader(string_view text) : rest(text), good(true) {}

    bool ok() const { return good; }
    bool at_end() const { return good && rest.empty(); }

    void literal(string_view expected) {
        if (good && rest.substr(0, expected.size()) == expected) rest.remove_prefix(expected.size());
        else good = false;
    }

    // Exactly `count` digits.
    int digits(size_t count) {
        int value = 0;
        for (size_t i = 0; i < count; i++) {
            if (!good || rest.empty() || !is_digit(rest.front())) {
                good = false;
                return 0;
            }
            value = value * 10 + (rest.front() - '0');
            rest.remove_prefix(1);
        }
        return value;
    }

    // One of the names; its index, -1 after a failure.
    template <size_t N>
    int name(const char* const (&names)[N]) {
        for (size_t i = 0; good && i < N; i++) {
            size_t length = strlen(names[i]);
            if (rest.substr(0, length) == string_view(names[i], length)) {
                rest.remove_prefix(length);
                return static_cast<int>(i);
            }
        }
        good = false;
        return -1;
    }

    // A blank, then one or two digits: the asctime day of month.
    int padded_day() {
        if (good && rest.size() >= 2 && rest[0] == ' ' && is_digit(rest[1])) {
            rest.remove_prefix(1);
            return digits(1);
        }
        return digits(2);
    }

private:
    string_view rest;
    bool good;
};

struct DateParts {
    int year = 0;
    int month = 0;  // 0 to 11
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
};

void read_time_of_day(DateReader& in, DateParts* parts) {
    parts->hour = in.digits(2);
    in.literal(":");
    parts->minute = in.digits(2);
    in.literal(":");
    parts->second = in.digits(2);
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
bool read_imf_fixdate(string_view text, DateParts* parts) {
    DateReader in(text);
    in.name(DAY_NAMES);
    in.literal(", ");
    parts->day = in.digits(2);
    in.literal(" ");
    parts->month = in.name(MONTH_NAMES);
    in.literal(" ");
    parts->year = in.digits(4);
    in.literal(" ");
    read_time_of_day(in, parts);
    in.literal(" GMT");
    return in.at_end();
}

int current_year() {
    time_t now = time(NULL);
    struct tm broken_down;
    if (gmtime_r(&now, &broken_down) == NULL) return 1970;
    return broken_down.tm_year + 1900;
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
bool read_rfc850_date(string_view text, DateParts* parts) {
    DateReader in(text);
    in.name(LONG_DAY_NAMES);
    in.literal(", ");
    parts->day = in.digits(2);
    in.literal("-");
    parts->month = in.name(MONTH_NAMES);
    in.literal("-");
    int two_digits = in.digits(2);
    in.literal(" ");
    read_time_of_day(in, parts);
    in.literal(" GMT");
    if (!in.at_end()) return false;
    int now = current_year();
    int year = now - now % 100 + two_digits;
    if (year > now + TWO_DIGIT_YEAR_AHEAD_MAX) year -= 100;
    parts->year = year;
    return true;
}

// "Sun Nov  6 08:49:37 1994"
bool read_asctime_date(string_view text, DateParts* parts) {
    DateReader in(text);
    in.name(DAY_NAMES);
    in.literal(" ");
    parts->month = in.name(MONTH_NAMES);
    in.literal(" ");
    parts->day = in.padded_day();
    in.literal(" ");
    read_time_of_day(in, parts);
    in.literal(" ");
    parts->year = in.digits(4);
    return in.at_end();
}

bool is_leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
    static const int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 1 && is_leap_year(year) ? 29 : DAYS[month];
}

// A leap second (60) is a time of day a server may write.
bool is_real_date(const DateParts& parts) {
    return parts.month >= 0 && parts.month < 12 && parts.day >= 1 && parts.day <= days_in_month(parts.year, parts.month) &&
           parts.hour <= 23 && parts.minute <= 59 && parts.second <= 60;
}

string_view trimmed(const char* text) {
    string_view view(text);
    while (!view.empty() && is_blank(view.front())) view.remove_prefix(1);
    while (!view.empty() && is_blank(view.back())) view.remove_suffix(1);
    return view;
}

}  // namespace

bool http_date_parse(const char* text, time_t* out) {
    if (text == NULL) return false;
    string_view date = trimmed(text);
    DateParts parts;
    if (!read_imf_fixdate(date, &parts) && !read_rfc850_date(date, &parts) && !read_asctime_date(date, &parts))
        return false;
    if (!is_real_date(parts)) return false;
    struct tm broken_down;
    memset(&broken_down, 0, sizeof(broken_down));
    broken_down.tm_year = parts.year - 1900;
    broken_down.tm_mon = parts.month;
    broken_down.tm_mday = parts.day;
    broken_down.tm_hour = parts.hour;
    broken_down.tm_min = parts.minute;
    broken_down.tm_sec = parts.second;
    // GMT read exactly, then shifted into the cache's time base.
    time_t moment = timegm(&broken_down);
    if (moment == static_cast<time_t>(-1)) return false;
    *out = moment + gmtoffset;
    return true;
}

std::string http_date_format(time_t moment) {
    time_t epoch = moment - gmtoffset;
    struct tm broken_down;
    if (gmtime_r(&epoch, &broken_down) == NULL) return "";
    char text[40];
    snprintf(text, sizeof(text), "%s, %02d %s %04d %02d:%02d:%02d GMT", DAY_NAMES[broken_down.tm_wday],
             broken_down.tm_mday, MONTH_NAMES[broken_down.tm_mon], broken_down.tm_year + 1900, broken_down.tm_hour,
             broken_down.tm_min, broken_down.tm_sec);
    return text;
}
