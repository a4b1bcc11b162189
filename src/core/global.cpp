#include "core/global.h"

#include <cstring>

#include "core/compat.h"
#include "core/hash.h"
#include "core/log.h"
#include "core/mem.h"
#include "core/options.h"
#include "core/timers.h"
#include "engine/net/clientpool.h"
#include "engine/net/serverpool.h"
#include "features/access/password_cache.h"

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
    state->password_cache = password_cache_create(password_cachesize);
    pthread_rwlock_init(&state->password_cache_lock, NULL);
    state->serverpool = new ServerPool;
    state->clientpool = new ClientPool;
    state->timers = timers_init();
    global = state;
    // SIGHUP and running out of descriptors close every idle connection.
    fd_failure_register(clientpool_release);
    fd_failure_register(serverpool_release);
}
