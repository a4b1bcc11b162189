#pragma once
// Shared pieces of the cache tests: a time zone set for the life of an
// object (the cache's time base follows it), heads parsed from text, and
// "cache" section documents.

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include "app/main.h"
#include "core/global.h"
#include "engine/http/header.h"

// Sets TZ (and the GMT offset the proxy computes from it) while it lives.
class TimeZoneScope {
public:
    explicit TimeZoneScope(const char* zone) : saved_offset(gmtoffset) {
        const char* old = getenv("TZ");
        had_zone = old != NULL;
        if (had_zone) saved_zone = old;
        setenv("TZ", zone, 1);
        tzset();
        gmtoffset = compute_gmtoffset();
    }
    ~TimeZoneScope() {
        if (had_zone) setenv("TZ", saved_zone.c_str(), 1);
        else unsetenv("TZ");
        tzset();
        gmtoffset = saved_offset;
    }
    TimeZoneScope(const TimeZoneScope&) = delete;
    TimeZoneScope& operator=(const TimeZoneScope&) = delete;

private:
    bool had_zone;
    std::string saved_zone;
    int saved_offset;
};

// The zones the time-sensitive tests run under: with daylight saving, east
// and west of GMT, and a half-hour offset; one by its name in the zone
// database.
constexpr const char* TEST_TIME_ZONES[] = {"CET-1CEST,M3.5.0,M10.5.0/3", "EST5EDT,M3.2.0,M11.1.0", "IST-5:30",
                                           "America/New_York"};

typedef std::unique_ptr<HEADER, void (*)(HEADER*)> Head;

inline Head response_head(const std::string& lines) {
    return Head(http_header_parse_response(("HTTP/1.1 200 OK\r\n" + lines + "\r\n").c_str()), http_header_free);
}

inline Head request_head(const std::string& first_line, const std::string& lines = "") {
    return Head(http_header_parse_request((first_line + "\r\n" + lines + "\r\n").c_str()), http_header_free);
}
