#include "engine/http/protocol.h"

#include <arpa/inet.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "core/log.h"
#include "core/misc.h"
#include "core/performance.h"
#include "core/stats.h"
#include "engine/net/connection.h"
#include "engine/settings/general.h"
#include "engine/http/header.h"
#include "engine/net/network.h"
#include "engine/http/proto_http.h"
#include "engine/road/road_links.h"
#include "engine/net/socket.h"
#include "engine/upstream/socks.h"
#include "engine/upstream/upstream_auth.h"
#include "engine/upstream/upstream_connect.h"
#include "engine/settings/network_section.h"
#include "engine/net/connect.h"
#include "engine/net/tunnel.h"

namespace {

// A pooled connection that keeps failing is not tried for ever.
constexpr int RECONNECT_ATTEMPTS_MAX = 8;

const char* text_or_dash(const char* text) { return text != NULL ? text : "-"; }

int connect_timeout(const CONNECTION_T* connection) {
    return general_section != NULL ? general_section->ctimeout_get(connection) : SOCKET_IO_TIMEOUT;
}

int io_timeout(const CONNECTION_T* connection) {
    return general_section != NULL ? general_section->timeout_get(connection) : SOCKET_IO_TIMEOUT;
}

struct in_addr source_address(CONNECTION_T* connection) {
    if (network_section != NULL) return network_section->interface_select(connection);
    struct in_addr any;
    any.s_addr = htonl(INADDR_ANY);
    return any;
}

// Methods whose request may reach the server twice without a second effect.
bool is_idempotent(const char* method) {
    static const char* const idempotent[] = {"GET", "HEAD", "OPTIONS", "TRACE", "PUT", "DELETE"};
    if (method == NULL) return false;
    for (const char* name : idempotent)
        if (strcasecmp(method, name) == 0) return true;
    return false;
}

// Only a request that may be sent again takes a pooled connection: one the
// server dropped while it idled is then replaced without a trace.
bool may_send_again(const HEADER* request) {
    return request->type != HEADER_CONNECT && !(request->flags & HEADER_HAS_LENGTH) && request->chunked != 1 &&
           is_idempotent(request->method);
}

bool through_upstream(const CONNECTION_T* connection) { return connection->forward_type != FORWARD_DIRECT; }

// The log names the peer the proxy talks to: the upstream for an HTTP
// proxy, a SOCKS4 server or a CONNECT proxy; the request's host for SOCKS5
// and direct connections.
void peer_record(CONNECTION_T* connection) {
    LogEntry& entry = connection->logentry;
    int type = connection->forward_type;
    if (type == FORWARD_HTTP || type == FORWARD_SOCKS4 || type == FORWARD_CONNECT) {
        entry.peer = text_or_dash(connection->proxy_host);
    } else {
        entry.set_peercode(DIRECT);
        entry.peer = text_or_dash(connection->request->host);
    }
}

// TLS towards the server, when the request asked for it ("https" means
// nothing to a CONNECT request, whose client speaks for itself).
bool wants_tls(const CONNECTION_T* connection) {
    return (connection->flags & CONN_ENCRYPT) && connection->request->type != HEADER_CONNECT;
}

// The handshake that turns the new connection into a way to the request's
// server: 1, or a NET_ERR_* code after the failure was logged.
int route_open(CONNECTION_T* connection) {
    int result = 1;
    switch (connection->forward_type) {
    case FORWARD_SOCKS4:
        result = proxy_socks4(connection);
        if (result != 1) putlog(LOG_ERROR, "network: connection to socks4 server failed");
        break;
    case FORWARD_SOCKS5:
        result = proxy_socks5(connection);
        if (result != 1) putlog(LOG_ERROR, "network: connection to socks5 server failed");
        break;
    case FORWARD_CONNECT:
        if (proxy_connect(connection) != 1) {
            putlog(LOG_ERROR, "network: connection to proxy failed");
            result = NET_ERR_ADDRESS;
        }
        break;
    default: break;
    }
    return result;
}

// TLS within the connect time-out, naming the server for SNI.
bool tls_start(CONNECTION_T* connection) {
    Socket* socket = connection->server;
    const HEADER* request = connection->request;
    socket->SetTimeout(connect_timeout(connection));
    bool encrypted = socket->Encrypt(SOCKET_SSL_CLIENT, request->host) == 1;
    socket->SetTimeout(io_timeout(connection));
    if (!encrypted) putlog(LOG_ERROR, "network: TLS towards %s:%d failed", request->host, request->port);
    return encrypted;
}

void server_drop(CONNECTION_T* connection) {
    delete connection->server;
    connection->server = NULL;
}

// A new connection along the route: to the upstream, or straight to the
// request's server; then the route's handshake and TLS.
int connect_new(CONNECTION_T* connection) {
    const HEADER* request = connection->request;
    bool upstream = through_upstream(connection);
    if (connection->forward_type == FORWARD_HTTP && wants_tls(connection)) {
        // The forwarding rules never send an https request to an HTTP
        // upstream: TLS would go to the upstream itself.
        putlog(LOG_ERROR, "network: an https request cannot go through the HTTP proxy %s",
               text_or_dash(connection->proxy_host));
        return NET_ERR_ADDRESS;
    }
    const char* host = upstream ? connection->proxy_host : request->host;
    int port = upstream ? connection->proxy_port : request->port;
    if (host == NULL) return NET_ERR_ADDRESS;
    int fd = net_connect(host, port, source_address(connection), connect_timeout(connection));
    if (fd < 0) {
        if (connection->forward_type == FORWARD_HTTP) putlog(LOG_ERROR, "network: connection to proxy server failed");
        return fd;
    }
    connection->server = new Socket(fd);
    // The handshakes are part of connecting.
    connection->server->SetTimeout(connect_timeout(connection));
    int opened = route_open(connection);
    if (connection->server != NULL) connection->server->SetTimeout(io_timeout(connection));
    if (opened != 1) {
        server_drop(connection);
        return opened;
    }
    if (wants_tls(connection) && !tls_start(connection)) {
        server_drop(connection);
        return NET_ERR_ADDRESS;
    }
    return fd;
}

// The socket has ended (closed or reset by its peer) rather than stayed
// silent: nothing is buffered, and it polls readable with nothing to read.
bool socket_ended(const Socket* socket) {
    if (socket == NULL) return true;
    if (socket->in_len > 0) return false;
    struct pollfd watched = {socket->fd, POLLIN, 0};
    if (poll(&watched, 1, 0) <= 0) return false;
    if (watched.revents & (POLLERR | POLLHUP | POLLNVAL)) return true;
    char byte;
    ssize_t peeked = recv(socket->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return peeked == 0 || (peeked < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// The request goes again on a new connection only when the connection it
// went on came from the pool and was found closed before any byte of an
// answer: not after a time-out, not when the client has gone meanwhile,
// and never a request that may not reach the server twice.
bool worth_sending_again(CONNECTION_T* connection, int outcome) {
    if (outcome != HEADER_GET_NONE || !(connection->flags & CONN_SERVER_REUSED)) return false;
    if (!may_send_again(connection->request) && !(connection->flags & CONN_STREAMED_BODY)) return false;
    if (!socket_ended(connection->server)) return false;
    bool client_gone = !(connection->flags & CONN_NO_CLIENT) && socket_ended(connection->client);
    return !client_gone;
}

// The answer to a request whose server gave no head.
void answer_no_head(CONNECTION_T* connection, int outcome) {
    connection->keepalive_server = 0;
    if (outcome == HEADER_GET_REFUSED) {
        putlog(LOG_ERROR, "Bad response from server");
        template_send("badresponse", connection, 400);
        return;
    }
    template_send("noconnect", connection, 503);
}

// A client's CONNECT passed on to an HTTP upstream: true once the upstream
// opened the tunnel; otherwise the client has had "noconnect".
bool upstream_tunnel(CONNECTION_T* connection) {
    const HEADER* request = connection->request;
    int status = upstream_connect_exchange(connection, "request: authentication required by server for CONNECT to %s:%d");
    if (status >= 200 && status < 300) return true;
    if (status == 0)
        putlog(LOG_REQUEST, "error: failed CONNECT to %s:%d", text_or_dash(request->host), request->port);
    else
        putlog(LOG_ERROR, "request: failed CONNECT to %s:%d", text_or_dash(request->host), request->port);
    template_send("noconnect", connection, 503);
    return false;
}

}  // namespace

int protocol_start(CONNECTION_T* connection) {
    connection->keepalive_server = 0;
    peer_record(connection);
    if (may_send_again(connection->request)) {
        Socket* pooled = server_pool_take(connection);
        if (pooled != NULL) {
            pooled->SetTimeout(io_timeout(connection));
            connection->server = pooled;
            connection->flags |= CONN_SERVER_REUSED;
            connection->keepalive_server = 1;
            if (performance_log != NULL) performance_log->set_connection_pool_hit(1);
            return pooled->fd;
        }
    }
    return connect_new(connection);
}

int protocol_reconnect(CONNECTION_T* connection) {
    server_drop(connection);
    connection->flags &= ~CONN_SERVER_REUSED;
    if (connection->client != NULL) connection->client->Flush();
    return protocol_start(connection);
}

char* header_get_reconnect(CONNECTION_T* connection, int timeout) {
    for (int attempt = 0;; attempt++) {
        int outcome = HEADER_GET_NONE;
        char* text = header_get(connection, SIDE_SERVER, timeout, &outcome);
        if (text != NULL) {
            proxy_credentials_drop(connection);
            return text;
        }
        if (!worth_sending_again(connection, outcome) || attempt >= RECONNECT_ATTEMPTS_MAX) {
            proxy_credentials_drop(connection);
            answer_no_head(connection, outcome);
            return NULL;
        }
        if (connection->flags & CONN_STREAMED_BODY) {
            putlog(LOG_WARNING, "request: server dropped connection during direct POST");
            proxy_credentials_drop(connection);
            connection->keepalive_client = 0;
            connection->keepalive_server = 0;
            return NULL;
        }
        int result = protocol_reconnect(connection);
        if (result < 0) {
            proxy_credentials_drop(connection);
            template_send(error_to_template(result), connection, 503);
            return NULL;
        }
        request_send(connection);
    }
}

int protocol_connect(CONNECTION_T* connection) {
    const HEADER* request = connection->request;
    putlog(LOG_REQUEST, "CONNECT %s:%d", text_or_dash(request->host), request->port);
    statincr_connectrequests(connection->userstats);
    connection->keepalive_client = 0;
    connection->keepalive_server = 0;
    LogEntry& entry = connection->logentry;
    // Through an HTTP upstream the CONNECT itself goes on; every other
    // route is already the tunnel.
    bool established = connection->forward_type != FORWARD_HTTP || upstream_tunnel(connection);
    Socket* client = connection->client;
    if (established && client != NULL &&
        client->Write(CONNECT_ESTABLISHED, static_cast<int>(strlen(CONNECT_ESTABLISHED))) >= 0 &&
        client->Flush() >= 0) {
        putlog(LOG_DEBUG, "request: established CONNECT to %s:%d", text_or_dash(request->host), request->port);
        entry.status = 200;
        entry.size = static_cast<uint64_t>(net_proxy(connection, -1));
    }
    http_header_free(connection->response);
    connection->response = NULL;
    entry.Write();
    entry.apache_Write();
    return 0;
}
