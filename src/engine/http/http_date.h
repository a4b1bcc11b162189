#pragma once
// HTTP dates as a cache must read them: the preferred form
// "Sun, 06 Nov 1994 08:49:37 GMT" and the two obsolete ones a recipient
// still accepts, "Sunday, 06-Nov-94 08:49:37 GMT" and
// "Sun Nov  6 08:49:37 1994", each exactly (two-digit fields, names in
// their own case, GMT, a real day of its month). Anything else is not a
// date: a server's sloppy Expires must never make an answer fresh.
//
// Times are in the cache's time base, utc_time(): GMT shifted by the
// process's offset.

#include <ctime>
#include <string>

// The date in the cache's time base; false for a text that is not a date.
// Blanks around the date are allowed.
bool http_date_parse(const char* text, time_t* out);
// A moment of the cache's time base as the preferred form of HTTP date.
std::string http_date_format(time_t moment);
