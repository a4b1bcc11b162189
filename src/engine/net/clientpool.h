#pragma once
// The client pool: idle keep-alive client connections waiting for their next
// request. One thread polls them all, hands a connection to a worker as soon
// as it is readable, and closes those that fail or stay idle too long. A
// wake pipe, polled with the clients, tells the thread that a connection was
// parked meanwhile.
//
// A parked connection belongs to the pool alone. Connections are closed and
// handed over only after the pool's mutex is released, so no socket is torn
// down and no worker is woken while the mutex is held.

#include <pthread.h>

#include <cstdint>
#include <ctime>
#include <list>

#include "core/timers.h"

class Filebuf;
struct CONNECTION_T;

struct clientpool_t {
    CONNECTION_T* connection;
    time_t added;  // seconds of the pool's clock
    // Tells a record apart from any record parked before or after it, so a
    // poll result is never applied to a connection that was not polled.
    uint64_t serial;
};

class ClientPool {
public:
    // `clock` gives the seconds the idle time-outs are measured in.
    explicit ClientPool(time_t (*clock)() = monotonic_seconds);
    // Closes what is still parked; the process's own pool lives for ever.
    ~ClientPool();
    ClientPool(const ClientPool&) = delete;
    ClientPool& operator=(const ClientPool&) = delete;

    // Parks the connection; the pool owns it from now on.
    void Add(CONNECTION_T* connection);
    // Wakes the poll thread.
    void Wakeup();
    // The poll thread's body; never returns.
    [[noreturn]] void Poll();
    // One pass of the poll thread: waits for the parked connections (up to
    // a second) and settles every one that was polled.
    void PollOnce();
    // Closes every parked connection (SIGHUP, descriptors exhausted).
    void Clean();
    // Closes the oldest parked connections while the worker table is
    // overloaded by them.
    void load_shedding();
    // Appends the status page's table of parked connections.
    void show_connections(Filebuf* page);
    // How many connections are parked.
    int size();

private:
    struct Outcome;
    struct PollSet;
    bool BuildPollSet(PollSet* set);
    void DrainWakePipe(int parked);
    void Settle(const PollSet& set, time_t now, Outcome* outcome);
    static void Finish(const Outcome& outcome);

    time_t (*clock)();
    int wakepipe[2];
    pthread_mutex_t mutex;  // guards clients, next_serial and wakepipe_calls
    std::list<clientpool_t> clients;  // oldest first
    uint64_t next_serial;
    // Connections parked since the poll thread last built its poll set.
    int wakepipe_calls;
    time_t idle_checked;  // the second of the last idle-time check
};

// The client-pool thread: GLOBAL.clientpool's Poll.
void* clientpool_thread(void*);
// The descriptor-exhaustion clean-up of the process's client pool.
void clientpool_release();
