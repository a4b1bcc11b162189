#include "engine/cache/freshness.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/global.h"
#include "core/log.h"
#include "core/timeutil.h"
#include "engine/cache/cache.h"
#include "engine/cache/cache_head.h"
#include "engine/http/header.h"
#include "engine/net/connection.h"

namespace {

// Seconds a directive may name: a century, so that sums with times stay
// far inside 64 bits whatever a server writes.
constexpr int64_t DIRECTIVE_SECONDS_MAX = INT64_C(100) * 366 * 86400;

// An expiry that cannot be read counts as long past.
constexpr time_t EXPIRED_LONG_AGO = 1;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

// Calls f(directive) for each comma-separated directive of a Cache-Control
// (or Vary) value, without the blanks around it.
template <typename F>
void for_each_directive(const char* value, F f) {
    if (value == NULL) return;
    std::string_view text(value);
    for (;;) {
        size_t comma = text.find(',');
        std::string_view directive = trim_blanks(text.substr(0, comma));
        if (!directive.empty()) f(directive);
        if (comma == std::string_view::npos) return;
        text.remove_prefix(comma + 1);
    }
}

bool directive_is(std::string_view directive, const char* name) {
    size_t length = strlen(name);
    return directive.size() == length && strncasecmp(directive.data(), name, length) == 0;
}

// The directive, alone or with an argument ("private", "private=...").
bool directive_named(std::string_view directive, const char* name) {
    size_t length = strlen(name);
    if (directive.size() < length || strncasecmp(directive.data(), name, length) != 0) return false;
    return directive.size() == length || directive[length] == '=';
}

// The seconds of a "name=N" directive: false when it is another directive
// or N is not a number.
bool directive_seconds(std::string_view directive, const char* prefix, int64_t* seconds) {
    size_t length = strlen(prefix);
    if (directive.size() <= length || strncasecmp(directive.data(), prefix, length) != 0) return false;
    directive.remove_prefix(length);
    if (!isdigit(static_cast<unsigned char>(directive.front()))) return false;
    int64_t total = 0;
    for (char c : directive) {
        if (!isdigit(static_cast<unsigned char>(c))) break;
        total = total * 10 + (c - '0');
        if (total > DIRECTIVE_SECONDS_MAX) total = DIRECTIVE_SECONDS_MAX;
    }
    *seconds = total;
    return true;
}

bool has_line(const HEADER* head, const char* name) {
    for (const HTTP_HEADER& line : head->headers)
        if (strcasecmp(line.name.c_str(), name) == 0) return true;
    return false;
}

// Only a Vary on Accept-Encoding is one this cache can honour: it keeps
// the coded body and decodes it for clients that cannot take it.
bool varies_on_more_than_coding(const HEADER* response) {
    bool more = false;
    for (const HTTP_HEADER& line : response->headers) {
        if (strcasecmp(line.name.c_str(), "Vary") != 0) continue;
        for_each_directive(line.value.c_str(), [&](std::string_view name) {
            if (!directive_is(name, "Accept-Encoding")) more = true;
        });
    }
    return more;
}

bool admission_open() {
    time_t now = utc_time(NULL);
    pthread_rwlock_rdlock(&no_cache);
    bool open = now >= next_cache + CACHE_ADMISSION_DELAY;
    pthread_rwlock_unlock(&no_cache);
    return open;
}

// The Cache-Control of a stored head, applied in order: a later max-age
// replaces an earlier one, and s-maxage outranks max-age wherever it
// stands, as a shared cache must read it.
void cache_control_apply(const char* value, FreshnessTerms* terms) {
    if (value != NULL) putlog(LOG_DEBUG, "cache: file cache-control header: %s", value);
    bool shared_max_age = false;
    for_each_directive(value, [&](std::string_view directive) {
        int64_t seconds;
        if (directive_seconds(directive, "s-maxage=", &seconds)) {
            terms->has_max_age = true;
            terms->max_age = seconds;
            terms->revalidate_when_stale = true;
            shared_max_age = true;
        } else if (directive_seconds(directive, "max-age=", &seconds)) {
            if (!shared_max_age) {
                terms->has_max_age = true;
                terms->max_age = seconds;
            }
        } else if (directive_is(directive, "must-revalidate")) {
            terms->always_revalidate = true;
            terms->revalidate_when_stale = true;
        } else if (directive_is(directive, "proxy-revalidate")) {
            terms->revalidate_when_stale = true;
        } else if (directive_named(directive, "no-cache") || directive_is(directive, "no-store")) {
            terms->always_revalidate = true;
            terms->violation = true;
            terms->revalidate_when_stale = true;
        }
    });
}

// Expires means something only as one valid date.
void expires_apply(const HEADER* stored, FreshnessTerms* terms) {
    if (stored->expires == NULL) return;
    putlog(LOG_DEBUG, "cache: file expires header: %s", stored->expires);
    terms->has_expires = true;
    terms->expires_unreadable = header_line_count(stored, "Expires") > 1 || !http_date_parse(stored->expires, &terms->expires);
}

bool past_freshness(const Freshness& f, time_t mtime, const RefreshAges& ages, time_t now) {
    if (now > mtime + static_cast<time_t>(ages.max_age)) return true;
    // A lifetime is over when the age reaches it.
    if (f.expires != 0 && now >= f.expires) return true;
    if (f.expires == 0 && f.fresh_until != 0 && now >= f.fresh_until) return true;
    if (f.last_modified != 0 && now < f.last_modified + static_cast<time_t>(ages.min_age)) return true;
    return f.expires == 0 && now > mtime + static_cast<time_t>(ages.validate_age);
}

// Dates, ages and factors come from servers and rules: their sums and
// products are taken wide and held within time_t, never before the start of
// the clock, so that 0 still means "none".
time_t clamped_time(__int128 t) {
    if (t < EXPIRED_LONG_AGO) return EXPIRED_LONG_AGO;
    if (t > INT64_MAX) return INT64_MAX;
    return static_cast<time_t>(t);
}

// The moment an object stored at mtime, `age` seconds old then, reaches
// `lifetime`.
time_t lifetime_end(time_t mtime, int64_t age, int64_t lifetime) {
    return clamped_time(static_cast<__int128>(mtime) + lifetime - age);
}

// The lifetime a Last-Modified date gives: the given percent of the time the
// object had gone unchanged when it was stored.
int64_t last_modified_lifetime(time_t mtime, time_t last_modified, unsigned lm_factor) {
    __int128 unchanged = static_cast<__int128>(mtime) - last_modified;
    __int128 lifetime = unchanged * lm_factor / 100;
    return lifetime > INT64_MAX ? INT64_MAX : static_cast<int64_t>(lifetime);
}

}  // namespace

const FieldTable<Refresh>& refresh_fields() {
    static const FieldTable<Refresh> table = fields_join(rule_head_fields<Refresh, &Refresh::head>(), {
        bind<&Refresh::cache>("cache", BOOL),
        bind<&Refresh::min_age>("min_age", UINT),
        bind<&Refresh::max_age>("max_age", UINT),
        bind<&Refresh::validate_age>("validate_age", UINT),
        bind<&Refresh::lm_factor>("lm_factor", UINT),
    });
    return table;
}

Refresh::Refresh(const FieldVector& fields) { fields_read(refresh_fields(), fields, this); }

FreshnessTerms freshness_terms(const HEADER* stored) {
    FreshnessTerms terms;
    terms.age = header_age(stored);
    terms.has_date = http_date_parse(header_line_value(stored, "Date"), &terms.date);
    expires_apply(stored, &terms);
    if (stored->last_modified != NULL) {
        putlog(LOG_DEBUG, "cache: file last-modified header: %s", stored->last_modified);
        if (!http_date_parse(stored->last_modified, &terms.last_modified)) terms.last_modified = 0;
    }
    cache_control_apply(stored->cache_control, &terms);
    return terms;
}

Freshness freshness_judge(const FreshnessTerms& terms, time_t mtime, const RefreshAges& ages, time_t now) {
    Freshness f;
    f.age = terms.age;
    f.last_modified = terms.last_modified;
    f.expired = terms.always_revalidate;
    f.violation = terms.violation;
    f.revalidate_when_stale = terms.revalidate_when_stale;
    if (terms.has_max_age) {
        f.expires = lifetime_end(mtime, terms.age, terms.max_age);
    } else if (terms.has_expires) {
        // Expires counts from the answer's own Date; without one, from when
        // it arrived.
        __int128 date = terms.has_date ? terms.date : static_cast<__int128>(mtime) - terms.age;
        f.expires = terms.expires_unreadable ? EXPIRED_LONG_AGO
                                             : clamped_time(mtime + (terms.expires - date) - terms.age);
    }
    if (f.last_modified != 0 && f.last_modified < mtime) {
        int64_t factor = last_modified_lifetime(mtime, f.last_modified, ages.lm_factor);
        f.fresh_until = lifetime_end(mtime, terms.age, factor);
        putlog(LOG_DEBUG, "cache: lmtime factor: %lld", static_cast<long long>(factor));
    }
    if (f.expires == 0 && f.fresh_until == 0) {
        f.expired = true;
        return f;
    }
    if (past_freshness(f, mtime, ages, now)) f.expired = true;
    return f;
}

Freshness freshness_compute(const HEADER* stored, time_t mtime, const RefreshAges& ages, time_t now) {
    return freshness_judge(freshness_terms(stored), mtime, ages, now);
}

bool request_wants_revalidation(const char* cache_control, bool expired, time_t mtime, const Freshness& f,
                                time_t now) {
    bool stale = expired;
    if (cache_control != NULL) putlog(LOG_DEBUG, "cache: request cache-control header: %s", cache_control);
    // The object's expiry that the request's directives measure against.
    time_t until = f.expires != 0 ? f.expires : f.fresh_until;
    int64_t current_age = f.age + (static_cast<int64_t>(now) - mtime);
    for_each_directive(cache_control, [&](std::string_view directive) {
        int64_t n;
        if (directive_is(directive, "no-cache") || directive_is(directive, "no-store")) {
            stale = true;
        } else if (directive_seconds(directive, "max-age=", &n)) {
            if (n < current_age) stale = true;
        } else if (directive_seconds(directive, "min-fresh=", &n)) {
            if (until != 0 && until < now + n) stale = true;
        } else if (directive_seconds(directive, "max-stale=", &n)) {
            // An answer that must be revalidated once stale is never taken stale.
            if (until != 0 && !f.revalidate_when_stale && n >= static_cast<int64_t>(now) - until) stale = false;
        }
    });
    return stale;
}

bool cache_control_has(const char* value, const char* directive) {
    bool found = false;
    for_each_directive(value, [&](std::string_view each) {
        if (directive_named(each, directive)) found = true;
    });
    return found;
}

int cacheable2(const HEADER* head) {
    if (head == NULL) return 0;
    if (head->type == HEADER_RESPONSE) return head->code == 200 ? 1 : 0;
    if (head->type != HEADER_PROXY_REQUEST || head->method == NULL || strcasecmp(head->method, "GET") != 0) return 0;
    if (head->range != NULL) return 0;
    if (head->username != NULL && strcasecmp(head->username, "anonymous") != 0) return 0;
    return 1;
}

int cacheable(const HEADER* head) { return admission_open() ? cacheable2(head) : 0; }

bool storable(const HEADER* request, const HEADER* response) {
    const char* control = response->cache_control;
    if (cache_control_has(control, "private") || cache_control_has(control, "no-store")) return false;
    if (has_line(response, "Set-Cookie") || varies_on_more_than_coding(response)) return false;
    return request->authorization == NULL || cache_control_has(control, "public");
}

void CacheSection::select_refresh(CONNECTION_T* connection, CACHEMAP* object) {
    static const StringList no_profiles;
    const StringList& profiles = connection != NULL ? connection->profiles : no_profiles;
    for (const Refresh& rule : refreshes) {
        if (!rule.head.enabled) continue;
        // Without a connection (a journal being read) only a rule for every
        // request applies.
        if (connection == NULL ? !rule.head.profiles.empty() : !rule.head.takes_part(profiles)) continue;
        if (rule.cache == 0 && !(object->flags & CACHE_FORCE)) object->flags |= CACHE_INVALID;
        object->ages.min_age = rule.min_age;
        object->ages.max_age = rule.max_age;
        object->ages.validate_age = rule.validate_age;
        object->ages.lm_factor = rule.lm_factor;
        return;
    }
}

void CacheSection::check_header(CACHEMAP* object) {
    object->header->chunked = 0;  // the stored body is plain
    object->flags &= ~(CACHE_EXPIRED | CACHE_VIOLATION);
    // The head's terms were read when it was parsed: only the clock moves.
    Freshness f = freshness_judge(object->terms, object->mtime, object->ages, utc_time(NULL));
    object->expires = f.expires;
    object->fresh_until = f.fresh_until;
    object->last_modified = f.last_modified;
    if (f.expired) object->flags |= CACHE_EXPIRED;
    if (f.violation) object->flags |= CACHE_VIOLATION;
}

bool CacheSection::check(CACHEMAP* object, const HEADER* request) {
    mutex_lock();
    bool stale = false;
    if (!(object->flags & CACHE_PREFETCHED)) {
        Freshness f;
        f.expires = object->expires;
        f.fresh_until = object->fresh_until;
        f.age = object->terms.age;
        f.revalidate_when_stale = object->terms.revalidate_when_stale;
        stale = request_wants_revalidation(request->cache_control, (object->flags & CACHE_EXPIRED) != 0,
                                           object->mtime, f, utc_time(NULL));
    }
    unlock();
    return stale;
}
