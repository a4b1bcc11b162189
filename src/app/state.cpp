#include "app/state.h"

#include "core/compat.h"
#include "core/global.h"
#include "core/options.h"
#include "engine/net/clientpool.h"
#include "engine/net/serverpool.h"
#include "features/access/password_cache.h"

void process_state_create() {
    global_create();
    global->password_cache = password_cache_create(password_cachesize);
    global->serverpool = new ServerPool;
    global->clientpool = new ClientPool;
    // SIGHUP and running out of descriptors close every idle connection.
    fd_failure_register(clientpool_release);
    fd_failure_register(serverpool_release);
}
