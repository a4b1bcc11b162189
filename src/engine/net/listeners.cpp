#include "engine/net/listeners.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/compat.h"
#include "core/log.h"
#include "core/mem.h"
#include "core/options.h"
#include "engine/net/connection.h"
#include "engine/net/descriptor.h"
#include "engine/net/socket.h"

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

}  // namespace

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
