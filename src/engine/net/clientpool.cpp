#include "engine/net/clientpool.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "core/compat.h"
#include "core/filebuf.h"
#include "core/global.h"
#include "core/log.h"
#include "core/options.h"
#include "core/performance.h"
#include "core/threads.h"
#include "engine/net/connection.h"
#include "engine/net/socket.h"
#include "engine/settings/general.h"

namespace {

// Seconds a parked connection may stay silent when no setting says otherwise.
constexpr int DEFAULT_IDLE_TIMEOUT = 60;
// The poll's wait when nothing was parked since the last pass.
constexpr int IDLE_POLL_MS = 1000;
// Errors, hang-ups and invalid descriptors are reported whatever is asked.
constexpr short WATCHED_EVENTS = POLLIN | POLLRDHUP;

// The general section's per-profile time-outs: before the first request, and
// between requests on a kept-alive connection.
int first_request_timeout(const CONNECTION_T* connection) {
    return general_section != NULL ? general_section->timeout_get(connection) : DEFAULT_IDLE_TIMEOUT;
}
int keepalive_timeout(const CONNECTION_T* connection) {
    return general_section != NULL ? general_section->keeptimeout_get(connection) : DEFAULT_IDLE_TIMEOUT;
}

// Milliseconds from a count of the -C option, kept within poll's range.
int option_milliseconds(int count) {
    long long ms = static_cast<long long>(count) * 1000;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Bytes the kernel holds for reading on the descriptor; 0 when it cannot say.
int bytes_waiting(int fd) {
    int count = 0;
    return ioctl(fd, FIONREAD, &count) == 0 ? count : 0;
}

enum Fate { STAYS, HAND_OVER, CLOSE };

bool idle_too_long(const clientpool_t& record, time_t now) {
    CONNECTION_T* connection = record.connection;
    int limit = connection->requests == 0 ? first_request_timeout(connection) : keepalive_timeout(connection);
    return now - record.added >= limit;
}

// What becomes of a polled connection, given what the poll reported for it.
// A peer that closed without sending anything more is closed here rather
// than waking a worker to find out.
Fate fate_of(const clientpool_t& record, short revents, time_t now, bool check_idle) {
    Socket* socket = record.connection->client;
    if (socket == NULL || socket->fd < 0) return CLOSE;
    if (revents & (POLLERR | POLLNVAL)) return CLOSE;
    if (socket->in_len > 0) return HAND_OVER;
    if (revents & (POLLHUP | POLLRDHUP)) return bytes_waiting(socket->fd) > 0 ? HAND_OVER : CLOSE;
    if (revents & POLLIN) return HAND_OVER;
    return check_idle && idle_too_long(record, now) ? CLOSE : STAYS;
}

// Work the poll thread can do at once, without waiting in poll.
bool needs_no_wait(const CONNECTION_T* connection) {
    const Socket* socket = connection->client;
    return socket == NULL || socket->fd < 0 || socket->in_len > 0;
}

// Runs with the thread's client id set to the connection's, so that the
// lines logged meanwhile name it.
void close_as_client(CONNECTION_T* connection) {
    thread_set_clientid(connection->clientid);
    net_close(connection);
    thread_set_clientid(0);
}

// Gives the connection to a worker; false when none could take it, in which
// case it is closed. A connection taken is the worker's, which may already
// have closed it: nothing here reads it after the hand-over.
bool hand_over(CONNECTION_T* connection) {
    thread_set_clientid(connection->clientid);
    bool taken = process_new(connection, &connection->slot) >= 0;
    if (!taken) net_close(connection);
    thread_set_clientid(0);
    return taken;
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

void ClientPool::Add(CONNECTION_T* connection) {
    if (connection == NULL) return;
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
        Fate fate = fate_of(*record, set.fds[polled + 1].revents, now, check_idle);
        if (fate == STAYS) {
            ++record;
            continue;
        }
        (fate == HAND_OVER ? outcome->ready : outcome->doomed).push_back(record->connection);
        record = clients.erase(record);
    }
    pthread_mutex_unlock(&mutex);
}

void ClientPool::Finish(const Outcome& outcome) {
    unsigned long long failed = 0;
    for (CONNECTION_T* connection : outcome.ready)
        if (!hand_over(connection)) failed++;
    for (CONNECTION_T* connection : outcome.doomed) close_as_client(connection);
    if (failed > 0 && performance_log != NULL) performance_log->set_threading_error(failed);
}

void ClientPool::Clean() {
    putlog(LOG_DEBUG, "client pool: load shedding");
    std::list<clientpool_t> taken;
    pthread_mutex_lock(&mutex);
    taken.swap(clients);
    pthread_mutex_unlock(&mutex);
    for (const clientpool_t& record : taken) close_as_client(record.connection);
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
    for (CONNECTION_T* connection : shed) close_as_client(connection);
}

void ClientPool::show_connections(Filebuf* page) {
    page->Addf("%s", "<table class=\"list\">\n"
                     "<tr class=\"listhead\"><td colspan=\"4\" align=\"center\"><b>Client pool</b></td></tr>\n"
                     "<tr class=\"listhead\"><td>Client ID</td><td>IP</td><td>Requests</td><td>Idle</td></tr>\n");
    pthread_mutex_lock(&mutex);
    time_t now = clock();
    int row = 0;
    for (const clientpool_t& record : clients) {
        const CONNECTION_T* connection = record.connection;
        page->Addf("<tr class=\"%s\"><td>%u</td><td>%s</td><td>%d</td><td>%d</td></tr>\n",
                   row++ % 2 == 0 ? "listeven" : "listodd", connection->clientid,
                   connection->client_ip != NULL ? connection->client_ip : "", connection->requests,
                   static_cast<int>(now - record.added));
    }
    pthread_mutex_unlock(&mutex);
    page->Addf("%s", "</table>\n");
}

int ClientPool::size() {
    pthread_mutex_lock(&mutex);
    int count = static_cast<int>(clients.size());
    pthread_mutex_unlock(&mutex);
    return count;
}

void* clientpool_thread(void*) {
    global->clientpool->Poll();
}

void clientpool_release() {
    if (global != NULL && global->clientpool != NULL) global->clientpool->Clean();
}
