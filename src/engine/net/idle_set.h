#pragma once
// One event loop's idle connections: kept-alive (or new) client connections
// waiting for their next request. A parked connection is a descriptor the
// loop watches, with its idle deadline, and holds no flow, no stack and no
// worker slot; when it becomes readable the loop starts a worker flow for it
// at once, on the same loop, and when it hangs up, fails or stays silent too
// long the loop closes it.
//
// A parked connection belongs to the set alone. The list is locked only for
// the status page and the counts; every watch, hand-over and close happens
// on the loop's thread.

#include <pthread.h>

#include <ctime>

#include "core/event_loop.h"

class Filebuf;
struct CONNECTION_T;

class IdleSet {
public:
    // `clock` gives the seconds the status page's idle times are counted in.
    IdleSet(EventLoop* loop, time_t (*clock)());
    ~IdleSet();
    IdleSet(const IdleSet&) = delete;
    IdleSet& operator=(const IdleSet&) = delete;

    // Any thread: parks the connection; the set owns it from now on.
    void Park(CONNECTION_T* connection);
    // Any thread: closes every parked connection before it returns (on the
    // loop's thread, or by handing the work to it and waiting).
    void CloseAll();
    // Any thread: closes the oldest parked connections while `too_many`
    // says so of the process's count, before it returns.
    void CloseOldestWhile(bool (*too_many)());
    // Appends one status-page row per parked connection, oldest first.
    void AppendRows(Filebuf* page, int* row);
    int Size();

private:
    struct Parked;
    struct Work;

    void ParkHere(Parked* parked);
    void Unlink(Parked* parked);
    void Settle(Parked* parked, int outcome);
    void CloseAllHere();
    void CloseOldestHere(bool (*too_many)());
    void OnLoop(Work* work);
    static void Fired(FdWatch* watch, int outcome);
    static void Posted(LoopTask* task);

    EventLoop* const loop;
    time_t (*clock)();
    pthread_mutex_t mutex;  // guards the list and the count
    Parked* head = nullptr;  // oldest first
    Parked* tail = nullptr;
    int count = 0;
};

// Connections parked in every idle set of the process.
long idle_sets_parked();
