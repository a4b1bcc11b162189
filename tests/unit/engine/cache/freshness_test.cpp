// Which heads the cache keeps and how long a kept answer stays fresh, each
// table run under several time zones: the cache's time base follows the
// zone, its answers must not.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <cstdint>
#include <string>

#include "cache_test_support.h"
#include "core/timeutil.h"
#include "engine/cache/cache.h"
#include "engine/cache/freshness.h"

namespace {

// "Mon, 01 Jan 2018 10:00:00 GMT" and an hour later, as the epoch counts.
constexpr time_t LAST_MODIFIED_EPOCH = 1514800800;
const char LAST_MODIFIED[] = "Mon, 01 Jan 2018 10:00:00 GMT";
const char AN_HOUR_LATER[] = "Mon, 01 Jan 2018 11:00:00 GMT";
// Objects are stored this long after their Last-Modified.
constexpr time_t STORED_AFTER = 1000;
constexpr int64_t NONE = INT64_MIN;

time_t in_time_base(time_t epoch) { return epoch + gmtoffset; }

TEST(HttpDate, ReadsGmtIntoTheTimeBaseOfEveryZone) {
    for (const char* zone : TEST_TIME_ZONES) {
        TimeZoneScope scope(zone);
        time_t parsed = 0;
        ASSERT_TRUE(http_date_parse(LAST_MODIFIED, &parsed)) << zone;
        EXPECT_EQ(in_time_base(LAST_MODIFIED_EPOCH), parsed) << zone;
        // A July date is on the other side of a daylight-saving change.
        ASSERT_TRUE(http_date_parse("Sun, 01 Jul 2018 10:00:00 GMT", &parsed)) << zone;
        EXPECT_EQ(in_time_base(1530439200), parsed) << zone;
    }
    time_t ignored;
    for (const char* bad : {"", "yesterday", "Mon, 01 Jan 2018 10:00:00", "Mon, 01 Jan 2018 10:00:00 GMT trailing"})
        EXPECT_FALSE(http_date_parse(bad, &ignored)) << bad;
    EXPECT_FALSE(http_date_parse(NULL, &ignored));
}

struct FreshnessRow {
    const char* lines;
    RefreshAges ages;
    int64_t now_after_store;
    int64_t expires_after_store;      // NONE: no expiry; INT64_MAX: long past
    int64_t fresh_until_after_store;  // NONE: none
    bool last_modified_read;
    bool expired;
    bool violation;
};

const RefreshAges USUAL = {0, 86400, 3600, 10};

const FreshnessRow FRESHNESS_ROWS[] = {
    // A private answer's max-age still counts (it is simply not stored).
    {"Cache-Control: private, max-age=60\r\n", USUAL, 30, 60, NONE, false, false, false},
    {"Cache-Control: private, max-age=60\r\n", USUAL, 61, 60, NONE, false, true, false},
    // Stored 1000 s after its Last-Modified with a factor of 10%: 100 s.
    {"Last-Modified: Mon, 01 Jan 2018 10:00:00 GMT\r\n", USUAL, 50, NONE, 100, true, false, false},
    {"Last-Modified: Mon, 01 Jan 2018 10:00:00 GMT\r\n", USUAL, 101, NONE, 100, true, true, false},
    // Nothing to go by: stale at once.
    {"", USUAL, 0, NONE, NONE, false, true, false},
    // No refresh rule: stale one second after it was stored.
    {"Cache-Control: max-age=3600\r\n", RefreshAges(), 1, 3600, NONE, false, true, false},
    {"Cache-Control: max-age=3600\r\n", RefreshAges(), 0, 3600, NONE, false, false, false},
    // An Expires an hour after Last-Modified: 2600 s after storage.
    {"Expires: Mon, 01 Jan 2018 11:00:00 GMT\r\n", USUAL, 2599, 2600, NONE, false, false, false},
    {"Expires: Mon, 01 Jan 2018 11:00:00 GMT\r\n", USUAL, 2601, 2600, NONE, false, true, false},
    // An Expires that cannot be read has expired; a Last-Modified that
    // cannot be read is absent.
    {"Expires: 0\r\n", USUAL, 0, INT64_MAX, NONE, false, true, false},
    {"Last-Modified: last week\r\nCache-Control: max-age=100\r\n", USUAL, 50, 100, NONE, false, false, false},
    // The server forbids caching, or asks for revalidation.
    {"Cache-Control: no-cache, max-age=100\r\n", USUAL, 0, 100, NONE, false, true, true},
    {"Cache-Control: no-store\r\n", USUAL, 0, NONE, NONE, false, true, true},
    {"Cache-Control: max-age=100 , must-revalidate\r\n", USUAL, 0, 100, NONE, false, true, false},
    // The minimum age keeps a recently modified object stale.
    {"Last-Modified: Mon, 01 Jan 2018 10:00:00 GMT\r\n", {2000, 86400, 3600, 10}, 50, NONE, 100, true, true, false},
    // Without an expiry the validation age counts.
    {"Last-Modified: Mon, 01 Jan 2018 10:00:00 GMT\r\n", {0, 86400, 60, 100}, 61, NONE, 1000, true, true, false},
    {"Last-Modified: Mon, 01 Jan 2018 10:00:00 GMT\r\n", {0, 86400, 60, 100}, 59, NONE, 1000, true, false, false},
    // The maximum age wins over any header.
    {"Cache-Control: max-age=100000\r\n", {0, 600, 3600, 10}, 601, 100000, NONE, false, true, false},
    // The answer's age when it arrived counts against its lifetime.
    {"Cache-Control: max-age=3600\r\nAge: 7200\r\n", USUAL, 0, -3600, NONE, false, true, false},
    {"Cache-Control: max-age=3600\r\nAge: 100\r\n", USUAL, 3499, 3500, NONE, false, false, false},
    {"Cache-Control: max-age=3600\r\nAge: 100\r\n", USUAL, 3500, 3500, NONE, false, true, false},
    // A list or a repeated line: the first value; one that is no number
    // is ignored; one past 2^31 is 2^31.
    {"Cache-Control: max-age=3600\r\nAge: 100, 3000\r\n", USUAL, 0, 3500, NONE, false, false, false},
    {"Cache-Control: max-age=3600\r\nAge: 100\r\nAge: 3000\r\n", USUAL, 0, 3500, NONE, false, false, false},
    {"Cache-Control: max-age=3600\r\nAge: -5\r\n", USUAL, 0, 3600, NONE, false, false, false},
    {"Cache-Control: max-age=3600\r\nAge: 1e3\r\n", USUAL, 0, 3600, NONE, false, false, false},
    {"Cache-Control: max-age=3600\r\nAge: 99999999999999999999\r\n", USUAL, 0, INT64_MAX, NONE, false, true, false},
    // The heuristic lifetime too.
    {"Last-Modified: Mon, 01 Jan 2018 10:00:00 GMT\r\nAge: 60\r\n", USUAL, 39, NONE, 40, true, false, false},
    {"Last-Modified: Mon, 01 Jan 2018 10:00:00 GMT\r\nAge: 60\r\n", USUAL, 40, NONE, 40, true, true, false},
    // s-maxage outranks max-age and Expires for a shared cache, wherever it stands.
    {"Cache-Control: max-age=3600, s-maxage=1\r\n", USUAL, 0, 1, NONE, false, false, false},
    {"Cache-Control: max-age=3600, s-maxage=1\r\n", USUAL, 1, 1, NONE, false, true, false},
    {"Cache-Control: s-maxage=1, max-age=3600\r\n", USUAL, 1, 1, NONE, false, true, false},
    {"Cache-Control: s-maxage=3600\r\n", USUAL, 3599, 3600, NONE, false, false, false},
    {"Cache-Control: s-maxage=60\r\nExpires: Mon, 01 Jan 2018 11:00:00 GMT\r\n", USUAL, 60, 60, NONE, false, true,
     false},
    // Expires counts from the answer's Date: stored 1000 s after a Date an
    // hour before its Expires, it is fresh for the hour.
    {"Date: Mon, 01 Jan 2018 10:00:00 GMT\r\nExpires: Mon, 01 Jan 2018 11:00:00 GMT\r\n", USUAL, 3599, 3600, NONE,
     false, false, false},
    {"Date: Mon, 01 Jan 2018 10:00:00 GMT\r\nExpires: Mon, 01 Jan 2018 11:00:00 GMT\r\n", USUAL, 3600, 3600, NONE,
     false, true, false},
    // Expires equal to Date is stale at once.
    {"Date: Mon, 01 Jan 2018 10:00:00 GMT\r\nExpires: Mon, 01 Jan 2018 10:00:00 GMT\r\n", USUAL, 0, 0, NONE, false,
     true, false},
    // An Expires that is not one valid date is already stale.
    {"Expires: Mon, 01 Jan 2018 1:00:00 GMT\r\n", USUAL, 0, INT64_MAX, NONE, false, true, false},
    {"Expires: Mon, 01 Jan 2018 11:00:00 GMT\r\nExpires: Mon, 01 Jan 2018 11:00:00 GMT\r\n", USUAL, 0, INT64_MAX,
     NONE, false, true, false},
    // ... unless a max-age gives the lifetime.
    {"Expires: yesterday\r\nCache-Control: max-age=100\r\n", USUAL, 50, 100, NONE, false, false, false},
};

struct StaleServingRow {
    const char* cache_control;
    bool revalidate_when_stale;
};

// Directives that forbid serving the answer stale, even when no server can
// be reached; must-revalidate and no-cache are never fresh either.
const StaleServingRow STALE_SERVING_ROWS[] = {
    {"max-age=60", false},
    {"max-age=60, public", false},
    {"max-age=60, must-revalidate", true},
    {"max-age=60, proxy-revalidate", true},
    {"s-maxage=60", true},
    {"no-cache", true},
    {"no-cache=\"Set-Cookie\", max-age=60", true},
};

TEST(Freshness, OfAStoredHead) {
    for (const char* zone : TEST_TIME_ZONES) {
        TimeZoneScope scope(zone);
        time_t mtime = in_time_base(LAST_MODIFIED_EPOCH + STORED_AFTER);
        for (const FreshnessRow& row : FRESHNESS_ROWS) {
            Head head = response_head(row.lines);
            ASSERT_NE(nullptr, head.get()) << row.lines;
            Freshness f = freshness_compute(head.get(), mtime, row.ages, mtime + row.now_after_store);
            std::string where = std::string(zone) + ": " + row.lines + " at +" + std::to_string(row.now_after_store);
            if (row.expires_after_store == NONE) EXPECT_EQ(0, f.expires) << where;
            else if (row.expires_after_store == INT64_MAX) EXPECT_LT(f.expires, mtime) << where;
            else EXPECT_EQ(mtime + row.expires_after_store, f.expires) << where;
            if (row.fresh_until_after_store == NONE) EXPECT_EQ(0, f.fresh_until) << where;
            else EXPECT_EQ(mtime + row.fresh_until_after_store, f.fresh_until) << where;
            EXPECT_EQ(row.last_modified_read ? in_time_base(LAST_MODIFIED_EPOCH) : 0, f.last_modified) << where;
            EXPECT_EQ(row.expired, f.expired) << where;
            EXPECT_EQ(row.violation, f.violation) << where;
        }
    }
}

struct RequestRow {
    const char* cache_control;
    bool expired;
    int64_t mtime_after_now;
    int64_t expires_after_now;      // NONE: no expiry
    int64_t fresh_until_after_now;  // NONE: none
    bool stale;
};

const RequestRow REQUEST_ROWS[] = {
    {NULL, false, -10, 100, NONE, false},
    {NULL, true, -10, -5, NONE, true},
    {"no-cache", false, -10, 100, NONE, true},
    {"no-store", false, -10, 100, NONE, true},
    {"max-age=10", false, -20, 100, NONE, true},
    {"max-age=10", false, -5, 100, NONE, false},
    {"min-fresh=100", false, -5, 50, NONE, true},
    {"min-fresh=100", false, -5, 200, NONE, false},
    {"min-fresh=100", false, -5, NONE, 50, true},
    // An object that expired 50 s ago is taken by a request allowing 100.
    {"max-stale=100", true, -500, -50, NONE, false},
    {"max-stale=10", true, -500, -50, NONE, true},
    {"max-stale=100", true, -500, NONE, -50, false},
    // Directives apply in order.
    {"no-cache, max-stale=100", false, -500, -50, NONE, false},
    {" max-stale=100 ,no-cache", false, -500, -50, NONE, true},
    {"max-age=", false, -500, 100, NONE, false},
};

// The request's max-age measures the object's age, its Age when stored
// included; max-stale never takes what must not be served stale.
struct AgedRequestRow {
    const char* cache_control;
    int64_t stored_age;
    bool revalidate_when_stale;
    bool stale;
};

const AgedRequestRow AGED_REQUEST_ROWS[] = {
    {"max-age=100", 0, false, false},
    {"max-age=100", 95, false, true},
    {"max-stale=100", 0, false, false},
    {"max-stale=100", 0, true, true},
};

TEST(Freshness, TheRequestsOwnCacheControlCountsTheStoredAge) {
    time_t now = 1700000000;
    for (const AgedRequestRow& row : AGED_REQUEST_ROWS) {
        Freshness f;
        f.age = row.stored_age;
        f.revalidate_when_stale = row.revalidate_when_stale;
        // Stored 10 s ago; expired 50 s ago for the max-stale rows.
        bool expired = strncmp(row.cache_control, "max-stale", 9) == 0;
        f.expires = expired ? now - 50 : now + 1000;
        EXPECT_EQ(row.stale, request_wants_revalidation(row.cache_control, expired, now - 10, f, now))
            << row.cache_control << " age " << row.stored_age;
    }
}

TEST(Freshness, WhatMayBeServedStale) {
    for (const StaleServingRow& row : STALE_SERVING_ROWS) {
        Head head = response_head(std::string("Cache-Control: ") + row.cache_control + "\r\n");
        ASSERT_NE(nullptr, head.get()) << row.cache_control;
        Freshness f = freshness_compute(head.get(), 1700000000, USUAL, 1700000000);
        EXPECT_EQ(row.revalidate_when_stale, f.revalidate_when_stale) << row.cache_control;
    }
}

TEST(Freshness, TheRequestsOwnCacheControl) {
    time_t now = 1700000000;
    for (const RequestRow& row : REQUEST_ROWS) {
        Freshness f;
        f.expires = row.expires_after_now == NONE ? 0 : now + row.expires_after_now;
        f.fresh_until = row.fresh_until_after_now == NONE ? 0 : now + row.fresh_until_after_now;
        EXPECT_EQ(row.stale, request_wants_revalidation(row.cache_control, row.expired, now + row.mtime_after_now, f,
                                                        now))
            << (row.cache_control != NULL ? row.cache_control : "(none)");
    }
}

struct CacheableRow {
    const char* first_line;
    const char* lines;
    int cacheable;
};

const CacheableRow REQUEST_KINDS[] = {
    {"GET http://example.org/a HTTP/1.1", "", 1},
    {"get http://example.org/a HTTP/1.1", "", 1},
    {"HEAD http://example.org/a HTTP/1.1", "", 0},
    {"POST http://example.org/a HTTP/1.1", "", 0},
    {"GET /a HTTP/1.1", "Host: example.org\r\n", 0},
    {"GET http://example.org/a HTTP/1.1", "Range: bytes=0-10\r\n", 0},
    {"GET http://bob:secret@example.org/a HTTP/1.1", "", 0},
    {"GET http://ANONYMOUS:me@example.org/a HTTP/1.1", "", 1},
    // Kept only when the answer says public (storable), but looked up.
    {"GET http://example.org/a HTTP/1.1", "Authorization: Basic Ym9iOnNlY3JldA==\r\n", 1},
};

TEST(Cacheable, RequestsAndResponses) {
    for (const CacheableRow& row : REQUEST_KINDS) {
        Head head = request_head(row.first_line, row.lines);
        ASSERT_NE(nullptr, head.get()) << row.first_line;
        EXPECT_EQ(row.cacheable, cacheable2(head.get())) << row.first_line << " " << row.lines;
    }
    for (int code : {200, 203, 206, 304, 404, 500}) {
        Head head(http_header_parse_response(("HTTP/1.1 " + std::to_string(code) + " X\r\n\r\n").c_str()),
                  http_header_free);
        EXPECT_EQ(code == 200 ? 1 : 0, cacheable2(head.get())) << code;
    }
    EXPECT_EQ(0, cacheable2(NULL));
}

TEST(Cacheable, NothingNewWhileTheAdmissionGateIsClosed) {
    Head response = response_head("");
    time_t saved = next_cache;
    next_cache = utc_time(NULL) - CACHE_ADMISSION_DELAY + 5;
    EXPECT_EQ(0, cacheable(response.get()));
    next_cache = utc_time(NULL) - CACHE_ADMISSION_DELAY - 1;
    EXPECT_EQ(1, cacheable(response.get()));
    next_cache = saved;
}

struct StorableRow {
    const char* request_lines;
    const char* response_lines;
    bool storable;
};

const StorableRow STORABLE_ROWS[] = {
    {"", "Cache-Control: max-age=60\r\n", true},
    {"", "Cache-Control: private\r\n", false},
    {"", "Cache-Control: max-age=60, Private\r\n", false},
    // A private answer whose private lines are named is still private here.
    {"", "Cache-Control: private=\"Set-Cookie\", max-age=60\r\n", false},
    // Two lines are one list, whichever comes first.
    {"", "Cache-Control: no-store\r\nCache-Control: max-age=3600\r\n", false},
    {"", "Cache-Control: max-age=3600\r\nCache-Control: no-store\r\n", false},
    {"", "Cache-Control: max-age=3600\r\nCache-Control: private\r\n", false},
    {"", "Cache-Control: no-store\r\n", false},
    // Kept, but served only to offline looks-ups (a violation).
    {"", "Cache-Control: no-cache\r\n", true},
    {"", "Set-Cookie: session=1\r\n", false},
    {"", "Vary: Accept-Encoding\r\n", true},
    {"", "Vary: accept-encoding, Cookie\r\n", false},
    {"", "Vary: *\r\n", false},
    {"Authorization: Basic Ym9iOnNlY3JldA==\r\n", "Cache-Control: max-age=60\r\n", false},
    {"Authorization: Basic Ym9iOnNlY3JldA==\r\n", "Cache-Control: public, max-age=60\r\n", true},
};

TEST(Cacheable, OnlyWhatMayBeSharedIsStored) {
    for (const StorableRow& row : STORABLE_ROWS) {
        Head request = request_head("GET http://example.org/a HTTP/1.1", row.request_lines);
        Head response = response_head(row.response_lines);
        ASSERT_NE(nullptr, response.get()) << row.response_lines;
        EXPECT_EQ(row.storable, storable(request.get(), response.get())) << row.request_lines << row.response_lines;
    }
}

}  // namespace

// Dates a server sends and factors a rule holds may be as large as their
// types allow: lifetimes then end at the clock's limits instead of wrapping
// into the past.
TEST(Freshness, ExtremeDatesAndFactorsDoNotWrap) {
    const time_t far_future = INT64_MAX / 2;
    RefreshAges generous;
    generous.max_age = UINT_MAX;
    generous.validate_age = UINT_MAX;
    generous.lm_factor = UINT_MAX;

    FreshnessTerms unchanged_for_ages;
    unchanged_for_ages.last_modified = 1;
    Freshness f = freshness_judge(unchanged_for_ages, far_future, generous, far_future);
    EXPECT_EQ(INT64_MAX, f.fresh_until);
    EXPECT_FALSE(f.expired);

    struct ExpiresCase {
        time_t expires, date;
        bool expired;
    } cases[] = {{INT64_MAX, INT64_MIN, false}, {INT64_MIN, INT64_MAX, true}};
    for (const ExpiresCase& c : cases) {
        FreshnessTerms terms;
        terms.has_expires = true;
        terms.expires = c.expires;
        terms.has_date = true;
        terms.date = c.date;
        f = freshness_judge(terms, far_future, generous, far_future);
        EXPECT_EQ(c.expired ? 1 : INT64_MAX, f.expires);
        EXPECT_EQ(c.expired, f.expired);
    }
}
