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
#include "engine/http/http_date.h"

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

// What a stored head says about its freshness, read once when the head is
// parsed: the lifetime it gives (s-maxage over max-age over Expires against
// Date), the age it had when it was stored, its Last-Modified, and the
// directives that bind a shared cache.
struct FreshnessTerms {
    bool has_max_age = false;  // s-maxage or max-age: `max_age` seconds
    int64_t max_age = 0;
    bool has_expires = false;  // an Expires line without max-age
    bool expires_unreadable = false;  // not one valid date: already stale
    time_t expires = 0;
    bool has_date = false;
    time_t date = 0;
    int64_t age = 0;           // its Age when stored
    time_t last_modified = 0;  // 0 = none (or unreadable)
    bool always_revalidate = false;  // must-revalidate, no-cache, no-store: never fresh
    bool violation = false;          // the server forbade caching (no-cache, no-store)
    // Never served stale, not even when the server cannot be reached:
    // must-revalidate, proxy-revalidate, s-maxage, no-cache.
    bool revalidate_when_stale = false;
};

// What the stored head's terms make of the object at one moment.
struct Freshness {
    time_t expires = 0;        // the moment its lifetime runs out; 0 = no explicit lifetime
    time_t fresh_until = 0;    // heuristic, from Last-Modified; 0 = none
    time_t last_modified = 0;  // 0 = none (or unreadable)
    bool expired = false;
    bool violation = false;  // the server forbade caching (no-cache, no-store)
    bool revalidate_when_stale = false;
    int64_t age = 0;  // the age it had when stored (at mtime)
};

// The terms of a stored head.
FreshnessTerms freshness_terms(const HEADER* stored);
// An object stored at `mtime` under those terms, judged at `now`.
Freshness freshness_judge(const FreshnessTerms& terms, time_t mtime, const RefreshAges& ages, time_t now);
// The same for a head read afresh.
Freshness freshness_compute(const HEADER* stored, time_t mtime, const RefreshAges& ages, time_t now);

// Whether the request's Cache-Control makes the stored object stale for
// this request: `expired` is the object's own state, the rest its times.
bool request_wants_revalidation(const char* cache_control, bool expired, time_t mtime, const Freshness& freshness,
                                time_t now);

// Whether a Cache-Control (or Pragma) value holds the directive, with or
// without an argument, ignoring case.
bool cache_control_has(const char* value, const char* directive);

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
