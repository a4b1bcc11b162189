#include "engine/net/connect.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/compat.h"
#include "core/log.h"
#include "core/misc.h"
#include "core/options.h"
#include "engine/net/descriptor.h"
#include "engine/net/dnscache.h"
#include "engine/net/network.h"

namespace {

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

}  // namespace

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
