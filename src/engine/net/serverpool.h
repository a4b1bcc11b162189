#pragma once
// The server pool: idle connections to origin servers and upstream proxies,
// kept after a request so that a later request to the same place skips the
// connect. A socket is handed out only to a request whose key equals the
// one it was parked under, and only while it is idle and open. A cleaner
// thread expires the old ones.
//
// Sockets leave the list under the pool's mutex but are destroyed (and so
// shut down) only after it is released.

#include <netinet/in.h>
#include <pthread.h>

#include <ctime>
#include <list>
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
    int loop;  // the event loop that parked it, -1 for a plain thread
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

private:
    Socket* TakeMatch(const serverpool_key_t& key);
    int CleanUnlocked(int all, std::vector<Socket*>* removed);

    time_t (*clock)();
    pthread_mutex_t mutex;  // guards servers and warn_level
    std::list<serverpool_t> servers;  // oldest first
    // The pool size at which the last "inadequate" warning was logged; 0
    // after every clean.
    int warn_level;
};

// True when two keys name the same server, route and credentials.
bool serverpool_key_equal(const serverpool_key_t& a, const serverpool_key_t& b);

// The cleaner thread: cleans GLOBAL.serverpool every 10 seconds.
void* serverpool_clean(void*);
// The descriptor-exhaustion clean-up of the process's server pool.
void serverpool_release();
