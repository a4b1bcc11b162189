#include "engine/upstream/server_connect.h"

#include <arpa/inet.h>
#include <strings.h>

#include "core/global.h"
#include "core/log.h"
#include "core/performance.h"
#include "engine/http/header.h"
#include "engine/net/connect.h"
#include "engine/net/connection.h"
#include "engine/net/network.h"
#include "engine/net/serverpool.h"
#include "engine/net/socket.h"
#include "engine/settings/general.h"
#include "engine/settings/network_section.h"
#include "engine/upstream/socks.h"
#include "engine/upstream/upstream_connect.h"

namespace {

const char* text_or_dash(const char* text) { return text != NULL ? text : "-"; }

// Methods whose request may reach the server twice without a second effect.
bool is_idempotent(const char* method) {
    static const char* const idempotent[] = {"GET", "HEAD", "OPTIONS", "TRACE", "PUT", "DELETE"};
    if (method == NULL) return false;
    for (const char* name : idempotent)
        if (strcasecmp(method, name) == 0) return true;
    return false;
}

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

// Where a server socket leads and as whom: the request's server (or the
// upstream proxy it was forwarded to), its route, TLS and source address.
serverpool_key_t server_pool_key(CONNECTION_T* connection) {
    const HEADER* request = connection->request;
    bool through_proxy = connection->forward_type != FORWARD_DIRECT && connection->proxy_host != NULL;
    bool proxy_leads = connection->forward_type == FORWARD_HTTP && through_proxy;
    serverpool_key_t key(request->protocol, proxy_leads ? connection->proxy_host : request->host,
                         proxy_leads ? connection->proxy_port : request->port, request->username, request->password);
    key.encrypted = (connection->flags & CONN_ENCRYPT) != 0;
    key.forward_type = connection->forward_type;
    if (through_proxy) {
        key.route_host = connection->proxy_host;
        key.route_port = connection->proxy_port;
        if (connection->proxy_user != NULL) key.route_user = connection->proxy_user;
        if (connection->proxy_password != NULL) key.route_password = connection->proxy_password;
        if (connection->proxy_domain != NULL) key.route_domain = connection->proxy_domain;
    }
    if (network_section != NULL) key.source = network_section->interface_select(connection);
    return key;
}

// A server that authenticated the client's connection itself (NTLM,
// Negotiate) must not serve another client.
bool bound_to_client(const CONNECTION_T* connection) {
    const char* authorization = connection->request->authorization;
    return authorization != NULL &&
           (strncasecmp(authorization, "NTLM ", 5) == 0 || strncasecmp(authorization, "Negotiate ", 10) == 0);
}

}  // namespace

bool may_send_again(const HEADER* request) {
    return request->type != HEADER_CONNECT && !(request->flags & HEADER_HAS_LENGTH) && request->chunked != 1 &&
           is_idempotent(request->method);
}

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
    // Never another pooled connection: the retry is a new one.
    connection->keepalive_server = 0;
    return connect_new(connection);
}

Socket* server_pool_take(CONNECTION_T* connection) {
    if (global == NULL || global->serverpool == NULL) return NULL;
    return global->serverpool->Find(server_pool_key(connection));
}

void server_pool_park(CONNECTION_T* connection) {
    Socket* socket = connection->server;
    connection->server = NULL;
    if (global == NULL || global->serverpool == NULL) {
        delete socket;
        return;
    }
    global->serverpool->Add(socket, server_pool_key(connection), bound_to_client(connection));
}

void server_release(CONNECTION_T* connection) {
    if (connection->server != NULL && connection->keepalive_server == 1) {
        server_pool_park(connection);
        return;
    }
    delete connection->server;
    connection->server = NULL;
}

