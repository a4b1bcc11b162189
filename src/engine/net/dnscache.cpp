#include "engine/net/dnscache.h"

#include <arpa/inet.h>

#include <cstring>
#include <ctime>

#include "core/compat.h"
#include "core/encode.h"
#include "core/global.h"
#include "core/hash.h"
#include "core/log.h"
#include "core/mem.h"
#include "core/misc.h"
#include "engine/net/descriptor.h"

namespace {

HOSTENT* hostent_from_address(const struct in_addr& address) {
    HOSTENT* host = static_cast<HOSTENT*>(xmalloc(sizeof(HOSTENT)));
    if (host == NULL) FATAL_ALLOC(sizeof(HOSTENT));
    host->addr = static_cast<char*>(xmalloc(4));
    if (host->addr == NULL) FATAL_ALLOC(4);
    memcpy(host->addr, &address, 4);
    host->len = 4;
    return host;
}

// The cached address of key, copied into text; false when there is none
// young enough (an old one is dropped). The caller holds the cache mutex.
bool dnscache_lookup(const char* key, time_t now, char* text, size_t size) {
    HASH_LIST* entry = hash_search(global->dnscache, key);
    if (entry == NULL) return false;
    if (now - entry->time <= DNSCACHE_MAX_AGE) {
        s_strncpy(text, static_cast<const char*>(entry->value), size);
        return true;
    }
    hash_purge(global->dnscache, key);
    return false;
}

void dnscache_store(const char* key, const char* text, time_t now) {
    if (global == NULL) return;
    pthread_mutex_lock(&global->dnscache_mutex);
    if (hash_search(global->dnscache, key) == NULL) {
        HASH_LIST* entry = hash_insert(global->dnscache, key, xstrdup(text));
        if (entry != NULL) entry->time = now;
    }
    pthread_mutex_unlock(&global->dnscache_mutex);
}

bool dnscache_find(const char* key, time_t now, char* text, size_t size) {
    if (global == NULL) return false;
    pthread_mutex_lock(&global->dnscache_mutex);
    bool found = dnscache_lookup(key, now, text, size);
    pthread_mutex_unlock(&global->dnscache_mutex);
    return found;
}

}  // namespace

HOSTENT* net_dns(const char* host) {
    if (host == NULL || host[0] == '\0') return NULL;
    struct in_addr address;
    if (isip(host) && inet_pton(AF_INET, host, &address) == 1) return hostent_from_address(address);
    if (strlen(host) > DNSCACHE_KEY_MAX) {
        perf_count(PERF_DNS_FAIL);
        putlog(LOG_ERROR, "DNS: failed: %.*s", DNSCACHE_KEY_MAX, host);
        return NULL;
    }
    char key[DNSCACHE_KEY_MAX + 1];
    s_strncpy(key, host, sizeof(key));
    string_tolower(key);

    time_t now = time(NULL);
    char text[INET_ADDRSTRLEN];
    if (dnscache_find(key, now, text, sizeof(text)) && inet_pton(AF_INET, text, &address) == 1) {
        perf_count(PERF_DNS_HIT);
        stat_count("DNS cache", "hit");
        putlog(LOG_DEBUG, "DNS: cache: hit: %s -> %s", key, text);
        return hostent_from_address(address);
    }
    // Resolved outside the lock: one slow name must not hold up the others.
    HOSTENT* resolved = p_gethostbyname(key);
    if (resolved == NULL) {
        perf_count(PERF_DNS_FAIL);
        putlog(LOG_ERROR, "DNS: failed: %s", key);
        return NULL;
    }
    inet_ntop(AF_INET, resolved->addr, text, sizeof(text));
    dnscache_store(key, text, now);
    perf_count(PERF_DNS_MISS);
    stat_count("DNS cache", "miss");
    putlog(LOG_DEBUG, "DNS: cache: insert: %s -> %s", key, text);
    return resolved;
}

void dnscache_clean(void*) {
    if (global == NULL) return;
    pthread_mutex_lock(&global->dnscache_mutex);
    // hash_expire drops entries of exactly the age given; a look-up still
    // takes those, so only older ones go.
    hash_expire(global->dnscache, DNSCACHE_MAX_AGE + 1);
    pthread_mutex_unlock(&global->dnscache_mutex);
}
