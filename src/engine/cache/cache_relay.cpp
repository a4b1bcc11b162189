#include "engine/cache/cache_relay.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "core/global.h"
#include "core/log.h"
#include "core/stats.h"
#include "core/timeutil.h"
#include "engine/cache/cache.h"
#include "engine/cache/cache_head.h"
#include "engine/cache/freshness.h"
#include "engine/http/header.h"
#include "engine/http/proto_http.h"
#include "engine/http/urlcommand.h"
#include "engine/net/connection.h"
#include "engine/net/network.h"
#include "engine/net/socket.h"
#include "engine/pages/templates.h"
#include "engine/settings/general.h"

namespace {

// Asking also makes an object that nobody else reads invalid: without its
// client the download would be for nobody.
bool cache_has_other_readers(CONNECTION_T* connection) {
    return cache_section != NULL && connection->cachemap != NULL &&
           cache_section->refcount(connection->cachemap) > 1;
}

const char STALE_WARNING[] = "110 stale cache";
// The answer to a client that takes only stored answers when none serves.
constexpr int ONLY_IF_CACHED_STATUS = 504;

typedef std::unique_ptr<HEADER, void (*)(HEADER*)> Head;

Head parsed_head(const std::string& text) {
    return Head(text.empty() ? NULL : http_header_parse_response(text.c_str()), http_header_free);
}

// The stored head of an entry, parsed afresh for this request.
Head stored_head(CACHEMAP* entry) { return parsed_head(cache_section->header_text(entry)); }

// An answer from the cache carries its own age: the server's is dropped.
void age_set(HEADER* response, time_t age) {
    header_field_set(&response->age, std::to_string(static_cast<unsigned long long>(age)).c_str());
    auto& lines = response->headers;
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                               [](const HTTP_HEADER& line) {
                                   return line.passthrough == 1 && strcasecmp(line.name.c_str(), "Age") == 0;
                               }),
                lines.end());
}

// The age it was stored with, and the time it has been stored since.
void cached_answer_age(CONNECTION_T* connection) {
    CacheSnapshot view = cache_section->state(connection->cachemap);
    time_t resident = utc_time(NULL) - view.mtime;
    age_set(connection->response, view.stored_age + (resident > 0 ? resident : 0));
    if (!(connection->flags & CONN_VALIDATED) && (view.flags & CACHE_EXPIRED))
        header_field_set(&connection->response->warning, STALE_WARNING);
}

// When the request went to the server: the road's start of the request,
// which is never later.
time_t request_sent_at(const CONNECTION_T* connection) {
    return connection->logentry.start_time.tv_sec + gmtoffset;
}

// An entry for the fresh answer, when the request and the response may be
// kept for others.
void cache_entry_create(CONNECTION_T* connection, unsigned flags) {
    const HEADER* request = connection->request;
    const HEADER* response = connection->response;
    if (cache_section == NULL || connection->cachemap != NULL || response->raw == NULL ||
        response->version == HTTP_VERSION_0_9)
        return;
    if (!cacheable(request) || !cacheable(response) || !storable(request, response)) return;
    std::string key = cache_key(connection);
    if (key.empty()) return;
    time_t received = utc_time(NULL);
    std::string head = stored_head_text(response, age_on_arrival(response, request_sent_at(connection), received),
                                        received);
    CACHEMAP* entry = cache_section->cache_open(connection, key.c_str(), head.c_str(), static_cast<int>(flags));
    if (entry == NULL) return;
    putlog(LOG_CACHE, "create: %s", key.c_str());
    connection->cachemap = entry;
    connection->flags |= CONN_CACHE_CREATE;
}

// The look-up itself: false when the request was answered here.
bool stored_answer_find(CONNECTION_T* connection) {
    connection->logentry.set_cachecode(TCP_MISS);
    // Stored objects are served at once after a start; only new ones wait
    // for the admission gate.
    if (cache_section == NULL || command_given(connection, "fresh") || !cacheable2(connection->request)) return true;
    std::string key = cache_key(connection);
    if (key.empty()) return true;
    bool offline = (connection->flags & CONN_OFFLINE) != 0;
    CACHEMAP* entry = cache_section->cache_open(connection, key.c_str(), NULL, offline ? CACHE_OFFLINE : 0);
    if (entry == NULL) {
        statincr_cachemiss(connection->userstats);
        return true;
    }
    connection->cachemap = entry;
    unsigned flags = cache_section->flag_get(entry);
    if (flags & CACHE_INVALID) {
        putlog(LOG_ADVICE, "Please re-check rules in the Caching Section");
        template_send_if_defined("error", connection, 404);
        return false;
    }
    if (flags & CACHE_BUFFERWAIT) {
        cache_section->send_status(connection, entry);
        return false;
    }
    putlog(LOG_CACHE, "hit: %s", key.c_str());
    if (!offline && cache_section->check(entry, connection->request)) connection->flags |= CONN_VALIDATING;
    connection->logentry.set_cachecode(TCP_HIT);
    statincr_cachehit(connection->userstats);
    return true;
}

}  // namespace

bool cache_lookup(CONNECTION_T* connection) {
    if (!stored_answer_find(connection)) return false;
    // A client that takes only what is stored gets nothing else.
    if (!answer_from_cache(connection) && cache_control_has(connection->request->cache_control, "only-if-cached")) {
        putlog(LOG_CACHE, "cache: nothing stored to answer %s only from the cache", connection->request->url);
        template_send("nocache", connection, ONLY_IF_CACHED_STATUS);
        return false;
    }
    return true;
}

void cache_revalidation_prepare(CONNECTION_T* connection) {
    Head stored = stored_head(connection->cachemap);
    if (stored == nullptr || !revalidation_conditions(connection->request, stored.get()))
        conditional_header(connection->request, cache_section->state(connection->cachemap).mtime);
}

bool answer_from_cache(const CONNECTION_T* connection) {
    return connection->cachemap != NULL && !(connection->flags & (CONN_CACHE_CREATE | CONN_VALIDATING));
}

void cached_head_framing(CONNECTION_T* connection) {
    CacheSnapshot view = cache_section->state(connection->cachemap);
    HEADER* response = connection->response;
    response->chunked = 0;
    if (!view.complete) return;
    response->flags |= HEADER_HAS_LENGTH;
    response->content_length = view.body_size();
}

namespace {

// The answer that confirmed the stored copy brings the stored head up to
// date: the head the client gets. The entry is renewed with it when the
// head may still be kept, and otherwise no longer kept (this request still
// reads its body).
std::string stored_copy_renew(CONNECTION_T* connection) {
    CACHEMAP* entry = connection->cachemap;
    std::string stored = cache_section->header_text(entry);
    time_t received = utc_time(NULL);
    const HEADER* confirming = connection->response;
    std::string head = stored_head_updated(stored, confirming, age_on_arrival(confirming, request_sent_at(connection),
                                                                              received),
                                           received);
    if (head.empty()) {
        cache_section->validated(entry);
        return stored;
    }
    Head renewed_head = parsed_head(head);
    if (renewed_head == nullptr || !cacheable2(renewed_head.get()) ||
        !storable(connection->request, renewed_head.get())) {
        cache_section->retire(entry);
        return head;
    }
    CACHEMAP* renewed = cache_section->renew(connection, entry, head.c_str());
    if (renewed == NULL) {
        cache_section->validated(entry);
        return head;
    }
    cache_section->cache_close(entry, false);
    connection->cachemap = renewed;
    return head;
}

}  // namespace

bool revalidation_confirmed(CONNECTION_T* connection, std::string* head) {
    HEADER* response = connection->response;
    CACHEMAP* entry = connection->cachemap;
    std::string key = cache_key(connection);
    time_t stored = cache_section->state(entry).last_modified;
    time_t modified = 0;
    bool same_date = response->code == 200 && stored != 0 && http_date_parse(response->last_modified, &modified) &&
                     modified == stored;
    connection->flags &= ~CONN_VALIDATING;
    if (response->code == 304 || same_date) {
        if (same_date) {
            // The stored copy serves: the server's body is never read.
            delete connection->server;
            connection->server = NULL;
            connection->keepalive_server = 0;
        }
        connection->logentry.set_cachecode(TCP_REFRESH_HIT);
        connection->flags |= CONN_VALIDATED;
        *head = stored_copy_renew(connection);
        putlog(LOG_CACHE, "validated: %s", key.c_str());
        statincr_cacherefreshhit(connection->userstats);
        return true;
    }
    statdecr_cachehit(connection->userstats);
    statincr_cachemiss(connection->userstats);
    statincr_cacherefreshmiss(connection->userstats);
    connection->logentry.set_cachecode(TCP_REFRESH_MISS);
    putlog(LOG_CACHE, "failed validation: %s", key.c_str());
    cache_section->invalidate(entry);
    connection->cachemap = NULL;
    return false;
}

bool cache_answer_settle(CONNECTION_T* connection) {
    bool cached = answer_from_cache(connection);
    if (cached) cached_answer_age(connection);
    if ((!cached || (connection->flags & CONN_LIMIT_CACHE)) && !transfer_limit_check(connection)) return false;
    if (cached) {
        xcache_header_update(connection, 0);
        return true;
    }
    bool prefetch = (connection->flags & CONN_PREFETCH) != 0;
    cache_entry_create(connection, CACHE_WRITING | (prefetch ? CACHE_PREFETCHED : 0));
    if (prefetch && connection->cachemap == NULL) return false;
    xcache_header_update(connection, 1);
    return true;
}

bool cached_answer_not_modified(CONNECTION_T* connection) {
    // After a revalidation the conditions are the proxy's own, not the
    // client's.
    if (!answer_from_cache(connection) || (connection->flags & CONN_VALIDATED)) return false;
    HEADER* response = connection->response;
    if (!not_modified_for(connection->request, response)) return false;
    response->code = 304;
    response->flags &= ~HEADER_HAS_LENGTH;
    response->content_length = 0;
    connection->logentry.set_cachecode(TCP_IMS_HIT);
    return true;
}

bool cache_copy_stands_in(const CONNECTION_T* connection) {
    if (connection->cachemap == NULL) return false;
    CacheSnapshot view = cache_section->state(connection->cachemap);
    return !(view.revalidate_when_stale && (view.flags & CACHE_EXPIRED));
}

namespace {

bool method_is_safe(const char* method) {
    static const char* const SAFE[] = {"GET", "HEAD", "OPTIONS", "TRACE"};
    for (const char* safe : SAFE)
        if (method != NULL && strcasecmp(method, safe) == 0) return true;
    return false;
}

// The key of a URL an answer names (Location, Content-Location), when it
// is on the request's own host: absolute, or relative to the request.
std::string same_host_key(const CONNECTION_T* connection, const char* target) {
    const HEADER* request = connection->request;
    if (target == NULL || target[0] == '\0' || request->host == NULL || request->file == NULL) return "";
    std::string absolute = target;
    if (absolute.find("://") == std::string::npos) {
        std::string base = request->file;
        base = base.substr(0, base.find('?'));
        std::string path = absolute[0] == '/' ? absolute : base.substr(0, base.rfind('/') + 1) + absolute;
        absolute = std::string(request->protocol != NULL ? request->protocol : "http") + "://" + request->host + ":" +
                   std::to_string(request->port) + path;
    }
    Head named(http_header_parse_request(("GET " + absolute + " HTTP/1.1\r\n\r\n").c_str()), http_header_free);
    if (named == nullptr || named->host == NULL || strcmp(named->host, request->host) != 0) return "";
    return cache_key_of(named.get(), (connection->flags & CONN_HTTPS) != 0);
}

void invalidate_named(const CONNECTION_T* connection, const char* target) {
    std::string key = same_host_key(connection, target);
    if (!key.empty()) cache_section->invalidate_key(key.c_str());
}

}  // namespace

void cache_invalidate_after_unsafe(CONNECTION_T* connection) {
    const HEADER* response = connection->response;
    if (cache_section == NULL || method_is_safe(connection->request->method)) return;
    // An error changed nothing the cache holds.
    if (response->code < 200 || response->code >= 400) return;
    std::string key = cache_key(connection);
    if (!key.empty()) cache_section->invalidate_key(key.c_str());
    invalidate_named(connection, response->location);
    invalidate_named(connection, header_line_value(response, "Content-Location"));
}

void cache_entry_for_buffering(CONNECTION_T* connection) {
    if (cache_section == NULL) return;
    if (connection->cachemap != NULL) cache_section->flag_set(connection->cachemap, CACHE_FORCE);
    else cache_entry_create(connection, CACHE_WRITING | CACHE_DISCARD | CACHE_FORCE);
}

bool cache_entry_feed(CONNECTION_T* connection, const char* data, int len) {
    if (connection->cachemap == NULL || !(connection->flags & CONN_CACHE_CREATE) || len <= 0) return true;
    if (cache_section->add(connection->cachemap, data, static_cast<uint64_t>(len)) != CACHE_ADD_FAILED) return true;
    if (connection->flags & CONN_PREFETCH) return false;
    cache_entry_abandon(connection);
    return true;
}

void cache_entry_checked(CONNECTION_T* connection) {
    if (connection->cachemap != NULL) cache_section->flag_set(connection->cachemap, CACHE_CLEAN);
}

void cache_entry_abandon(CONNECTION_T* connection) {
    if (connection->cachemap == NULL || !(connection->flags & CONN_CACHE_CREATE)) return;
    cache_section->invalidate(connection->cachemap);
    connection->cachemap = NULL;
    connection->flags &= ~CONN_CACHE_CREATE;
}

void cache_entry_finish(CONNECTION_T* connection) {
    CACHEMAP* entry = connection->cachemap;
    if (entry == NULL || cache_section == NULL) return;
    bool created = (connection->flags & CONN_CACHE_CREATE) != 0;
    if (created && (connection->flags & CONN_FAILED)) {
        cache_section->invalidate(entry);
    } else {
        if (created) cache_section->flag_unset(entry, CACHE_BUFFERWAIT);
        cache_section->cache_close(entry, created);
    }
    connection->cachemap = NULL;
}

bool cache_body_direct(const CONNECTION_T* connection, const RelayPlan& plan) {
    return answer_from_cache(connection) && plan.inflater == nullptr && !plan.chunked && plan.prefix == nullptr;
}

void cache_body_send(CONNECTION_T* connection) {
    int64_t sent = cache_section->send(connection->cachemap, connection, SIDE_CLIENT);
    if (sent < 0) {
        connection->flags |= CONN_FAILED;
        connection->keepalive_client = 0;
        return;
    }
    connection->download_bytes += static_cast<uint64_t>(sent);
    if (connection->flags & CONN_LIMIT_CACHE)
        connection_allowance_take(&connection->download_limit, static_cast<uint64_t>(sent));
}

CacheBodyReader::CacheBodyReader(CONNECTION_T* connection, CACHEMAP* entry)
    : connection(connection), entry(entry), offset(0), state(READING) {}

int CacheBodyReader::Next(char* data, int max) {
    if (state != READING) return state == ENDED ? 0 : -1;
    int got = cache_section->read_at(entry, offset, data, max);
    if (got == 0) {
        state = ENDED;
        return 0;
    }
    if (got < 0) {
        putlog(LOG_WARNING, "cache: the download this answer was read from failed");
        state = FAILED;
        connection->flags |= CONN_FAILED;
        return -1;
    }
    offset += static_cast<uint64_t>(got);
    return got;
}

bool net_continue_without_client(CONNECTION_T* connection, int side) {
    if (side != SIDE_SERVER || !(connection->flags & CONN_CACHE_CREATE) || !cache_has_other_readers(connection))
        return false;
    putlog(LOG_ERROR, "network: allowing transfer with no client to continue");
    delete connection->client;
    connection->client = NULL;
    connection->flags |= CONN_NO_CLIENT;
    return true;
}

int transfer_limit_check(CONNECTION_T* connection) {
    const HEADER* response = connection->response;
    if (!(response->flags & HEADER_HAS_LENGTH) || response->content_length <= connection->download_limit) return 1;
    putlog(LOG_WARNING, "limits: transfer would exceed transfer limit");
    template_send("downloadlimit", connection, 200);
    return 0;
}

void buffertimeout_set(CONNECTION_T* connection) {
    int seconds = general_section != NULL ? general_section->bufferwait_get(connection) : 0;
    putlog(LOG_DEBUG, "request: buffer timeout: %d", seconds);
    connection->buffertimeout = seconds != 0 ? time(NULL) + seconds : 0;
}

void buffertimeout_check(CONNECTION_T* connection) {
    const unsigned needed = CONN_BUFFER | CONN_CACHE_CREATE;
    if (connection->client == NULL || (connection->flags & CONN_NO_CLIENT) || (connection->flags & needed) != needed)
        return;
    if (connection->buffertimeout == 0 || time(NULL) < connection->buffertimeout) return;
    // The client gets the progress page, and later requests for the URL see
    // it until the download is complete. The client is only marked here: the
    // relay lets its socket go once the read under way has returned.
    connection->keepalive_client = 0;
    cache_section->flag_set(connection->cachemap, CACHE_BUFFERWAIT | CACHE_PREFETCHED);
    cache_section->send_status(connection, connection->cachemap);
    connection->flags |= CONN_NO_CLIENT;
}

int protocol_http_read_callback(CONNECTION_T* connection, int len, char* data) {
    // TODO(HTML stream): the block also goes to the HTML stream once it is built.
    if (!cache_entry_feed(connection, data, len)) {
        connection->flags |= CONN_FAILED;
        return -1;
    }
    connection->download_bytes += static_cast<uint64_t>(len);
    bool charged = !answer_from_cache(connection) || (connection->flags & CONN_LIMIT_CACHE);
    if (charged && !connection_allowance_take(&connection->download_limit, static_cast<uint64_t>(len))) {
        connection->flags |= CONN_FAILED;
        connection->keepalive_client = 0;
        return -1;
    }
    buffertimeout_check(connection);
    return 0;
}

