#include "engine/net/clientpool.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "core/compat.h"
#include "core/event_loop.h"
#include "core/filebuf.h"
#include "core/flow_runtime.h"
#include "core/global.h"
#include "core/log.h"
#include "core/options.h"
#include "core/performance.h"
#include "core/threads.h"
#include "engine/net/client_fate.h"
#include "engine/net/connection.h"
#include "engine/net/idle_set.h"
#include "engine/net/socket.h"
#include "engine/settings/general.h"

namespace {

// The poll's wait when nothing was parked since the last pass.
constexpr int IDLE_POLL_MS = 1000;
// Errors, hang-ups and invalid descriptors are reported whatever is asked.
constexpr short WATCHED_EVENTS = POLLIN | POLLRDHUP;

// Milliseconds from a count of the -C option, kept within poll's range.
int option_milliseconds(int count) {
    long long ms = static_cast<long long>(count) * 1000;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

bool idle_too_long(const clientpool_t& record, time_t now) {
    return now - record.added >= client_idle_limit(record.connection);
}

// What becomes of a polled connection, given what the poll reported for it.
ClientFate fate_of(const clientpool_t& record, short revents, time_t now, bool check_idle) {
    ClientFate fate = client_fate(record.connection, revents);
    if (fate != CLIENT_STAYS) return fate;
    return check_idle && idle_too_long(record, now) ? CLIENT_CLOSE : CLIENT_STAYS;
}

// Work the poll thread can do at once, without waiting in poll.
bool needs_no_wait(const CONNECTION_T* connection) {
    const Socket* socket = connection->client;
    return socket == NULL || socket->fd < 0 || socket->in_len > 0;
}

}  // namespace

// What one pass polled: the wake pipe first, then one descriptor per record.
struct ClientPool::PollSet {
    std::vector<struct pollfd> fds;
    std::vector<uint64_t> serials;  // serials[i] is the record polled at fds[i + 1]
    int parked = 0;
    int wakeups = 0;
    bool urgent = false;  // a record can be settled without waiting
};

// The connections one pass took out of the pool.
struct ClientPool::Outcome {
    std::vector<CONNECTION_T*> ready;
    std::vector<CONNECTION_T*> doomed;
};

ClientPool::ClientPool(time_t (*clock)())
    : clock(clock), next_serial(1), wakepipe_calls(0), idle_checked(static_cast<time_t>(-1)) {
    pthread_mutex_init(&mutex, NULL);
    // Non-blocking both ways: a full pipe already wakes the thread, and the
    // thread drains it without ever blocking.
    if (pipe2(wakepipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        int error = errno;
        wakepipe[0] = wakepipe[1] = -1;
        putlog(LOG_ERROR, "[system: pipe:%d:%s], in %s, client pool has no wake pipe", error, strerror(error),
               "ClientPool");
    }
}

ClientPool::~ClientPool() {
    for (const clientpool_t& record : clients) net_close(record.connection);
    clients.clear();
    for (int fd : wakepipe)
        if (fd >= 0) close(fd);
    pthread_mutex_destroy(&mutex);
}

void ClientPool::UseLoops(Runtime* runtime) {
    for (int i = 0; i < runtime->loop_count(); i++)
        idle_sets.push_back(std::unique_ptr<IdleSet>(new IdleSet(&runtime->loop(i), clock)));
}

void ClientPool::Add(CONNECTION_T* connection) {
    if (connection == NULL) return;
    if (UsesLoops()) {
        // The loop that served the connection keeps it: its next request is
        // served there, with no hand-over between threads.
        EventLoop* current = event_loop_current();
        size_t index = current != nullptr ? static_cast<size_t>(current->index())
                                          : next_set.fetch_add(1, std::memory_order_relaxed);
        idle_sets[index % idle_sets.size()]->Park(connection);
        return;
    }
    connection->slot = -1;
    pthread_mutex_lock(&mutex);
    clients.push_back(clientpool_t{connection, clock(), next_serial++});
    wakepipe_calls++;
    pthread_mutex_unlock(&mutex);
    Wakeup();
}

void ClientPool::Wakeup() {
    char byte = 1;
    ssize_t ignored = write(wakepipe[1], &byte, 1);
    (void)ignored;
}

void ClientPool::Poll() {
    for (;;) PollOnce();
}

void ClientPool::PollOnce() {
    PollSet set;
    if (!BuildPollSet(&set)) {
        // Nothing parked: the wake pipe is not watched, the pool looks again
        // after -C milliseconds.
        usleep(static_cast<useconds_t>(CLIENT_POOL_TIMEOUT > 0 ? CLIENT_POOL_TIMEOUT : 1) * 1000);
        return;
    }
    int wait_ms = set.urgent ? 0 : set.wakeups >= 1 ? option_milliseconds(CLIENT_POOL_TIMEOUT) : IDLE_POLL_MS;
    if (p_poll(set.fds.data(), set.fds.size(), wait_ms) < 0) {
        int error = errno;
        if (error == EINTR) return;
        putlog(LOG_ERROR, "[system: poll:%d:%s], in %s, client pool poll failed, socket unavailable", error,
               strerror(error), "Poll");
        fd_failure();
        return;
    }
    if (set.fds[0].revents & POLLIN) DrainWakePipe(set.parked);
    Outcome outcome;
    Settle(set, clock(), &outcome);
    Finish(outcome);
}

bool ClientPool::BuildPollSet(PollSet* set) {
    pthread_mutex_lock(&mutex);
    set->parked = static_cast<int>(clients.size());
    if (set->parked > 0) {
        set->wakeups = wakepipe_calls;
        wakepipe_calls = 0;
        set->fds.reserve(clients.size() + 1);
        set->serials.reserve(clients.size());
        set->fds.push_back(pollfd{wakepipe[0], POLLIN, 0});
        for (const clientpool_t& record : clients) {
            const Socket* socket = record.connection->client;
            set->fds.push_back(pollfd{socket != NULL ? socket->fd : -1, WATCHED_EVENTS, 0});
            set->serials.push_back(record.serial);
            if (needs_no_wait(record.connection)) set->urgent = true;
        }
    }
    pthread_mutex_unlock(&mutex);
    if (performance_log != NULL) performance_log->set_clients_in_pool(static_cast<unsigned long long>(set->parked));
    return set->parked > 0;
}

void ClientPool::DrainWakePipe(int parked) {
    char bytes[256];
    int total = 0;
    for (;;) {
        ssize_t got = read(wakepipe[0], bytes, sizeof(bytes));
        if (got > 0) {
            total += static_cast<int>(got);
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno != EAGAIN) {
            int error = errno;
            putlog(LOG_ERROR, "[system: read:%d:%s], in %s, client pool failed to read from wakepipe", error,
                   strerror(error), "Poll");
            putlog(LOG_ADVICE, "system unstable, please restart the service");
        }
        break;
    }
    if (total > 0) putlog(LOG_DEBUG, "client pool: size:%d poll received wakeup %d signals", parked, total);
}

void ClientPool::Settle(const PollSet& set, time_t now, Outcome* outcome) {
    size_t polled = 0;
    pthread_mutex_lock(&mutex);
    // Idle times are whole seconds: one look per second finds every record
    // that ran out, and a pass made for each parked connection no longer
    // asks the general section about every record.
    bool check_idle = now != idle_checked;
    idle_checked = now;
    // Both the list and the poll set run in serial order; a record missing
    // from the set was parked while the thread polled.
    for (auto record = clients.begin(); record != clients.end();) {
        while (polled < set.serials.size() && set.serials[polled] < record->serial) polled++;
        if (polled == set.serials.size()) break;
        if (set.serials[polled] != record->serial) {
            ++record;
            continue;
        }
        ClientFate fate = fate_of(*record, set.fds[polled + 1].revents, now, check_idle);
        if (fate == CLIENT_STAYS) {
            ++record;
            continue;
        }
        (fate == CLIENT_HAND_OVER ? outcome->ready : outcome->doomed).push_back(record->connection);
        record = clients.erase(record);
    }
    pthread_mutex_unlock(&mutex);
}

void ClientPool::Finish(const Outcome& outcome) {
    unsigned long long failed = 0;
    for (CONNECTION_T* connection : outcome.ready)
        if (!client_hand_over(connection, -1)) failed++;
    for (CONNECTION_T* connection : outcome.doomed) client_close(connection);
    if (failed > 0 && performance_log != NULL) performance_log->set_threading_error(failed);
}

void ClientPool::Clean() {
    putlog(LOG_DEBUG, "client pool: load shedding");
    std::list<clientpool_t> taken;
    pthread_mutex_lock(&mutex);
    taken.swap(clients);
    pthread_mutex_unlock(&mutex);
    for (const clientpool_t& record : taken) client_close(record.connection);
    for (std::unique_ptr<IdleSet>& set : idle_sets) set->CloseAll();
    Wakeup();
}

void ClientPool::load_shedding() {
    putlog(LOG_DEBUG, "client pool: load shedding");
    std::vector<CONNECTION_T*> shed;
    pthread_mutex_lock(&mutex);
    while (!clients.empty() && MAXTHREADS / static_cast<int>(clients.size() + 1) <= overload_factor) {
        shed.push_back(clients.front().connection);
        clients.pop_front();
    }
    pthread_mutex_unlock(&mutex);
    for (CONNECTION_T* connection : shed) client_close(connection);
    for (std::unique_ptr<IdleSet>& set : idle_sets)
        set->CloseOldestWhile([] { return MAXTHREADS / static_cast<int>(idle_sets_parked() + 1) <= overload_factor; });
}

void ClientPool::show_connections(Filebuf* page) {
    page->Addf("%s", "<table class=\"list\">\n"
                     "<tr class=\"listhead\"><td colspan=\"4\" align=\"center\"><b>Client pool</b></td></tr>\n"
                     "<tr class=\"listhead\"><td>Client ID</td><td>IP</td><td>Requests</td><td>Idle</td></tr>\n");
    pthread_mutex_lock(&mutex);
    time_t now = clock();
    int row = 0;
    for (const clientpool_t& record : clients)
        client_pool_row(page, row++, record.connection, static_cast<int>(now - record.added));
    pthread_mutex_unlock(&mutex);
    for (std::unique_ptr<IdleSet>& set : idle_sets) set->AppendRows(page, &row);
    page->Addf("%s", "</table>\n");
}

int ClientPool::size() {
    pthread_mutex_lock(&mutex);
    int count = static_cast<int>(clients.size());
    pthread_mutex_unlock(&mutex);
    for (std::unique_ptr<IdleSet>& set : idle_sets) count += set->Size();
    return count;
}

void* clientpool_thread(void*) {
    global->clientpool->Poll();
}

void clientpool_release() {
    if (global != NULL && global->clientpool != NULL) global->clientpool->Clean();
}
