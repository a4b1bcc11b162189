#pragma once
// The process-wide state object, created once by config() and never freed.

#include <pthread.h>
#include <sys/resource.h>

#include "core/stats.h"

struct LOGBUFFER;
struct HASH_TABLE;
struct TIMERS;
struct PASSWORD_CACHE_TABLE;
class ServerPool;
class ClientPool;

struct GLOBAL {
    pthread_mutex_t mutex;  // guards rusage
    struct rusage rusage;
    LOGBUFFER* logbuffer;
    HASH_TABLE* dnscache;
    ServerPool* serverpool;
    ClientPool* clientpool;
    TIMERS* timers;
    Stats stats;  // built empty; filled by globalstats_init
    pthread_mutex_t dnscache_mutex;
    PASSWORD_CACHE_TABLE* password_cache;  // NULL when -P gave it no room: the cache is off
    pthread_rwlock_t password_cache_lock;
};

extern GLOBAL* global;
extern unsigned clientid;
extern int gmtoffset;

// Creates `global` with its log ring, DNS cache and timer list; the
// connection pools and the credential cache are the engine's and the access
// feature's, and start-up adds them (process_state_create, app/state.h).
void global_create();
