#include "engine/net/network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "core/compat.h"
#include "core/encode.h"
#include "core/filebuf.h"
#include "core/global.h"
#include "core/hash.h"
#include "core/log.h"
#include "core/mem.h"
#include "core/misc.h"
#include "core/options.h"
#include "core/performance.h"
#include "core/stats.h"
#include "engine/net/connection.h"
#include "engine/cache/cache.h"
#include "engine/settings/general.h"
#include "engine/net/socket.h"
#include "config/rules/rule.h"

namespace {

struct Listener {
    int in_use;
    int fd;
    int port;
    char* address;  // NULL: every address
};

Listener socklist[NET_MAX_LISTENERS];

// errno of the accept failure being waited out; 0 while accepting works.
int accept_failure = 0;

constexpr int DEFAULT_SOMAXCONN = 25;
constexpr int CHUNK_LINE_MAX = 64;
constexpr int CHUNK_TRAILER_LINES_MAX = 64;

// ---- seams towards parts that are not built yet ----

// A relay waits for the next block up to the general section's connect
// time-out for the request's profiles, and for a chunk's lines up to its I/O
// time-out; without the section (tools, tests) the socket's own time-out.
int relay_timeout(const CONNECTION_T* connection, const Socket* socket) {
    return general_section != NULL ? general_section->ctimeout_get(connection) : socket->Timeout();
}
int line_timeout(const CONNECTION_T* connection, const Socket* socket) {
    return general_section != NULL ? general_section->timeout_get(connection) : socket->Timeout();
}

// Asking also makes an object that nobody else reads invalid: without its
// client the download would be for nobody.
bool cache_has_other_readers(CONNECTION_T* connection) {
    return cache_section != NULL && connection->cachemap != NULL &&
           cache_section->refcount(connection->cachemap) > 1;
}

// ---- counting ----

void stat_count(const char* group, const char* counter) {
    if (global != NULL) global->stats.Increment(group, counter);
}

enum PerfEvent { PERF_NEW_CONNECTION, PERF_CONNECTION_FAIL, PERF_DNS_HIT, PERF_DNS_MISS, PERF_DNS_FAIL };

void perf_count(PerfEvent event) {
    if (performance_log == NULL) return;
    switch (event) {
    case PERF_NEW_CONNECTION: performance_log->set_new_connection(1); break;
    case PERF_CONNECTION_FAIL: performance_log->set_connection_fail(1); break;
    case PERF_DNS_HIT: performance_log->set_dns_hit(1); break;
    case PERF_DNS_MISS: performance_log->set_dns_miss(1); break;
    case PERF_DNS_FAIL: performance_log->set_dns_fail(1); break;
    }
}

// ---- small helpers ----

int seconds_to_ms(int seconds) {
    if (seconds < 0) return -1;
    return seconds > INT_MAX / 1000 ? INT_MAX : seconds * 1000;
}

// poll, repeated after a signal. Returns what poll returns otherwise.
int poll_again_on_signal(struct pollfd* fds, nfds_t count, int timeout_ms) {
    for (;;) {
        int ready = p_poll(fds, count, timeout_ms);
        if (ready >= 0 || errno != EINTR) return ready;
    }
}

constexpr short FAULT_EVENTS = POLLERR | POLLHUP | POLLNVAL;

int get_int_option(int fd, int level, int name) {
    int value = 0;
    socklen_t length = sizeof(value);
    getsockopt(fd, level, name, &value, &length);
    return value;
}

void set_int_option(int fd, int level, int name, int value) { setsockopt(fd, level, name, &value, sizeof(value)); }

int set_nonblocking(int fd, bool on) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return flags;
    return fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
}

Socket* side_socket(CONNECTION_T* connection, int side) {
    return side == SIDE_SERVER ? connection->server : connection->client;
}

Socket* other_socket(CONNECTION_T* connection, int side) {
    return side == SIDE_SERVER ? connection->client : connection->server;
}

// The copy block of a relay, on the heap so that -b cannot overflow a stack.
class RelayBlock {
public:
    RelayBlock() : size_(socket_block_size()), data_(new char[size_]) {}
    char* data() { return data_.get(); }
    int size(int64_t left) const { return left >= 0 && left < size_ ? static_cast<int>(left) : size_; }

private:
    int size_;
    std::unique_ptr<char[]> data_;
};

// Input events to ask of the socket on the other side of a relay: none once
// it holds a block's worth, so a client cannot make the proxy buffer without
// bound; its faults are reported all the same.
short other_side_events(const Socket* other) { return other->in_len < socket_block_size() ? POLLIN : 0; }

// ---- listeners ----

int read_somaxconn() {
    FILE* file = s_fopen("/proc/sys/net/core/somaxconn", "r");
    int value = DEFAULT_SOMAXCONN;
    if (file != NULL) {
        if (fscanf(file, "%d", &value) != 1 || value <= 0) value = DEFAULT_SOMAXCONN;
        fclose(file);
    }
    return value;
}

int first_free_listener() {
    for (int i = 0; i < NET_MAX_LISTENERS; i++)
        if (!socklist[i].in_use) return i;
    return -1;
}

void log_listener_buffers(int fd) {
    putlog(LOG_NETWORK, "System Default TCP Buffer size for client->corvadine->website %d bytes",
           get_int_option(fd, SOL_SOCKET, SO_RCVBUF));
    putlog(LOG_NETWORK, "System Default TCP Buffer size for client<-corvadine<-website %d bytes ",
           get_int_option(fd, SOL_SOCKET, SO_SNDBUF));
    if (SND_BUF > 0) {
        set_int_option(fd, SOL_SOCKET, SO_RCVBUF, SND_BUF / 2);
        putlog(LOG_NETWORK, "TCP Buffer size for client->corvadine->website in bytes Requested[%d], Allowed[%d]",
               (SND_BUF / 2) * 2, get_int_option(fd, SOL_SOCKET, SO_RCVBUF));
    }
    if (RCV_BUF > 0) {
        set_int_option(fd, SOL_SOCKET, SO_SNDBUF, RCV_BUF / 2);
        putlog(LOG_NETWORK, "TCP Buffer size for client<-corvadine<-website in bytes Requested[%d], Allowed[%d]",
               (RCV_BUF / 2) * 2, get_int_option(fd, SOL_SOCKET, SO_SNDBUF));
    }
}

// Sets the TCP keep-alive tuning; the probe count goes only with the
// interval. With `report` every value is logged as the system has it.
void apply_keepalive_tuning(int fd, bool report) {
    if (report) {
        putlog(LOG_NETWORK, "System Default TCP_KEEPIDLE %d seconds", get_int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE));
        putlog(LOG_NETWORK, "System Default TCP_KEEPINTVL %d seconds",
               get_int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL));
        putlog(LOG_NETWORK, "System Default TCP_KEEPCNT %d probes", get_int_option(fd, IPPROTO_TCP, TCP_KEEPCNT));
    }
    if (TCP_KEEPIDLE_TIME > 0) {
        set_int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE, TCP_KEEPIDLE_TIME);
        if (report)
            putlog(LOG_NETWORK, "Changed TCP_KEEPIDLE to %d seconds", get_int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE));
    }
    if (TCP_KEEPINTVL_TIME > 0) {
        set_int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL, TCP_KEEPINTVL_TIME);
        if (report)
            putlog(LOG_NETWORK, "Changed TCP_KEEPINTVL to %d seconds",
                   get_int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL));
        if (TCP_KEEPCNT_COUNTS > 0) {
            set_int_option(fd, IPPROTO_TCP, TCP_KEEPCNT, TCP_KEEPCNT_COUNTS);
            if (report)
                putlog(LOG_NETWORK, "Changed TCP_KEEPCNT to %d probes", get_int_option(fd, IPPROTO_TCP, TCP_KEEPCNT));
        }
    }
}

// The system's reason for the failed call, as a log line gives it.
std::string system_failure(const char* call, int error) { return std::string(call) + ": " + strerror(error); }

// A listening socket on the port: its descriptor, or -1 with *reason saying
// why there is none.
int open_listener(int port, const char* address, int backlog, std::string* reason) {
    struct sockaddr_in local;
    memset(&local, 0, sizeof(local));
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<uint16_t>(port));
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (address != NULL && inet_pton(AF_INET, address, &local.sin_addr) != 1) {
        *reason = "not an IPv4 address";
        return -1;
    }
    int fd = s_socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        *reason = system_failure("socket", errno);
        return -1;
    }
    set_int_option(fd, SOL_SOCKET, SO_REUSEADDR, 1);
    set_int_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    set_int_option(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    log_listener_buffers(fd);
    apply_keepalive_tuning(fd, true);
    // Non-blocking: a client that vanishes between poll and accept must not
    // hold up the accept loop.
    const char* failed = NULL;
    if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 || set_nonblocking(fd, true) != 0) failed = "fcntl";
    else if (bind(fd, reinterpret_cast<struct sockaddr*>(&local), sizeof(local)) != 0) failed = "bind";
    else if (listen(fd, backlog) != 0) failed = "listen";
    if (failed != NULL) {
        *reason = system_failure(failed, errno);
        close(fd);
        return -1;
    }
    return fd;
}

// ---- accepting ----

// Failures that only mean this one client is gone (or was refused by a
// filter); the next ready listener is tried and nothing is logged.
bool accept_failure_is_transient(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == ECONNABORTED || error == EINTR || error == EPROTO ||
           error == EPERM || error == ENOTSOCK;
}

int accept_client(int listener, struct sockaddr_in* peer) {
    socklen_t length = sizeof(*peer);
    int fd = accept4(listener, reinterpret_cast<struct sockaddr*>(peer), &length, SOCK_CLOEXEC);
    if (fd >= 0 || (errno != EMFILE && errno != ENFILE) || accept_failure != 0) return fd;
    // The first time descriptors run out, the pooled connections are freed
    // and the accept is tried again.
    length = sizeof(*peer);
    return s_accept(listener, reinterpret_cast<struct sockaddr*>(peer), &length);
}

// Logs an accept failure once per run of failures with the same cause.
void note_accept_failure(int error) {
    if (accept_failure_is_transient(error) || error == accept_failure) return;
    accept_failure = error;
    putlog(LOG_ERROR, "error: network: [system: accept:%d:%s], in %s, failed to accept a new connection", error,
           strerror(error), "net_accept");
}

char* address_text(const struct in_addr& address) {
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &address, text, sizeof(text)) == NULL) s_strncpy(text, "0.0.0.0", sizeof(text));
    return xstrdup(text);
}

CONNECTION_T* connection_for_client(int fd, const struct sockaddr_in& peer, int port) {
    CONNECTION_T* connection = connection_new();
    connection->client = new Socket(fd);
    connection->interface_port = port;
    connection->client_ip = address_text(peer.sin_addr);
    connection->logentry.set_client_address(connection->client_ip);
    struct sockaddr_in local;
    socklen_t length = sizeof(local);
    if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&local), &length) == 0) {
        connection->interface_ip = address_text(local.sin_addr);
    } else {
        int error = errno;
        putlog(LOG_ERROR,
               "error: network: [system: getsockname:%d:%s], in %s, problem in accepting a new connection", error,
               strerror(error), "net_accept");
        connection->interface_ip = xstrdup(connection->client_ip);
    }
    return connection;
}

// ---- outgoing connections ----

HOSTENT* hostent_from_address(const struct in_addr& address) {
    HOSTENT* host = static_cast<HOSTENT*>(xmalloc(sizeof(HOSTENT)));
    if (host == NULL) FATAL_ALLOC(sizeof(HOSTENT));
    host->addr = static_cast<char*>(xmalloc(4));
    if (host->addr == NULL) FATAL_ALLOC(4);
    memcpy(host->addr, &address, 4);
    host->len = 4;
    return host;
}

void prepare_outgoing(int fd) {
    set_int_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    set_int_option(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    if (RCV_BUF > 0) set_int_option(fd, SOL_SOCKET, SO_RCVBUF, RCV_BUF / 2);
    if (SND_BUF > 0) set_int_option(fd, SOL_SOCKET, SO_SNDBUF, SND_BUF / 2);
    if (TCP_KEEPCNT_COUNTS > 0) set_int_option(fd, IPPROTO_TCP, TCP_KEEPCNT, TCP_KEEPCNT_COUNTS);
    apply_keepalive_tuning(fd, false);
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    set_nonblocking(fd, true);
}

void bind_source(int fd, struct in_addr source) {
    if (source.s_addr == htonl(INADDR_ANY)) return;
    struct sockaddr_in local;
    memset(&local, 0, sizeof(local));
    local.sin_family = AF_INET;
    local.sin_addr = source;
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&local), sizeof(local)) != 0) {
        char* text = address_text(source);
        putlog(LOG_NETWORK, "error: failed to bind on %s for outgoing connection", text);
        free(text);
    }
}

// Connects the non-blocking descriptor: true once the connection stands.
bool complete_connect(int fd, const struct sockaddr_in& remote, int timeout) {
    if (connect(fd, reinterpret_cast<const struct sockaddr*>(&remote), sizeof(remote)) == 0) return true;
    if (errno != EINPROGRESS && errno != EINTR) return false;
    struct pollfd entry = {fd, POLLOUT, 0};
    int ready = poll_again_on_signal(&entry, 1, seconds_to_ms(timeout));
    bool connected = ready == 1 && !(entry.revents & FAULT_EVENTS) && get_int_option(fd, SOL_SOCKET, SO_ERROR) == 0;
    if (!connected)
        putlog(LOG_ERROR,
               "network: socket lost while trying to make a network connection, reduce load and restart the service");
    return connected;
}

int connect_failed(int code) {
    stat_count("network", "failed connections");
    perf_count(PERF_CONNECTION_FAIL);
    return code;
}

// ---- host-name cache ----

// The cached address of key, copied into text; false when there is none
// young enough (an old one is dropped). The caller holds the cache mutex.
bool dnscache_lookup(const char* key, time_t now, char* text, size_t size) {
    HASH_LIST* entry = hash_search(global->dnscache, key);
    if (entry == NULL) return false;
    if (now - entry->time <= DNSCACHE_MAX_AGE) {
        s_strncpy(text, static_cast<const char*>(entry->value), size);
        return true;
    }
    hash_purge(global->dnscache, key);
    return false;
}

void dnscache_store(const char* key, const char* text, time_t now) {
    if (global == NULL) return;
    pthread_mutex_lock(&global->dnscache_mutex);
    if (hash_search(global->dnscache, key) == NULL) {
        HASH_LIST* entry = hash_insert(global->dnscache, key, xstrdup(text));
        if (entry != NULL) entry->time = now;
    }
    pthread_mutex_unlock(&global->dnscache_mutex);
}

bool dnscache_find(const char* key, time_t now, char* text, size_t size) {
    if (global == NULL) return false;
    pthread_mutex_lock(&global->dnscache_mutex);
    bool found = dnscache_lookup(key, now, text, size);
    pthread_mutex_unlock(&global->dnscache_mutex);
    return found;
}

// ---- chunked bodies ----

bool chunk_failed(CONNECTION_T* connection) {
    connection->flags |= CONN_FAILED;
    return false;
}

// Parses "<hex>[ ][;extension]\r\n". False for anything else, including a
// size that does not fit 60 bits.
bool parse_chunk_size(const char* line, int64_t* size) {
    int64_t value = 0;
    int digits = 0;
    const char* p = line;
    for (; *p != '\0'; p++, digits++) {
        int digit;
        if (*p >= '0' && *p <= '9') digit = *p - '0';
        else if (*p >= 'a' && *p <= 'f') digit = *p - 'a' + 10;
        else if (*p >= 'A' && *p <= 'F') digit = *p - 'A' + 10;
        else break;
        if (digits >= 15) return false;
        value = value * 16 + digit;
    }
    if (digits == 0) return false;
    while (*p == ' ' || *p == '\t') p++;
    if (*p == ';') p = strchr(p, '\n') != NULL ? strchr(p, '\n') : p;
    if (*p == '\r') p++;
    if (*p != '\n' || p[1] != '\0') return false;
    *size = value;
    return true;
}

// Reads one line that must be empty: 1 yes, 0 another line, -1 none.
int read_empty_line(const CONNECTION_T* connection, Socket* socket) {
    char line[3];
    int got = socket->GetLine(line, sizeof(line), line_timeout(connection, socket));
    if (got <= 0) return -1;
    return line[0] == '\n' || (line[0] == '\r' && line[1] == '\n') ? 1 : 0;
}

// The trailer and the empty line that end a chunked body.
bool consume_trailer(const CONNECTION_T* connection, Socket* socket) {
    for (int lines = 0; lines < CHUNK_TRAILER_LINES_MAX; lines++) {
        int empty = read_empty_line(connection, socket);
        if (empty != 0) return empty == 1;
    }
    return false;
}

}  // namespace

// ---- listeners ----

void net_init() {
    for (Listener& entry : socklist) entry = Listener{0, -1, 0, NULL};
    accept_failure = 0;
}

int net_listen(int port, const char* address) {
    int somaxconn = read_somaxconn();
    putlog(LOG_NETWORK, "default system somaxconn: %d", somaxconn);
    if (address != NULL && address[0] == '\0') address = NULL;
    const char* shown = address != NULL ? address : "0.0.0.0";
    int index = first_free_listener();
    int fd = -1;
    std::string reason;
    if (index < 0) reason = "all " + std::to_string(NET_MAX_LISTENERS) + " listeners are open";
    else if (port <= 0 || port > 65535) reason = "no such port";
    else fd = open_listener(port, address, MAXTHREADS < somaxconn ? MAXTHREADS : somaxconn, &reason);
    if (fd < 0) {
        putlog(LOG_NETWORK, "error: failed to bind to %s:%d", shown, port);
        putlog(LOG_ERROR, "network: cannot listen on %s:%d: %s", shown, port, reason.c_str());
        return -1;
    }
    socklist[index] = Listener{1, fd, port, address != NULL ? xstrdup(address) : NULL};
    putlog(LOG_NETWORK, "listening on %s:%d", shown, port);
    return index;
}

int net_listener_count() {
    int open = 0;
    for (const Listener& entry : socklist) open += entry.in_use ? 1 : 0;
    return open;
}

void net_listen_closeall() {
    for (Listener& entry : socklist) {
        if (!entry.in_use) continue;
        close(entry.fd);
        free(entry.address);
        entry = Listener{0, -1, 0, NULL};
    }
}

CONNECTION_T* net_accept(int timeout) {
    struct pollfd fds[NET_MAX_LISTENERS];
    nfds_t count = 0;
    while (count < NET_MAX_LISTENERS && socklist[count].in_use) {
        fds[count] = {socklist[count].fd, POLLIN, 0};
        count++;
    }
    if (p_poll(fds, count, seconds_to_ms(timeout)) <= 0) return NULL;
    for (nfds_t i = 0; i < count; i++) {
        if (!(fds[i].revents & POLLIN)) continue;
        struct sockaddr_in peer;
        int fd = accept_client(fds[i].fd, &peer);
        if (fd < 0) {
            note_accept_failure(errno);
            continue;
        }
        accept_failure = 0;
        return connection_for_client(fd, peer, socklist[i].port);
    }
    return NULL;
}

bool net_accept_failing() { return accept_failure != 0; }

// ---- outgoing connections ----

int net_connect(const char* host, int port) { return net_connect(host, port, -1); }

int net_connect(const char* host, int port, int timeout) {
    struct in_addr any;
    any.s_addr = htonl(INADDR_ANY);
    return net_connect(host, port, any, timeout);
}

int net_connect(const char* host, int port, struct in_addr source, int timeout) {
    if (host == NULL || host[0] == '\0' || port <= 0 || port > 65535) return connect_failed(NET_ERR_ADDRESS);
    HOSTENT* resolved = net_dns(host);
    if (resolved == NULL) {
        stat_count("network", "DNS failures");
        return connect_failed(NET_ERR_DNS);
    }
    struct sockaddr_in remote;
    memset(&remote, 0, sizeof(remote));
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<uint16_t>(port));
    memcpy(&remote.sin_addr, resolved->addr, 4);
    hostent_free(resolved);

    int fd = s_socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return connect_failed(NET_ERR_CONNECT);
    prepare_outgoing(fd);
    bind_source(fd, source);
    if (!complete_connect(fd, remote, timeout)) {
        close(fd);
        return connect_failed(NET_ERR_CONNECT);
    }
    set_nonblocking(fd, false);
    stat_count("network", "successful connections");
    perf_count(PERF_NEW_CONNECTION);
    return fd;
}

// ---- host-name cache ----

HOSTENT* net_dns(const char* host) {
    if (host == NULL || host[0] == '\0') return NULL;
    struct in_addr address;
    if (isip(host) && inet_pton(AF_INET, host, &address) == 1) return hostent_from_address(address);
    if (strlen(host) > DNSCACHE_KEY_MAX) {
        perf_count(PERF_DNS_FAIL);
        putlog(LOG_ERROR, "DNS: failed: %.*s", DNSCACHE_KEY_MAX, host);
        return NULL;
    }
    char key[DNSCACHE_KEY_MAX + 1];
    s_strncpy(key, host, sizeof(key));
    string_tolower(key);

    time_t now = time(NULL);
    char text[INET_ADDRSTRLEN];
    if (dnscache_find(key, now, text, sizeof(text)) && inet_pton(AF_INET, text, &address) == 1) {
        perf_count(PERF_DNS_HIT);
        stat_count("DNS cache", "hit");
        putlog(LOG_DEBUG, "DNS: cache: hit: %s -> %s", key, text);
        return hostent_from_address(address);
    }
    // Resolved outside the lock: one slow name must not hold up the others.
    HOSTENT* resolved = p_gethostbyname(key);
    if (resolved == NULL) {
        perf_count(PERF_DNS_FAIL);
        putlog(LOG_ERROR, "DNS: failed: %s", key);
        return NULL;
    }
    inet_ntop(AF_INET, resolved->addr, text, sizeof(text));
    dnscache_store(key, text, now);
    perf_count(PERF_DNS_MISS);
    stat_count("DNS cache", "miss");
    putlog(LOG_DEBUG, "DNS: cache: insert: %s -> %s", key, text);
    return resolved;
}

void dnscache_clean(void*) {
    if (global == NULL) return;
    pthread_mutex_lock(&global->dnscache_mutex);
    // hash_expire drops entries of exactly the age given; a look-up still
    // takes those, so only older ones go.
    hash_expire(global->dnscache, DNSCACHE_MAX_AGE + 1);
    pthread_mutex_unlock(&global->dnscache_mutex);
}

// ---- sending buffers ----

int64_t net_filebuf_send(Filebuf* buf, CONNECTION_T* connection, int side) {
    int64_t size = buf != NULL && buf->data != NULL ? buf->size : 0;
    if (side == SIDE_CLIENT && (connection->flags & CONN_NO_CLIENT)) return size;
    Socket* socket = side_socket(connection, side);
    if (socket == NULL) return -1;
    return socket->WriteFilebuf(buf);
}

int64_t net_filebuf_send_chunked(Filebuf* buf, CONNECTION_T* connection, int side) {
    int64_t size = buf != NULL && buf->data != NULL ? buf->size : 0;
    if (side == SIDE_CLIENT && (connection->flags & CONN_NO_CLIENT)) return size;
    Socket* socket = side_socket(connection, side);
    if (socket == NULL) return -1;
    int block = BLOCKSIZE > 0 ? BLOCKSIZE : 8192;
    int64_t sent = 0;
    while (sent < size) {
        int length = size - sent < block ? static_cast<int>(size - sent) : block;
        if (socket->PutSock("%x\r\n", length) < 0 || socket->Write(buf->data + sent, length) < 0 ||
            socket->Write("\r\n", 2) < 0) {
            // A cut body must not end like a whole one: no last chunk.
            socket->Flush();
            return -1;
        }
        sent += length;
    }
    if (socket->Write("0\r\n\r\n", 5) < 0) return -1;
    socket->Flush();
    return sent;
}

// ---- counted and until-close reads, and relaying ----

namespace {

enum RelayEvent { RELAY_STOP, RELAY_SOURCE_INPUT, RELAY_SOURCE_FAULT, RELAY_OTHER_EVENT, RELAY_NOTHING };

// Waits up to the relay time-out for input on the source (none when it
// already holds some) while watching the other socket, which may be NULL.
RelayEvent relay_wait(Socket* source, Socket* other, int timeout, short* other_events) {
    struct pollfd fds[2] = {{source->fd, POLLIN, 0}, {other != NULL ? other->fd : -1, 0, 0}};
    if (other != NULL) fds[1].events = other_side_events(other);
    int ready = poll_again_on_signal(fds, other != NULL ? 2 : 1,
                                     source->in_len > 0 ? 0 : seconds_to_ms(timeout));
    if (ready < 0 || (ready == 0 && source->in_len == 0)) return RELAY_STOP;
    if (source->in_len > 0 || (fds[0].revents & POLLIN)) return RELAY_SOURCE_INPUT;
    if (fds[0].revents & FAULT_EVENTS) return RELAY_SOURCE_FAULT;
    *other_events = fds[1].revents;
    return other != NULL && fds[1].revents != 0 ? RELAY_OTHER_EVENT : RELAY_NOTHING;
}

// Reads the next block, at most what is left of len (-1: no limit). The
// bytes read, or 0 to stop (with *ended_cleanly set at the end of stream).
int relay_read(Socket* source, RelayBlock& block, int64_t* len, bool* ended_cleanly) {
    int got = source->Read(block.data(), block.size(*len));
    if (got == 0) *ended_cleanly = true;
    if (got <= 0) return 0;
    if (*len != -1) *len -= got;
    return got;
}

// A counted read is complete when every byte came; one to the end of the
// stream only when the stream ended cleanly (not on a time-out or error).
bool relay_complete(int64_t len, bool ended_cleanly) { return len == -1 ? ended_cleanly : len == 0; }

}  // namespace

bool net_continue_without_client(CONNECTION_T* connection, int side) {
    if (side != SIDE_SERVER || !(connection->flags & CONN_CACHE_CREATE) || !cache_has_other_readers(connection))
        return false;
    putlog(LOG_ERROR, "network: allowing transfer with no client to continue");
    delete connection->client;
    connection->client = NULL;
    connection->flags |= CONN_NO_CLIENT;
    return true;
}

int net_filebuf_read(Filebuf* buf, CONNECTION_T* connection, int side, int64_t len, int64_t limit) {
    if (len == 0) return 1;
    Socket* source = side_socket(connection, side);
    Socket* other = other_socket(connection, side);
    RelayBlock block;
    bool ended_cleanly = false;
    bool reading = source != NULL;
    int timeout = reading ? relay_timeout(connection, source) : 0;
    while (reading && (len == -1 || len > 0)) {
        short other_events = 0;
        switch (relay_wait(source, other, timeout, &other_events)) {
        case RELAY_SOURCE_INPUT: {
            int got = relay_read(source, block, &len, &ended_cleanly);
            if (got > 0 && buf != NULL && buf->size + got > limit) {
                putlog(LOG_ERROR, "network: body larger than %lld bytes refused", static_cast<long long>(limit));
                got = 0;
            }
            if (got > 0 && buf != NULL) buf->Add(block.data(), got);
            reading = got > 0;
            break;
        }
        case RELAY_SOURCE_FAULT:
            putlog(LOG_ERROR, "network: sock1 lost while reading data, system overloaded or network disrupted");
            reading = false;
            break;
        case RELAY_OTHER_EVENT:
            // Early bytes from the other side (a pipelined request) are kept.
            if (other_events & POLLIN) {
                reading = other->Read(NULL, -1) > 0;
            } else {
                putlog(LOG_ERROR, "network: sock2 lost while reading data, system overloaded or network disrupted");
                reading = false;
            }
            break;
        case RELAY_NOTHING: break;
        case RELAY_STOP: reading = false; break;
        }
    }
    if (relay_complete(len, ended_cleanly)) return 1;
    connection->flags |= CONN_FAILED;
    return 0;
}

int net_read_block(CONNECTION_T* connection, int side, char* data, int len) {
    Socket* source = side_socket(connection, side);
    if (source == NULL || data == NULL || len <= 0) return -1;
    Socket* other = other_socket(connection, side);
    int timeout = relay_timeout(connection, source);
    for (;;) {
        short other_events = 0;
        switch (relay_wait(source, other, timeout, &other_events)) {
        case RELAY_SOURCE_INPUT: {
            int got = source->Read(data, len);
            return got >= 0 ? got : -1;
        }
        case RELAY_SOURCE_FAULT:
            putlog(LOG_ERROR, "network: sock1 lost while reading data, system overloaded or network disrupted");
            return -1;
        case RELAY_OTHER_EVENT:
            // Early bytes from the other side (a pipelined request) are kept;
            // its end means nobody waits for this body any more.
            if ((other_events & POLLIN) && other->Read(NULL, -1) > 0) break;
            putlog(LOG_ERROR, "network: sock2 lost while reading data, system overloaded or network disrupted");
            return -1;
        case RELAY_NOTHING: break;
        case RELAY_STOP: return -1;
        }
    }
}

int64_t net_transfer(CONNECTION_T* connection, int side, int64_t len) {
    Socket* source = side_socket(connection, side);
    RelayBlock block;
    int64_t total = 0;
    bool ended_cleanly = false;
    bool relaying = source != NULL;
    int timeout = relaying ? relay_timeout(connection, source) : 0;
    while (relaying && (len == -1 || len > 0)) {
        Socket* destination = other_socket(connection, side);
        short other_events = 0;
        switch (relay_wait(source, destination, timeout, &other_events)) {
        case RELAY_SOURCE_INPUT: {
            int got = relay_read(source, block, &len, &ended_cleanly);
            total += got;
            relaying = got > 0;
            if (relaying && destination != NULL && destination->Write(block.data(), got) < 0)
                relaying = net_continue_without_client(connection, side);
            break;
        }
        case RELAY_SOURCE_FAULT:
            putlog(LOG_ERROR,
                   "network: client socket lost while transferring data between sockets, system overloaded or "
                   "network disrupted");
            relaying = false;
            break;
        case RELAY_OTHER_EVENT:
            if (destination->Read(NULL, -1) <= 0) relaying = net_continue_without_client(connection, side);
            break;
        case RELAY_NOTHING: break;
        case RELAY_STOP: relaying = false; break;
        }
    }
    Socket* destination = other_socket(connection, side);
    if (destination != NULL) destination->Flush();
    if (!relay_complete(len, ended_cleanly)) {
        putlog(LOG_DEBUG, "network: transfer failed");
        connection->flags |= CONN_FAILED;
    }
    return total;
}

// ---- chunked bodies ----

int net_chunk_size_read(CONNECTION_T* connection, int side, int64_t* size) {
    Socket* source = side_socket(connection, side);
    if (source == NULL) return chunk_failed(connection);
    char line[CHUNK_LINE_MAX + 1];
    int got = source->GetLine(line, sizeof(line), line_timeout(connection, source));
    // A line that filled the whole buffer was longer than a size line may be.
    if (got <= 0 || got >= static_cast<int>(sizeof(line)) || !parse_chunk_size(line, size))
        return chunk_failed(connection);
    return 1;
}

int net_chunk_end_read(CONNECTION_T* connection, int side) {
    Socket* source = side_socket(connection, side);
    if (source == NULL || read_empty_line(connection, source) != 1) return chunk_failed(connection);
    return 1;
}

int net_chunk_trailer_read(CONNECTION_T* connection, int side) {
    Socket* source = side_socket(connection, side);
    if (source == NULL || !consume_trailer(connection, source)) return chunk_failed(connection);
    return 1;
}

int64_t net_transfer_chunked(CONNECTION_T* connection, int side) {
    Socket* source = side_socket(connection, side);
    int64_t total = 0;
    for (;;) {
        int64_t size = 0;
        if (!net_chunk_size_read(connection, side, &size)) return total;
        Socket* destination = other_socket(connection, side);
        if (size == 0) {
            if (!consume_trailer(connection, source)) chunk_failed(connection);
            else if (destination != NULL && destination->Write("0\r\n\r\n", 5) < 0) chunk_failed(connection);
            return total;
        }
        if (destination != NULL && destination->PutSock("%llx\r\n", static_cast<unsigned long long>(size)) < 0) {
            chunk_failed(connection);
            return total;
        }
        int64_t got = net_transfer(connection, side, size);
        total += got;
        if (got != size) return total;
        destination = other_socket(connection, side);
        if (read_empty_line(connection, source) != 1 || (destination != NULL && destination->Write("\r\n", 2) < 0)) {
            chunk_failed(connection);
            return total;
        }
    }
}

int net_filebuf_read_chunked(Filebuf* buf, CONNECTION_T* connection, int side, int64_t limit) {
    Socket* source = side_socket(connection, side);
    for (;;) {
        int64_t size = 0;
        if (!net_chunk_size_read(connection, side, &size)) return 0;
        if (size == 0) return consume_trailer(connection, source) ? 1 : chunk_failed(connection);
        if (buf != NULL && size > limit - buf->size) return chunk_failed(connection);
        if (!net_filebuf_read(buf, connection, side, size, limit)) return 0;
        if (read_empty_line(connection, source) != 1) return chunk_failed(connection);
    }
}

// ---- the CONNECT tunnel ----

namespace {

// The most one splice moves: what the tunnel's pipe holds.
constexpr int SPLICE_PIPE_SIZE = 1048576;
// A wake-up that found nothing to move: neither an end nor a failure.
constexpr int64_t TUNNEL_NOTHING_NOW = -2;

// The pipe a tunnel splices through; unusable when the process is out of
// descriptors, in which case the tunnel copies.
//
// splice(2) waits on a socket whose descriptor blocks, whatever flags it is
// given, so a peer that stops reading would hold the worker for good. While
// the pipe exists both descriptors are non-blocking and a full socket is
// waited for with the I/O time-out. The sockets' own reads and writes pass
// MSG_DONTWAIT, so the mode changes nothing else; it is restored after.
class SplicePipe {
public:
    SplicePipe(Socket* a, Socket* b) : sockets{a, b} {
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
            fds[0] = fds[1] = -1;
            return;
        }
        // A larger pipe means fewer calls per megabyte; the default size is
        // still correct when the system refuses.
        fcntl(fds[1], F_SETPIPE_SZ, SPLICE_PIPE_SIZE);
        for (int i = 0; i < 2; i++) {
            was_blocking[i] = !(fcntl(sockets[i]->fd, F_GETFL) & O_NONBLOCK);
            if (was_blocking[i]) set_nonblocking(sockets[i]->fd, true);
        }
    }
    ~SplicePipe() {
        if (!Usable()) return;
        for (int i = 0; i < 2; i++)
            if (was_blocking[i] && sockets[i]->fd >= 0) set_nonblocking(sockets[i]->fd, false);
        for (int fd : fds) close(fd);
    }
    SplicePipe(const SplicePipe&) = delete;
    SplicePipe& operator=(const SplicePipe&) = delete;

    bool Usable() const { return fds[0] >= 0; }
    const int* Fds() const { return fds; }

private:
    Socket* sockets[2];
    bool was_blocking[2] = {false, false};
    int fds[2];
};

// One move across the tunnel: spliced when both sockets allow it, else
// copied through the block. The bytes moved, 0 at the end of the stream, -1
// on failure, or TUNNEL_NOTHING_NOW.
int64_t tunnel_move(Socket* from, Socket* to, const SplicePipe& pipe, RelayBlock& block, int64_t left) {
    if (pipe.Usable() && from->CanSplice() && to->CanSplice()) {
        bool ended = false;
        int64_t most = left == -1 || left > SPLICE_PIPE_SIZE ? SPLICE_PIPE_SIZE : left;
        int64_t moved = from->SpliceTo(to, pipe.Fds(), most, &ended);
        if (ended) return 0;
        return moved == 0 ? TUNNEL_NOTHING_NOW : moved;
    }
    int got = from->Read(block.data(), block.size(left));
    if (got <= 0) return got;
    return to->Write(block.data(), got) < 0 ? -1 : got;
}

}  // namespace

int64_t net_proxy(CONNECTION_T* connection, int64_t len) {
    Socket* ends[2] = {connection->client, connection->server};
    if (ends[0] == NULL || ends[1] == NULL) return 0;
    static const char* const lost[2] = {
        "network: active client socket lost while trying to make a connection, system overloaded or network "
        "disrupted",
        "network: active outgoing socket lost while trying to reach a network host, system overloaded or network "
        "disrupted"};
    RelayBlock block;
    SplicePipe pipe(ends[0], ends[1]);
    bool reading[2] = {true, true};
    int64_t moved = 0;
    bool done = false;
    while (!done && (reading[0] || reading[1]) && (len == -1 || moved < len)) {
        struct pollfd fds[2];
        bool buffered = false;
        for (int i = 0; i < 2; i++) {
            fds[i] = {ends[i]->fd, static_cast<short>(reading[i] ? POLLIN : 0), 0};
            buffered = buffered || (reading[i] && ends[i]->in_len > 0);
        }
        int ready = poll_again_on_signal(fds, 2, buffered ? 0 : seconds_to_ms(TUNNEL_IDLE_TIMEOUT));
        if (ready < 0) break;
        if (ready == 0 && !buffered) {
            putlog(LOG_NETWORK, "network: tunnel idle for %d seconds, closed", TUNNEL_IDLE_TIMEOUT);
            break;
        }
        for (int i = 0; i < 2 && !done; i++) {
            Socket* from = ends[i];
            Socket* to = ends[1 - i];
            if (!reading[i]) {
                // The end that finished sending can still vanish altogether.
                if (fds[i].revents & FAULT_EVENTS) done = true;
                continue;
            }
            if (from->in_len > 0 || (fds[i].revents & POLLIN)) {
                int64_t got = tunnel_move(from, to, pipe, block, len == -1 ? -1 : len - moved);
                if (got == 0) {
                    // One side finished: pass the end on, keep relaying the other way.
                    reading[i] = false;
                    if (!to->ssl_active) shutdown(to->fd, SHUT_WR);
                } else if (got > 0) {
                    moved += got;
                } else if (got != TUNNEL_NOTHING_NOW) {
                    done = true;
                }
            } else if (fds[i].revents & FAULT_EVENTS) {
                putlog(LOG_ERROR, "%s", lost[i]);
                done = true;
            }
        }
    }
    return moved;
}

// ---- the network section ----

NetworkSection* network_section = NULL;

namespace {

constexpr int LISTEN_ENABLED = 0, LISTEN_PORT = 2, LISTEN_ADDRESS = 3;
constexpr int INTERFACE_ENABLED = 0, INTERFACE_PROFILES = 2, INTERFACE_ADDRESS = 3;

SectionLayout network_layout() {
    return SectionLayout{{}, {{BOOL, STRING, INT, STRING}, {BOOL, STRING, STRING_LIST, STRING}}};
}

}  // namespace

NetworkSection::NetworkSection() : Section("network", SECTION_RWLOCK, network_layout()) { update_locked(); }

void NetworkSection::update() {
    listeners.clear();
    for (const Item& item : subsections[0].items)
        listeners.push_back(ListenRule{item.fields[LISTEN_ENABLED].int_value == 1,
                                       item.fields[LISTEN_PORT].int_value, item.fields[LISTEN_ADDRESS].value});
    interfaces.clear();
    for (const Item& item : subsections[1].items)
        interfaces.push_back(InterfaceRule{item.fields[INTERFACE_ENABLED].int_value != 0,
                                           item.fields[INTERFACE_PROFILES].list_value,
                                           item.fields[INTERFACE_ADDRESS].value});
}

int NetworkSection::check() {
    // Copied under the lock: opening a listener logs, and no log line is
    // written while a section lock is held for longer than needed.
    read_lock();
    std::vector<ListenRule> rules = listeners;
    unlock();
    int asked = 0;
    for (const ListenRule& rule : rules) {
        if (!rule.enabled || rule.port == -1) continue;
        net_listen(rule.port, rule.address.c_str());
        asked++;
    }
    return asked;
}

struct in_addr NetworkSection::interface_select(CONNECTION_T* connection) {
    struct in_addr source;
    source.s_addr = htonl(INADDR_ANY);
    std::string chosen;
    read_lock();
    for (const InterfaceRule& rule : interfaces) {
        if (!rule.enabled || profile_find(connection->profiles, rule.profiles) != 1) continue;
        chosen = rule.address;
        break;
    }
    unlock();
    if (chosen.empty()) return source;
    putlog(LOG_NETWORK, "binding outgoing connection to %s", chosen.c_str());
    if (inet_pton(AF_INET, chosen.c_str(), &source) != 1) source.s_addr = htonl(INADDR_ANY);
    return source;
}
