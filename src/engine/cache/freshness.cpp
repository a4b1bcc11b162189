#include "engine/cache/freshness.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/global.h"
#include "core/log.h"
#include "core/timeutil.h"
#include "engine/cache/cache.h"
#include "engine/http/header.h"
#include "engine/net/connection.h"

namespace {

// Seconds a directive may name: a century, so that sums with times stay
// far inside 64 bits whatever a server writes.
constexpr int64_t DIRECTIVE_SECONDS_MAX = INT64_C(100) * 366 * 86400;

// An expiry that cannot be read counts as long past.
constexpr time_t EXPIRED_LONG_AGO = 1;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Calls f(directive) for each comma-separated directive of a Cache-Control
// (or Vary) value, without the blanks around it.
template <typename F>
void for_each_directive(const char* value, F f) {
    if (value == NULL) return;
    std::string text = value;
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        size_t first = start;
        size_t last = comma;
        while (first < last && is_blank(text[first])) first++;
        while (last > first && is_blank(text[last - 1])) last--;
        if (last > first) f(text.substr(first, last - first));
        start = comma + 1;
    }
}

bool directive_is(const std::string& directive, const char* name) { return strcasecmp(directive.c_str(), name) == 0; }

// The seconds of a "name=N" directive: false when it is another directive
// or N is not a number.
bool directive_seconds(const std::string& directive, const char* prefix, int64_t* seconds) {
    size_t length = strlen(prefix);
    if (directive.size() <= length || strncasecmp(directive.c_str(), prefix, length) != 0) return false;
    const char* digits = directive.c_str() + length;
    if (!isdigit(static_cast<unsigned char>(*digits))) return false;
    int64_t total = 0;
    for (; isdigit(static_cast<unsigned char>(*digits)); digits++) {
        total = total * 10 + (*digits - '0');
        if (total > DIRECTIVE_SECONDS_MAX) total = DIRECTIVE_SECONDS_MAX;
    }
    *seconds = total;
    return true;
}

bool has_directive(const char* value, const char* name) {
    bool found = false;
    for_each_directive(value, [&](const std::string& directive) {
        if (directive_is(directive, name)) found = true;
    });
    return found;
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
        for_each_directive(line.value.c_str(), [&](const std::string& name) {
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

// The Cache-Control of a stored head, applied in order.
void cache_control_apply(const char* value, time_t mtime, Freshness* freshness) {
    if (value != NULL) putlog(LOG_DEBUG, "cache: file cache-control header: %s", value);
    for_each_directive(value, [&](const std::string& directive) {
        int64_t seconds;
        if (directive_seconds(directive, "max-age=", &seconds)) {
            freshness->expires = mtime + seconds;
        } else if (directive_is(directive, "must-revalidate")) {
            freshness->expired = true;
        } else if (directive_is(directive, "no-cache") || directive_is(directive, "no-store")) {
            freshness->expired = true;
            freshness->violation = true;
        }
    });
}

bool past_freshness(const Freshness& f, time_t mtime, const RefreshAges& ages, time_t now) {
    if (now > mtime + static_cast<time_t>(ages.max_age)) return true;
    if (f.expires != 0 && now > f.expires) return true;
    if (f.expires == 0 && f.fresh_until != 0 && now > f.fresh_until) return true;
    if (f.last_modified != 0 && now < f.last_modified + static_cast<time_t>(ages.min_age)) return true;
    return f.expires == 0 && now > mtime + static_cast<time_t>(ages.validate_age);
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

bool http_date_parse(const char* text, time_t* out) {
    if (text == NULL) return false;
    struct tm broken_down;
    memset(&broken_down, 0, sizeof(broken_down));
    const char* end = strptime(text, "%a, %d %b %Y %T GMT", &broken_down);
    if (end == NULL) return false;
    while (is_blank(*end)) end++;
    if (*end != '\0') return false;
    // GMT read exactly, then shifted into the cache's time base.
    time_t moment = timegm(&broken_down);
    if (moment == static_cast<time_t>(-1)) return false;
    *out = moment + gmtoffset;
    return true;
}

Freshness freshness_compute(const HEADER* stored, time_t mtime, const RefreshAges& ages, time_t now) {
    Freshness f;
    if (stored->expires != NULL) {
        putlog(LOG_DEBUG, "cache: file expires header: %s", stored->expires);
        if (!http_date_parse(stored->expires, &f.expires)) f.expires = EXPIRED_LONG_AGO;
    }
    if (stored->last_modified != NULL) {
        putlog(LOG_DEBUG, "cache: file last-modified header: %s", stored->last_modified);
        if (!http_date_parse(stored->last_modified, &f.last_modified)) f.last_modified = 0;
    }
    cache_control_apply(stored->cache_control, mtime, &f);
    if (f.last_modified != 0 && f.last_modified < mtime) {
        int64_t factor = (static_cast<int64_t>(mtime) - f.last_modified) * ages.lm_factor / 100;
        f.fresh_until = mtime + factor;
        putlog(LOG_DEBUG, "cache: lmtime factor: %lld", static_cast<long long>(factor));
    }
    if (f.expires == 0 && f.fresh_until == 0) {
        f.expired = true;
        return f;
    }
    if (past_freshness(f, mtime, ages, now)) f.expired = true;
    return f;
}

bool request_wants_revalidation(const char* cache_control, bool expired, time_t mtime, const Freshness& f,
                                time_t now) {
    bool stale = expired;
    if (cache_control != NULL) putlog(LOG_DEBUG, "cache: request cache-control header: %s", cache_control);
    // The object's expiry that the request's directives measure against.
    time_t until = f.expires != 0 ? f.expires : f.fresh_until;
    for_each_directive(cache_control, [&](const std::string& directive) {
        int64_t n;
        if (directive_is(directive, "no-cache") || directive_is(directive, "no-store")) {
            stale = true;
        } else if (directive_seconds(directive, "max-age=", &n)) {
            if (n < static_cast<int64_t>(now) - mtime) stale = true;
        } else if (directive_seconds(directive, "min-fresh=", &n)) {
            if (until != 0 && until < now + n) stale = true;
        } else if (directive_seconds(directive, "max-stale=", &n)) {
            if (until != 0 && n >= static_cast<int64_t>(now) - until) stale = false;
        }
    });
    return stale;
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
    if (has_directive(control, "private") || has_directive(control, "no-store")) return false;
    if (has_line(response, "Set-Cookie") || varies_on_more_than_coding(response)) return false;
    return request->authorization == NULL || has_directive(control, "public");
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
    Freshness f = freshness_compute(object->header, object->mtime, object->ages, utc_time(NULL));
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
        stale = request_wants_revalidation(request->cache_control, (object->flags & CACHE_EXPIRED) != 0,
                                           object->mtime, f, utc_time(NULL));
    }
    unlock();
    return stale;
}
