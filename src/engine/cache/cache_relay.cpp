#include "engine/cache/cache_relay.h"

#include <strings.h>

#include <algorithm>
#include <string>

#include "core/log.h"
#include "core/stats.h"
#include "core/timeutil.h"
#include "engine/cache/cache.h"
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

void cached_answer_age(CONNECTION_T* connection) {
    CacheSnapshot view = cache_section->snapshot(connection->cachemap);
    time_t age = utc_time(NULL) - view.mtime;
    age_set(connection->response, age > 0 ? age : 0);
    if (!(connection->flags & CONN_VALIDATED) && (view.flags & CACHE_EXPIRED))
        header_field_set(&connection->response->warning, STALE_WARNING);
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
    CACHEMAP* entry = cache_section->cache_open(connection, key.c_str(), response->raw, static_cast<int>(flags));
    if (entry == NULL) return;
    putlog(LOG_CACHE, "create: %s", key.c_str());
    connection->cachemap = entry;
    connection->flags |= CONN_CACHE_CREATE;
}

}  // namespace

bool cache_lookup(CONNECTION_T* connection) {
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
    if (!offline && cache_section->check(entry, connection->request)) {
        connection->flags |= CONN_VALIDATING;
        conditional_header(connection->request, cache_section->snapshot(entry).mtime);
    }
    connection->logentry.set_cachecode(TCP_HIT);
    statincr_cachehit(connection->userstats);
    return true;
}

bool answer_from_cache(const CONNECTION_T* connection) {
    return connection->cachemap != NULL && !(connection->flags & (CONN_CACHE_CREATE | CONN_VALIDATING));
}

void cached_head_framing(CONNECTION_T* connection) {
    CacheSnapshot view = cache_section->snapshot(connection->cachemap);
    HEADER* response = connection->response;
    response->chunked = 0;
    if (!view.complete) return;
    response->flags |= HEADER_HAS_LENGTH;
    response->content_length = view.body_size();
}

bool revalidation_confirmed(CONNECTION_T* connection) {
    HEADER* response = connection->response;
    CACHEMAP* entry = connection->cachemap;
    std::string key = cache_key(connection);
    time_t stored = cache_section->snapshot(entry).last_modified;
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
        cache_section->validated(entry);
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

