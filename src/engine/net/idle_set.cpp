#include "engine/net/idle_set.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include "core/filebuf.h"
#include "core/flow_waiter.h"
#include "core/log.h"
#include "core/performance.h"
#include "engine/net/client_fate.h"
#include "engine/net/connection.h"
#include "engine/net/socket.h"

namespace {

std::atomic<long> parked_total{0};

void count_parked(long change) {
    long now = parked_total.fetch_add(change, std::memory_order_relaxed) + change;
    if (performance_log != NULL) performance_log->set_clients_in_pool(static_cast<unsigned long long>(now));
}

}  // namespace

long idle_sets_parked() { return parked_total.load(std::memory_order_relaxed); }

struct IdleSet::Parked : FdWatch, LoopTask {
    IdleSet* set = nullptr;
    CONNECTION_T* connection = nullptr;
    time_t added = 0;  // the set's clock
    Parked* prev = nullptr;
    Parked* next = nullptr;
};

// A piece of work another thread asks of the loop, and waits for.
struct IdleSet::Work : LoopTask {
    IdleSet* set = nullptr;
    bool (*too_many)() = nullptr;  // null: close everything
    Waiter done;
};

IdleSet::IdleSet(EventLoop* loop, time_t (*clock)()) : loop(loop), clock(clock) { pthread_mutex_init(&mutex, NULL); }

// The process's sets live as long as it; a set of a test ends with its loop
// stopped, and closes what is still parked.
IdleSet::~IdleSet() {
    while (Parked* parked = head) {
        Unlink(parked);
        client_close(parked->connection);
        delete parked;
    }
    pthread_mutex_destroy(&mutex);
}

void IdleSet::Park(CONNECTION_T* connection) {
    if (connection == NULL) return;
    connection->slot = -1;
    Parked* parked = new Parked;
    parked->set = this;
    parked->connection = connection;
    parked->added = clock();
    parked->fd = connection->client != NULL ? connection->client->fd : -1;
    // Measured from the park, for the first request as for the next one.
    parked->deadline = deadline_after(static_cast<int64_t>(client_idle_limit(connection)) * 1000);
    parked->fire = Fired;
    if (loop->on_loop_thread()) {
        ParkHere(parked);
        return;
    }
    parked->run = Posted;
    loop->post(parked);
}

void IdleSet::Posted(LoopTask* task) {
    Parked* parked = static_cast<Parked*>(task);
    parked->set->ParkHere(parked);
}

void IdleSet::ParkHere(Parked* parked) {
    // An idle connection keeps no read or write block: thousands of them
    // would hold a block each for nothing.
    if (Socket* socket = parked->connection->client) {
        socket->Trim(SOCKET_IN);
        socket->Trim(SOCKET_OUT);
    }
    pthread_mutex_lock(&mutex);
    parked->prev = tail;
    parked->next = nullptr;
    if (tail != nullptr) tail->next = parked;
    else head = parked;
    tail = parked;
    count++;
    pthread_mutex_unlock(&mutex);
    count_parked(1);
    // Input already buffered needs no wait; a descriptor the loop cannot
    // watch is closed, as a failed poll of it would be.
    ClientFate fate = client_fate(parked->connection, 0);
    if (fate == CLIENT_STAYS) {
        int error = parked->fd >= 0 ? loop->watch(parked) : EBADF;
        if (error == 0) return;
        putlog(LOG_ERROR, "[system: epoll_ctl:%d:%s], in %s, client pool poll failed, socket unavailable", error,
               strerror(error), "IdleSet");
        fate = CLIENT_CLOSE;
    }
    Settle(parked, fate == CLIENT_HAND_OVER ? WATCH_READY : WATCH_TIMED_OUT);
}

void IdleSet::Unlink(Parked* parked) {
    pthread_mutex_lock(&mutex);
    if (parked->prev != nullptr) parked->prev->next = parked->next;
    else head = parked->next;
    if (parked->next != nullptr) parked->next->prev = parked->prev;
    else tail = parked->prev;
    count--;
    pthread_mutex_unlock(&mutex);
    count_parked(-1);
}

void IdleSet::Fired(FdWatch* watch, int outcome) {
    Parked* parked = static_cast<Parked*>(watch);
    parked->set->Settle(parked, outcome);
}

// On the loop's thread: the connection leaves the set, to a worker flow on
// this loop when it has something to read, else closed.
void IdleSet::Settle(Parked* parked, int outcome) {
    CONNECTION_T* connection = parked->connection;
    bool ready = outcome == WATCH_READY && (parked->revents == 0 || client_fate(connection, parked->revents) ==
                                                                         CLIENT_HAND_OVER);
    Unlink(parked);
    delete parked;
    if (!ready) {
        client_close(connection);
        return;
    }
    if (!client_hand_over(connection, loop->index()) && performance_log != NULL)
        performance_log->set_threading_error(1);
}

void IdleSet::CloseAllHere() { CloseOldestHere(nullptr); }

void IdleSet::CloseOldestHere(bool (*too_many)()) {
    while (head != nullptr && (too_many == nullptr || too_many())) {
        Parked* parked = head;
        loop->unwatch(parked);
        Unlink(parked);
        client_close(parked->connection);
        delete parked;
    }
}

void IdleSet::OnLoop(Work* work) {
    if (loop->on_loop_thread()) {
        CloseOldestHere(work->too_many);
        return;
    }
    work->set = this;
    work->run = [](LoopTask* task) {
        Work* posted = static_cast<Work*>(task);
        posted->set->CloseOldestHere(posted->too_many);
        posted->done.wake(WAKE_SIGNALLED);
    };
    loop->post(work);
    work->done.wait();
}

void IdleSet::CloseAll() {
    Work work;
    OnLoop(&work);
}

void IdleSet::CloseOldestWhile(bool (*too_many)()) {
    Work work;
    work.too_many = too_many;
    OnLoop(&work);
}

void IdleSet::AppendRows(Filebuf* page, int* row) {
    pthread_mutex_lock(&mutex);
    time_t now = clock();
    for (const Parked* parked = head; parked != nullptr; parked = parked->next)
        client_pool_row(page, (*row)++, parked->connection, static_cast<int>(now - parked->added));
    pthread_mutex_unlock(&mutex);
}

int IdleSet::Size() {
    pthread_mutex_lock(&mutex);
    int parked = count;
    pthread_mutex_unlock(&mutex);
    return parked;
}
