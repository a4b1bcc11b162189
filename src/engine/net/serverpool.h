#pragma once
// The server pool: idle connections to origin servers and upstream proxies,
// kept after a request so that a later request to the same place skips the
// connect. A socket is handed out only to a request whose key equals the
// one it was parked under, and only while it is idle and open. A cleaner
// thread expires the old ones.
//
// The sockets are kept in shards, one per event loop (and one for plain
// threads), each under a mutex of its own: a loop parks and takes its own
// sockets without a line that every loop writes. A running sequence number
// orders the sockets of all shards, so "oldest" keeps one meaning across
// them. Sockets leave a shard under its mutex but are destroyed (and so shut
// down) only after it is released.

#include <netinet/in.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/timers.h"

class Socket;

// Everything a pooled socket must share with the request that takes it:
// where it leads, how (route, TLS, source address) and as whom.
struct serverpool_key_t {
    // A direct, plain route from any source address; user and password are
    // absent when NULL.
    serverpool_key_t(const char* protocol, const char* host, int port, const char* user = NULL,
                     const char* password = NULL);

    std::string protocol;  // the request's scheme, compared without case
    // Where the socket leads: the origin server, or the upstream proxy for
    // requests forwarded to an HTTP proxy (its connections serve any
    // origin). The host is compared without case.
    std::string host;
    int port;
    std::optional<std::string> user;  // compared byte for byte
    std::optional<std::string> password;
    bool encrypted;          // TLS towards the server
    int forward_type;        // FORWARD_* of the route
    std::string route_host;  // the upstream proxy or SOCKS server, empty when direct
    int route_port;
    // The login the route was opened with: a SOCKS5 or NTLM login binds the
    // connection to it. Compared byte for byte.
    std::optional<std::string> route_user;
    std::optional<std::string> route_password;
    std::optional<std::string> route_domain;
    struct in_addr source;  // the outgoing address chosen for the request
};

struct serverpool_t {
    Socket* socket;
    time_t added;  // seconds of the pool's clock
    serverpool_key_t key;
    uint64_t sequence;  // the order it was parked in, across every shard
};

class ServerPool {
public:
    // `clock` gives the seconds the pool's time-out is measured in.
    explicit ServerPool(time_t (*clock)() = monotonic_seconds);
    // Cleans everything.
    ~ServerPool();
    ServerPool(const ServerPool&) = delete;
    ServerPool& operator=(const ServerPool&) = delete;

    // Parks an idle socket under the key; the pool owns it from now on. A
    // socket that is not reusable by another request is destroyed instead:
    // one that carried a connection-bound authentication exchange (NTLM,
    // Negotiate) for its client (`client_bound`), or one with unread input,
    // unsent output, or a peer that has closed.
    void Add(Socket* socket, const serverpool_key_t& key, bool client_bound);
    // Takes the oldest idle, open socket parked under an equal key out of the
    // pool; the caller owns it. NULL when there is none. Sockets found
    // readable or hung up on the way are destroyed.
    Socket* Find(const serverpool_key_t& key);
    // Destroys the expired sockets and those beyond the pool size; every
    // socket when `all` is non-zero.
    void Clean(int all);
    // How many sockets are parked.
    int size();

    // Shards: the loops' (loop index modulo LOOP_SHARDS, plus one) and the
    // plain threads' (0).
    static constexpr int LOOP_SHARDS = 16;
    static constexpr int SHARDS = LOOP_SHARDS + 1;

private:
    struct alignas(64) Shard {
        Shard();
        ~Shard();
        pthread_mutex_t mutex;
        std::list<serverpool_t> servers;  // oldest first
        // The list's length, changed under the mutex: the other loops pass
        // an empty shard without taking its lock.
        std::atomic<int> held{0};
    };
    // Where a match was seen, to be taken if it is still there.
    struct Sighting {
        int shard = -1;
        uint64_t sequence = 0;
    };

    Socket* TakeMatch(const serverpool_key_t& key);
    Socket* TakeFromShard(int shard, const serverpool_key_t& key, const uint64_t* sequence);
    Sighting OldestMatchElsewhere(int own, const serverpool_key_t& key);
    void EvictOldest(std::list<serverpool_t>* evicted);
    int CleanLocked(int all, std::vector<Socket*>* removed);

    time_t (*clock)();
    std::unique_ptr<Shard[]> shards_;
    std::atomic<uint64_t> next_sequence_{0};
    std::atomic<int> count_{0};  // sockets parked in every shard
    // The pool size at which the last "inadequate" warning was logged; 0
    // after every clean.
    std::atomic<int> warn_level_{0};
};

// True when two keys name the same server, route and credentials.
bool serverpool_key_equal(const serverpool_key_t& a, const serverpool_key_t& b);

// The cleaner thread: cleans GLOBAL.serverpool every 10 seconds.
void* serverpool_clean(void*);
// The descriptor-exhaustion clean-up of the process's server pool.
void serverpool_release();
