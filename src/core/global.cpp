#include "core/global.h"

#include <cstring>

#include "core/hash.h"
#include "core/log.h"
#include "core/mem.h"
#include "core/timers.h"

GLOBAL* global = NULL;
unsigned clientid = 1;
int gmtoffset = 0;

constexpr int LOGBUFFER_CAPACITY = 1000;
constexpr int DNSCACHE_BUCKETS = 8111;

void global_create() {
    GLOBAL* state = new GLOBAL;
    pthread_mutex_init(&state->mutex, NULL);
    memset(&state->rusage, 0, sizeof(state->rusage));
    state->logbuffer = logbuffer_create(LOGBUFFER_CAPACITY);
    state->dnscache = hash_create(DNSCACHE_BUCKETS);
    pthread_mutex_init(&state->dnscache_mutex, NULL);
    state->password_cache = NULL;
    pthread_rwlock_init(&state->password_cache_lock, NULL);
    state->serverpool = NULL;
    state->clientpool = NULL;
    state->timers = timers_init();
    global = state;
}
