#include "core/threads.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/flow_local.h"
#include "core/flow_runtime.h"
#include "core/global.h"
#include "core/log.h"
#include "core/mem.h"
#include "core/options.h"

THREAD_SLOT threads[THREAD_TABLE_SIZE];
// Every request takes it twice to describe its slot: it spins briefly
// before it sleeps.
pthread_mutex_t threadlistlock = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;

void* (*worker_entry)(void*) = NULL;

namespace {

// Reasons a thread could not be started, logged once the lock is released.
enum StartFailure { START_OK, START_ATTR_INIT, START_STACK, START_DETACH, START_CREATE };

int find_spare_slot() {
    if (MAXTHREADS < 1) return -1;
    if (threads[0].state == THREAD_SPARE) return 0;
    for (int i = 1; i < MAXTHREADS; i++)
        if (threads[i].state == THREAD_SPARE) return i;
    return -1;
}

// The calling flow's or thread's slot, once found. Every log line asks for
// it, and a search of the table under threadlistlock per line made that lock
// the most contended one in the process. Only the owner releases its slot,
// and it forgets the index when it does. A flow records its slot when it
// claims one: many flows share a thread, so the thread says nothing.
const FlowLocal<int> own_slot_index(-1);
// The client id slotless code of the runtime's threads logs with.
const FlowLocal<unsigned> slotless_clientid(0);

// When set, workers are flows of it.
Runtime* worker_runtime = NULL;

// Called with threadlistlock held.
int find_own_slot() {
    int known = own_slot_index.get();
    if (known >= 0) return known;
    // A loop or helper thread owns no slot, and searching for one would
    // find nothing at the cost of a scan of the table.
    if (on_runtime_thread()) return -1;
    pthread_t self = pthread_self();
    for (int i = 0; i < MAXTHREADS; i++) {
        if (threads[i].state != THREAD_SPARE && pthread_equal(threads[i].thread, self)) {
            own_slot_index.set(i);
            return i;
        }
    }
    return -1;
}

// The calling flow's or thread's slot without taking the lock once it is known.
int own_slot() {
    int known = own_slot_index.get();
    if (known >= 0 || on_runtime_thread()) return known;
    pthread_mutex_lock(&threadlistlock);
    int index = find_own_slot();
    pthread_mutex_unlock(&threadlistlock);
    return index;
}

void claim_slot(int index, pthread_t thread, void* arg) {
    THREAD_SLOT& slot = threads[index];
    slot.thread = thread;
    slot.state = THREAD_STARTING;
    slot.connection = static_cast<CONNECTION_T*>(arg);
    slot.requests = 0;
    slot.clientid = 0;
    slot.ip = slot.url = slot.method = NULL;
}

// Starts a detached thread; on failure returns the step that failed and the
// error number in *error.
StartFailure start_detached(void* (*start)(void*), void* arg, long stack, pthread_t* thread, int* error) {
    pthread_attr_t attr;
    if ((*error = pthread_attr_init(&attr)) != 0) return START_ATTR_INIT;
    StartFailure result = START_OK;
    if ((*error = pthread_attr_setstacksize(&attr, stack)) != 0) result = START_STACK;
    else if ((*error = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED)) != 0) result = START_DETACH;
    else if ((*error = pthread_create(thread, &attr, start, arg)) != 0) result = START_CREATE;
    pthread_attr_destroy(&attr);
    return result;
}

void log_start_failure(StartFailure failure, int error, const char* function, long stack) {
    const char* text = strerror(error);
    switch (failure) {
    case START_ATTR_INIT:
        putlog(LOG_ERROR, "[system: pthread_attr_setstacksize:%d:%s], in %s, failed to %s thread", error, text,
               function, strcmp(function, "thread_create") == 0 ? "initialize" : "inititalise");
        break;
    case START_STACK:
        putlog(LOG_ERROR, "[system: pthread_attr_setstacksize:%d:%s], in %s, failed to set thread stack_size: %ld",
               error, text, function, stack);
        break;
    case START_DETACH:
        putlog(LOG_ERROR, "[system: pthread_attr_setdetachstate:%d:%s], in %s, failed to start thread", error, text,
               function);
        break;
    case START_CREATE:
        putlog(LOG_ERROR, "[system: pthread_create:%d:%s], in %s, failed to create thread", error, text, function);
        break;
    case START_OK:
        break;
    }
}

void clear_slot_strings(THREAD_SLOT& slot) {
    free(slot.ip);
    free(slot.url);
    free(slot.method);
    slot.ip = slot.url = slot.method = NULL;
}

}  // namespace

void threads_init() {
    pthread_mutex_lock(&threadlistlock);
    for (int i = 0; i < MAXTHREADS; i++) {
        THREAD_SLOT& slot = threads[i];
        clear_slot_strings(slot);
        slot.thread = pthread_t();
        slot.state = THREAD_SPARE;
        slot.connection = NULL;
        slot.requests = 0;
        slot.clientid = 0;
        pthread_cond_init(&slot.cond, NULL);
    }
    own_slot_index.reset();
    if (MAXTHREADS > 0) claim_slot(0, pthread_self(), NULL);
    pthread_mutex_unlock(&threadlistlock);
}

int thread_create_internal(void* (*start)(void*), void* arg) {
    pthread_mutex_lock(&threadlistlock);
    int index = find_spare_slot();
    if (index < 0) {
        pthread_mutex_unlock(&threadlistlock);
        putlog(LOG_ADVICE, "error: increase MAXTHREADS: %d maybe inadequate", MAXTHREADS);
        return -1;
    }
    // The slot is claimed before the thread exists, and the thread id is stored
    // while the lock is still held, so the new thread finds its slot complete.
    claim_slot(index, pthread_t(), arg);
    pthread_t thread;
    int error = 0;
    StartFailure failure = start_detached(start, arg, INTERNAL_THREAD_STACK, &thread, &error);
    if (failure == START_OK) threads[index].thread = thread;
    else threads[index].state = THREAD_SPARE;
    pthread_mutex_unlock(&threadlistlock);
    if (failure != START_OK) {
        log_start_failure(failure, error, "thread_create_internal", INTERNAL_THREAD_STACK);
        return -1;
    }
    return index;
}

namespace {

// thread_create, which also writes the slot index to *slot (when given)
// before the thread starts: a connection given to the new worker is the
// worker's from then on, and may be served and freed before this returns.
int start_worker(void* (*start)(void*), void* arg, int* slot) {
    pthread_mutex_lock(&threadlistlock);
    int index = find_spare_slot();
    if (index < 0) {
        pthread_mutex_unlock(&threadlistlock);
        return -1;
    }
    if (slot != NULL) *slot = index;
    pthread_t thread;
    int error = 0;
    StartFailure failure = start_detached(start, arg, max_opt_stack, &thread, &error);
    if (failure == START_OK) claim_slot(index, thread, arg);
    pthread_mutex_unlock(&threadlistlock);
    if (failure != START_OK) {
        log_start_failure(failure, error, "thread_create", max_opt_stack);
        return -1;
    }
    return index;
}

// A worker flow on the loop given (-1: the next in turn). The slot is
// claimed before the flow exists and recorded by the flow when it starts;
// it names no thread, since the flow's loop runs many.
int start_worker_flow(CONNECTION_T* connection, int* slot, int loop) {
    pthread_mutex_lock(&threadlistlock);
    int index = find_spare_slot();
    if (index < 0) {
        pthread_mutex_unlock(&threadlistlock);
        return -1;
    }
    *slot = index;
    claim_slot(index, pthread_t(), connection);
    pthread_mutex_unlock(&threadlistlock);
    auto body = [index, connection] {
        own_slot_index.set(index);
        worker_entry(connection);
    };
    bool started = loop >= 0 ? worker_runtime->spawn_on(loop, body) : worker_runtime->spawn(body);
    if (started) return index;
    int error = errno;
    pthread_mutex_lock(&threadlistlock);
    threads[index].state = THREAD_SPARE;
    threads[index].connection = NULL;
    pthread_mutex_unlock(&threadlistlock);
    putlog(LOG_ERROR, "[system: flow:%d:%s], in %s, failed to create thread", error, strerror(error), "thread_create");
    return -1;
}

// The calling flow's slot goes spare; the flow ends.
void release_flow_slot() {
    pthread_mutex_lock(&threadlistlock);
    int index = own_slot_index.get();
    if (index >= 0) {
        THREAD_SLOT& slot = threads[index];
        clear_slot_strings(slot);
        slot.connection = NULL;
        slot.requests = 0;
        slot.clientid = 0;
        slot.state = THREAD_SPARE;
    }
    own_slot_index.reset();
    pthread_mutex_unlock(&threadlistlock);
}

}  // namespace

void threads_use_runtime(Runtime* runtime) { worker_runtime = runtime; }

int thread_create(void* (*start)(void*), void* arg) { return start_worker(start, arg, NULL); }

int process_new(CONNECTION_T* connection, int* slot) { return process_new_on(connection, slot, -1); }

int process_new_on(CONNECTION_T* connection, int* slot, int loop) {
    if (worker_runtime != NULL) return start_worker_flow(connection, slot, loop);
    pthread_mutex_lock(&threadlistlock);
    for (int i = 0; i < MAXTHREADS; i++) {
        if (threads[i].state != THREAD_WAITING) continue;
        *slot = i;
        threads[i].connection = connection;
        threads[i].state = THREAD_STARTING;
        pthread_mutex_unlock(&threadlistlock);
        // Signalled after the unlock, so the woken worker does not wait on
        // the lock at once; it finds its connection in the slot either way.
        pthread_cond_signal(&threads[i].cond);
        return i;
    }
    pthread_mutex_unlock(&threadlistlock);
    return start_worker(worker_entry, connection, slot);
}

CONNECTION_T* thread_wait_for_work() {
    if (in_flow()) {
        release_flow_slot();
        return NULL;
    }
    pthread_mutex_lock(&threadlistlock);
    int index = find_own_slot();
    if (index < 0) {
        pthread_mutex_unlock(&threadlistlock);
        FATAL();
    }
    THREAD_SLOT& slot = threads[index];
    clear_slot_strings(slot);
    slot.connection = NULL;
    slot.requests = 0;
    slot.state = THREAD_WAITING;

    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += THREAD_TIMEOUT;
    // Spurious wake-ups go back to waiting until the deadline.
    while (slot.connection == NULL) {
        if (pthread_cond_timedwait(&slot.cond, &threadlistlock, &deadline) == ETIMEDOUT) break;
    }
    CONNECTION_T* connection = slot.connection;
    if (connection != NULL) {
        slot.connection = NULL;
        slot.state = THREAD_IN_USE;
        pthread_mutex_unlock(&threadlistlock);
        return connection;
    }
    // Adding the usage takes GLOBAL.mutex, which never waits on this lock.
    rusage_update();
    slot.state = THREAD_SPARE;
    own_slot_index.reset();
    pthread_mutex_unlock(&threadlistlock);
    return NULL;
}

// Only the owner writes its slot's client id once the slot is claimed, so
// the owner reads it without the lock.
bool thread_lookup_clientid(unsigned* id) {
    int index = own_slot();
    if (index >= 0) *id = threads[index].clientid;
    else if (on_runtime_thread()) *id = slotless_clientid.get();
    return index >= 0 || on_runtime_thread();
}

int thread_find() {
    int index = own_slot();
    if (index < 0) FATAL();
    return index;
}

unsigned thread_get_clientid() {
    unsigned id = 0;
    if (!thread_lookup_clientid(&id)) FATAL();
    return id;
}

void thread_set_clientid(unsigned id) {
    int index = own_slot();
    if (index < 0 && on_runtime_thread()) {
        slotless_clientid.set(id);
        return;
    }
    if (index < 0) FATAL();
    // Only the slot's own flow changes its id, so it reads it without the
    // lock; a kept-alive connection's next request keeps the id it has.
    if (threads[index].clientid == id) return;
    // Other threads read the id under the lock.
    pthread_mutex_lock(&threadlistlock);
    threads[index].clientid = id;
    pthread_mutex_unlock(&threadlistlock);
}

void thread_count_states(long counts[5]) {
    for (int i = 0; i < 5; i++) counts[i] = 0;
    pthread_mutex_lock(&threadlistlock);
    for (int i = 0; i < MAXTHREADS; i++) {
        int state = threads[i].state;
        if (state >= 0 && state < 5) counts[state]++;
    }
    pthread_mutex_unlock(&threadlistlock);
}

void rusage_update() {
    if (global == NULL) return;
    struct rusage usage;
    if (getrusage(RUSAGE_SELF, &usage) != 0) return;
    pthread_mutex_lock(&global->mutex);
    struct rusage& total = global->rusage;
    total.ru_utime.tv_sec += usage.ru_utime.tv_sec;
    total.ru_utime.tv_usec += usage.ru_utime.tv_usec;
    total.ru_stime.tv_sec += usage.ru_stime.tv_sec;
    total.ru_stime.tv_usec += usage.ru_stime.tv_usec;
    if (total.ru_utime.tv_usec >= 1000000) {
        total.ru_utime.tv_sec += total.ru_utime.tv_usec / 1000000;
        total.ru_utime.tv_usec %= 1000000;
    }
    if (total.ru_stime.tv_usec >= 1000000) {
        total.ru_stime.tv_sec += total.ru_stime.tv_usec / 1000000;
        total.ru_stime.tv_usec %= 1000000;
    }
    total.ru_minflt += usage.ru_minflt;
    total.ru_majflt += usage.ru_majflt;
    pthread_mutex_unlock(&global->mutex);
}
