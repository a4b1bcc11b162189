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

// The shard of the calling flow's loop; 0 on a plain thread.
int own_shard() {
    EventLoop* loop = event_loop_current();
    return loop != nullptr ? 1 + loop->index() % ServerPool::LOOP_SHARDS : 0;
}

// A shard whose candidate was taken by another meanwhile is looked at again
// at most this often before the request makes a connection of its own.
constexpr int TAKE_ATTEMPTS = 3;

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

ServerPool::Shard::Shard() { mutex_init_adaptive(&mutex); }

ServerPool::Shard::~Shard() { pthread_mutex_destroy(&mutex); }

ServerPool::ServerPool(time_t (*clock)()) : clock(clock), shards_(new Shard[SHARDS]) {}

ServerPool::~ServerPool() { Clean(1); }

void ServerPool::Add(Socket* socket, const serverpool_key_t& key, bool client_bound) {
    if (socket == NULL) return;
    if (client_bound || key.protocol.empty() || key.host.empty() || !idle_and_open(socket)) {
        log_key("not kept", key);
        delete socket;
        return;
    }
    int capacity = pool_capacity();
    int inadequate = 0;
    // The record (strings included) is built and an evicted one destroyed
    // outside the shard's lock; inside, list nodes only move.
    std::list<serverpool_t> added{serverpool_t{socket, clock(), key, 0}};
    std::list<serverpool_t> evicted;
    // A size of 0 still keeps one socket: only a non-empty pool evicts.
    int count = count_.load(std::memory_order_relaxed);
    if (count > 0 && count >= capacity) {
        EvictOldest(&evicted);
        int warned = warn_level_.load(std::memory_order_relaxed);
        if (count != warned && warn_level_.compare_exchange_strong(warned, count)) inadequate = count;
    }
    Shard& shard = shards_[own_shard()];
    pthread_mutex_lock(&shard.mutex);
    added.front().sequence = next_sequence_.fetch_add(1, std::memory_order_relaxed);
    shard.servers.splice(shard.servers.end(), added);
    shard.held.fetch_add(1, std::memory_order_relaxed);
    pthread_mutex_unlock(&shard.mutex);
    count_.fetch_add(1, std::memory_order_relaxed);

    if (inadequate > 0)
        putlog(LOG_ADVICE,
               "Connection Pool: size:%d is inadequate, consider increasing this, else reduce Connection Pool Timeout",
               inadequate);
    log_key("added", key);
    for (const serverpool_t& entry : evicted) delete entry.socket;
}

void ServerPool::EvictOldest(std::list<serverpool_t>* evicted) {
    // Each shard's front is its oldest socket; the oldest front goes.
    for (int attempt = 0; attempt < TAKE_ATTEMPTS; attempt++) {
        Sighting oldest;
        for (int index = 0; index < SHARDS; index++) {
            Shard& shard = shards_[index];
            if (shard.held.load(std::memory_order_relaxed) == 0) continue;
            pthread_mutex_lock(&shard.mutex);
            if (!shard.servers.empty() && (oldest.shard < 0 || shard.servers.front().sequence < oldest.sequence))
                oldest = Sighting{index, shard.servers.front().sequence};
            pthread_mutex_unlock(&shard.mutex);
        }
        if (oldest.shard < 0) return;
        Shard& shard = shards_[oldest.shard];
        pthread_mutex_lock(&shard.mutex);
        bool still_there = !shard.servers.empty() && shard.servers.front().sequence == oldest.sequence;
        if (still_there) {
            evicted->splice(evicted->end(), shard.servers, shard.servers.begin());
            shard.held.fetch_sub(1, std::memory_order_relaxed);
        }
        pthread_mutex_unlock(&shard.mutex);
        if (still_there) {
            count_.fetch_sub(1, std::memory_order_relaxed);
            return;
        }
    }
}

Socket* ServerPool::TakeFromShard(int index, const serverpool_key_t& key, const uint64_t* sequence) {
    std::list<serverpool_t> taken;
    Shard& shard = shards_[index];
    pthread_mutex_lock(&shard.mutex);
    auto match = std::find_if(shard.servers.begin(), shard.servers.end(), [&](const serverpool_t& entry) {
        return (sequence == nullptr || entry.sequence == *sequence) && serverpool_key_equal(key, entry.key);
    });
    if (match != shard.servers.end()) {
        taken.splice(taken.end(), shard.servers, match);
        shard.held.fetch_sub(1, std::memory_order_relaxed);
    }
    pthread_mutex_unlock(&shard.mutex);
    if (taken.empty()) return NULL;
    count_.fetch_sub(1, std::memory_order_relaxed);
    return taken.front().socket;
}

ServerPool::Sighting ServerPool::OldestMatchElsewhere(int own, const serverpool_key_t& key) {
    Sighting oldest;
    for (int index = 0; index < SHARDS; index++) {
        Shard& shard = shards_[index];
        if (index == own || shard.held.load(std::memory_order_relaxed) == 0) continue;
        pthread_mutex_lock(&shard.mutex);
        auto match = std::find_if(shard.servers.begin(), shard.servers.end(),
                                  [&](const serverpool_t& entry) { return serverpool_key_equal(key, entry.key); });
        if (match != shard.servers.end() && (oldest.shard < 0 || match->sequence < oldest.sequence))
            oldest = Sighting{index, match->sequence};
        pthread_mutex_unlock(&shard.mutex);
    }
    return oldest;
}

Socket* ServerPool::TakeMatch(const serverpool_key_t& key) {
    // The oldest match parked by this flow's own loop comes first: that loop
    // has the socket registered already, another would register it anew.
    int own = own_shard();
    if (Socket* socket = TakeFromShard(own, key, nullptr)) return socket;
    if (count_.load(std::memory_order_relaxed) == 0) return NULL;
    for (int attempt = 0; attempt < TAKE_ATTEMPTS; attempt++) {
        Sighting oldest = OldestMatchElsewhere(own, key);
        if (oldest.shard < 0) return NULL;
        if (Socket* socket = TakeFromShard(oldest.shard, key, &oldest.sequence)) return socket;
    }
    return NULL;
}

Socket* ServerPool::Find(const serverpool_key_t& key) {
    while (Socket* socket = TakeMatch(key)) {
        if (idle_and_open(socket)) {
            if (performance_log != NULL) performance_log->set_connection_pool_hit(1);
            global->stats.Tally("connection pool", "hit");
            log_key("hit", key);
            return socket;
        }
        log_key("closed by the server", key);
        delete socket;
    }
    global->stats.Tally("connection pool", "miss");
    log_key("miss", key);
    return NULL;
}

void ServerPool::Clean(int all) {
    std::vector<Socket*> removed;
    // Every shard at once, taken in one order: the others hold one at a time.
    for (int index = 0; index < SHARDS; index++) pthread_mutex_lock(&shards_[index].mutex);
    int visited = CleanLocked(all, &removed);
    for (int index = SHARDS - 1; index >= 0; index--) pthread_mutex_unlock(&shards_[index].mutex);
    if (visited > 0)
        putlog(LOG_DEBUG, "connection pool: deleted: %d of %d connections", static_cast<int>(removed.size()),
               visited);
    for (Socket* socket : removed) delete socket;
}

int ServerPool::CleanLocked(int all, std::vector<Socket*>* removed) {
    using Entry = std::list<serverpool_t>::iterator;
    std::vector<Entry> next(SHARDS);
    size_t total = 0;
    for (int index = 0; index < SHARDS; index++) {
        next[index] = shards_[index].servers.begin();
        total += shards_[index].servers.size();
    }
    if (performance_log != NULL) performance_log->set_connection_pool_size(total);
    time_t now = clock();
    int capacity = pool_capacity();
    int lifetime = pool_lifetime();
    int visited = 0;
    // Oldest first across the shards, in the order the sockets were parked.
    for (;;) {
        int oldest = -1;
        for (int index = 0; index < SHARDS; index++)
            if (next[index] != shards_[index].servers.end() &&
                (oldest < 0 || next[index]->sequence < next[oldest]->sequence))
                oldest = index;
        if (oldest < 0) break;
        visited++;
        Entry entry = next[oldest];
        if (all != 0 || now >= entry->added + lifetime || visited > capacity) {
            removed->push_back(entry->socket);
            next[oldest] = shards_[oldest].servers.erase(entry);
            shards_[oldest].held.fetch_sub(1, std::memory_order_relaxed);
            count_.fetch_sub(1, std::memory_order_relaxed);
        } else {
            ++next[oldest];
        }
    }
    warn_level_.store(0, std::memory_order_relaxed);
    return visited;
}

int ServerPool::size() {
    int count = 0;
    for (int index = 0; index < SHARDS; index++) {
        Shard& shard = shards_[index];
        pthread_mutex_lock(&shard.mutex);
        count += static_cast<int>(shard.servers.size());
        pthread_mutex_unlock(&shard.mutex);
    }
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
