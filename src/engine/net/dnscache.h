#pragma once
// The host-name cache in front of the resolver: the first IPv4 address of a
// name, kept DNSCACHE_MAX_AGE seconds in GLOBAL.dnscache under its mutex,
// which is released while the resolver runs.

struct HOSTENT;

// Host names resolved are kept this many seconds; the purge runs this often.
constexpr int DNSCACHE_MAX_AGE = 3600;
constexpr int DNSCACHE_PURGE_INTERVAL = 60;
// Cache keys are host names lower-cased; longer names are refused.
constexpr int DNSCACHE_KEY_MAX = 511;

// The first IPv4 address of a host, through the cache; free the result with
// hostent_free. NULL when it cannot be resolved.
HOSTENT* net_dns(const char* host);
// Timer callback: drops cache entries older than DNSCACHE_MAX_AGE.
void dnscache_clean(void*);
