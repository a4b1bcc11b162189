#include "engine/net/serverpool.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>

#include "core/compat.h"
#include "core/event_loop.h"
#include "core/global.h"
#include "core/log.h"
#include "core/performance.h"
#include "core/stats.h"
#include "engine/net/connection.h"
#include "engine/net/socket.h"
#include "engine/settings/general.h"

namespace {

// Without a general section: the shipped schema's values.
constexpr int DEFAULT_POOL_SIZE = 100;
constexpr int DEFAULT_POOL_TIMEOUT = 60;
// Seconds between two runs of the cleaner.
constexpr unsigned CLEAN_INTERVAL = 10;

// The general section's most sockets kept, and seconds one is kept.
int pool_capacity() { return general_section != NULL ? general_section->poolsize_get() : DEFAULT_POOL_SIZE; }
int pool_lifetime() { return general_section != NULL ? general_section->pooltimeout_get() : DEFAULT_POOL_TIMEOUT; }

std::optional<std::string> optional_text(const char* text) {
    if (text == NULL) return std::nullopt;
    return std::string(text);
}

// ASCII case only: schemes and host names are ASCII, and no locale is
// consulted for each byte.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_case(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
        if (a[i] != b[i] && ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

// An idle connection has nothing to read and a peer that has not closed: a
// readable socket holds a late answer, the server's close or TLS alert, and
// bytes of it would be taken for the next request's response.
bool idle_and_open(Socket* socket) {
    if (socket->fd < 0 || socket->in_len > 0 || socket->out_len > 0) return false;
    if (socket->ssl != NULL && SSL_pending(socket->ssl) > 0) return false;
    struct pollfd probe = {socket->fd, POLLIN | POLLRDHUP, 0};
    return poll(&probe, 1, 0) == 0;
}

int current_loop() {
    EventLoop* loop = event_loop_current();
    return loop != nullptr ? loop->index() : -1;
}

void log_key(const char* event, const serverpool_key_t& key) {
    putlog(LOG_DEBUG, "Connection Pool: %s: %s://%s:*@%s:%d ", event, key.protocol.c_str(),
           key.user ? key.user->c_str() : "", key.host.c_str(), key.port);
}

}  // namespace

serverpool_key_t::serverpool_key_t(const char* protocol, const char* host, int port, const char* user,
                                   const char* password)
    : protocol(protocol != NULL ? protocol : ""),
      host(host != NULL ? host : ""),
      port(port),
      user(optional_text(user)),
      password(optional_text(password)),
      encrypted(false),
      forward_type(FORWARD_DIRECT),
      route_port(0),
      source{INADDR_ANY} {}

bool serverpool_key_equal(const serverpool_key_t& a, const serverpool_key_t& b) {
    // The numbers first: they tell most keys apart at once.
    return a.port == b.port && a.route_port == b.route_port && a.source.s_addr == b.source.s_addr &&
           a.encrypted == b.encrypted && a.forward_type == b.forward_type &&
           equal_ignoring_case(a.protocol, b.protocol) && equal_ignoring_case(a.host, b.host) && a.user == b.user &&
           a.password == b.password && equal_ignoring_case(a.route_host, b.route_host) &&
           a.route_user == b.route_user && a.route_password == b.route_password && a.route_domain == b.route_domain;
}

ServerPool::ServerPool(time_t (*clock)()) : clock(clock), warn_level(0) { mutex_init_adaptive(&mutex); }

ServerPool::~ServerPool() {
    Clean(1);
    pthread_mutex_destroy(&mutex);
}

void ServerPool::Add(Socket* socket, const serverpool_key_t& key, bool client_bound) {
    if (socket == NULL) return;
    if (client_bound || key.protocol.empty() || key.host.empty() || !idle_and_open(socket)) {
        log_key("not kept", key);
        delete socket;
        return;
    }
    int capacity = pool_capacity();
    int inadequate = 0;
    // Every request takes this lock: the record (strings included) is built
    // and an evicted one destroyed outside it; inside, list nodes only move.
    std::list<serverpool_t> added{serverpool_t{socket, clock(), key, current_loop()}};
    std::list<serverpool_t> evicted;
    pthread_mutex_lock(&mutex);
    int count = static_cast<int>(servers.size());
    // A size of 0 still keeps one socket: only a non-empty pool evicts.
    if (count > 0 && count >= capacity) {
        evicted.splice(evicted.end(), servers, servers.begin());
        if (count != warn_level) inadequate = warn_level = count;
    }
    servers.splice(servers.end(), added);
    pthread_mutex_unlock(&mutex);

    if (inadequate > 0)
        putlog(LOG_ADVICE,
               "Connection Pool: size:%d is inadequate, consider increasing this, else reduce Connection Pool Timeout",
               inadequate);
    log_key("added", key);
    for (const serverpool_t& entry : evicted) delete entry.socket;
}

Socket* ServerPool::TakeMatch(const serverpool_key_t& key) {
    std::list<serverpool_t> taken;
    int loop = current_loop();
    pthread_mutex_lock(&mutex);
    // The oldest match parked by this flow's own loop comes first: that loop
    // has the socket registered already, another would register it anew.
    auto match = std::find_if(servers.begin(), servers.end(), [&](const serverpool_t& entry) {
        return entry.loop == loop && serverpool_key_equal(key, entry.key);
    });
    if (match == servers.end())
        match = std::find_if(servers.begin(), servers.end(),
                             [&](const serverpool_t& entry) { return serverpool_key_equal(key, entry.key); });
    if (match != servers.end()) taken.splice(taken.end(), servers, match);
    pthread_mutex_unlock(&mutex);
    return taken.empty() ? NULL : taken.front().socket;
}

Socket* ServerPool::Find(const serverpool_key_t& key) {
    while (Socket* socket = TakeMatch(key)) {
        if (idle_and_open(socket)) {
            if (performance_log != NULL) performance_log->set_connection_pool_hit(1);
            global->stats.Increment("connection pool", "hit");
            log_key("hit", key);
            return socket;
        }
        log_key("closed by the server", key);
        delete socket;
    }
    global->stats.Increment("connection pool", "miss");
    log_key("miss", key);
    return NULL;
}

void ServerPool::Clean(int all) {
    std::vector<Socket*> removed;
    pthread_mutex_lock(&mutex);
    int visited = CleanUnlocked(all, &removed);
    pthread_mutex_unlock(&mutex);
    if (visited > 0)
        putlog(LOG_DEBUG, "connection pool: deleted: %d of %d connections", static_cast<int>(removed.size()),
               visited);
    for (Socket* socket : removed) delete socket;
}

int ServerPool::CleanUnlocked(int all, std::vector<Socket*>* removed) {
    if (performance_log != NULL) performance_log->set_connection_pool_size(servers.size());
    time_t now = clock();
    int capacity = pool_capacity();
    int lifetime = pool_lifetime();
    int visited = 0;
    for (auto entry = servers.begin(); entry != servers.end();) {
        visited++;
        if (all != 0 || now >= entry->added + lifetime || visited > capacity) {
            removed->push_back(entry->socket);
            entry = servers.erase(entry);
        } else {
            ++entry;
        }
    }
    warn_level = 0;
    return visited;
}

int ServerPool::size() {
    pthread_mutex_lock(&mutex);
    int count = static_cast<int>(servers.size());
    pthread_mutex_unlock(&mutex);
    return count;
}

void* serverpool_clean(void*) {
    for (;;) {
        global->serverpool->Clean(0);
        sleep(CLEAN_INTERVAL);
    }
    return NULL;
}

void serverpool_release() {
    if (global != NULL && global->serverpool != NULL) global->serverpool->Clean(1);
}
