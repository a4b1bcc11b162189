#pragma once
// Which requests and responses the cache may keep, and how long a kept
// response stays fresh: the refresh rules of the "cache" section (ages and
// the Last-Modified factor an object is given when it is stored), the
// freshness a stored head earns from its Expires, Last-Modified and
// Cache-Control lines, and the request's own Cache-Control, which may ask
// for a revalidation.
//
// Every time here is in the cache's time base, utc_time(): HTTP dates are
// read as GMT and shifted by the same offset.

#include <cstdint>
#include <ctime>

#include "config/field.h"
#include "config/rules/rule.h"

struct HEADER;

// One refresh rule: [0] enabled, [1] comment, [2] profiles, [3] cache,
// [4] min_age, [5] max_age, [6] validate_age, [7] lm_factor.
class Refresh {
public:
    explicit Refresh(const FieldVector& fields);

    RuleHead head;
    int cache = 0;  // 0: objects under this rule are not kept
    unsigned min_age = 0;
    unsigned max_age = 0;
    unsigned validate_age = 0;
    unsigned lm_factor = 0;
};

// The fields of a refresh rule.
const FieldTable<Refresh>& refresh_fields();

// The ages an object carries from its rule.
struct RefreshAges {
    unsigned min_age = 0;
    unsigned max_age = 0;
    unsigned validate_age = 0;
    unsigned lm_factor = 0;
};

// What a stored head says about the object's freshness.
struct Freshness {
    time_t expires = 0;        // from Expires or max-age; 0 = none
    time_t fresh_until = 0;    // heuristic, from Last-Modified; 0 = none
    time_t last_modified = 0;  // 0 = none (or unreadable)
    bool expired = false;
    bool violation = false;  // the server forbade caching (no-cache, no-store)
};

// An object stored at `mtime` with the head `stored`, judged at `now`.
Freshness freshness_compute(const HEADER* stored, time_t mtime, const RefreshAges& ages, time_t now);

// Whether the request's Cache-Control makes the stored object stale for
// this request: `expired` is the object's own state, the rest its times.
bool request_wants_revalidation(const char* cache_control, bool expired, time_t mtime, const Freshness& freshness,
                                time_t now);

// An HTTP date ("%a, %d %b %Y %T GMT") in the cache's time base; false for
// a text that is not one.
bool http_date_parse(const char* text, time_t* out);

// Whether a head is of a kind the cache keeps, ignoring the admission gate:
// a response with status 200; a GET with an absolute URL, no Range and no
// URL user other than "anonymous". Any other head: 0.
int cacheable2(const HEADER* head);
// The same, and 0 while the admission gate is closed (no new objects).
int cacheable(const HEADER* head);
// Whether a response may be kept for other users: not "private" or
// "no-store", no Set-Cookie, no Vary but on Accept-Encoding, and "public"
// when the request carried Authorization.
bool storable(const HEADER* request, const HEADER* response);
