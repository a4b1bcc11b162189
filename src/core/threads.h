#pragma once
// The worker thread table: every thread of the process owns one slot, which
// carries its state, the client id its log lines print, and the hand-over box
// through which an idle worker is given its next connection.

#include <pthread.h>

struct CONNECTION_T;

enum ThreadState {
    THREAD_SPARE = 0,
    THREAD_IN_USE = 1,
    THREAD_WAITING = 2,
    THREAD_STARTING = 3,
    THREAD_PREFETCHING = 4,
};

struct THREAD_SLOT {
    pthread_t thread;
    pthread_cond_t cond;
    CONNECTION_T* connection;
    unsigned clientid;
    int state;
    int requests;
    char* ip;
    char* url;
    char* method;
};

// The first five fields of the performance log's record.
struct statm_t;

extern THREAD_SLOT threads[];
extern pthread_mutex_t threadlistlock;

// Background threads get this stack size.
constexpr long INTERNAL_THREAD_STACK = 10485760;

void threads_init();
int thread_create_internal(void* (*start)(void*), void* arg);
int thread_create(void* (*start)(void*), void* arg);
// Gives the connection to an idle worker, or to a new one: the worker's
// slot index, or -1 when none could be had. The index is written to *slot
// (the connection's own slot field) before the worker can see the
// connection, which is the worker's from then on.
int process_new(CONNECTION_T* connection, int* slot);

// The body every new request worker runs: start-up sets it to the request
// road's process_entry. Tests may point it elsewhere before any worker starts.
extern void* (*worker_entry)(void*);

// The worker's side of the hand-over: park the calling worker's slot and wait
// up to THREAD_TIMEOUT seconds for a connection. Returns the connection, now
// being served (THREAD_IN_USE), or NULL when the wait timed out, in which case
// the slot is spare again and the worker must end.
CONNECTION_T* thread_wait_for_work();

int thread_find();
unsigned thread_get_clientid();
void thread_set_clientid(unsigned id);
// Like thread_get_clientid, but reports a missing slot instead of ending the
// process: the logging path uses it so a slotless thread cannot recurse.
bool thread_lookup_clientid(unsigned* id);

// Counts the used slots per state into counts[0..4] (spare, in use, waiting,
// starting, prefetching).
void thread_count_states(long counts[5]);
void rusage_update();
