#include "engine/protocol.h"

#include <arpa/inet.h>

#include <cstring>

#include "core/log.h"
#include "core/misc.h"
#include "core/performance.h"
#include "core/stats.h"
#include "engine/connection.h"
#include "engine/general.h"
#include "engine/header.h"
#include "engine/network.h"
#include "engine/proto_http.h"
#include "engine/road_links.h"
#include "engine/socket.h"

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

bool may_take_pooled(const HEADER* request) {
    return request->type != HEADER_CONNECT && !(request->flags & HEADER_HAS_LENGTH) && request->chunked != 1;
}

// A new connection straight to the request's server; TLS on top when the
// request asked for it.
int connect_direct(CONNECTION_T* connection) {
    const HEADER* request = connection->request;
    int fd = net_connect(request->host, request->port, source_address(connection), connect_timeout(connection));
    if (fd < 0) return fd;
    Socket* socket = new Socket(fd);
    socket->SetTimeout(io_timeout(connection));
    if ((connection->flags & CONN_ENCRYPT) && !socket->Encrypt(SOCKET_SSL_CLIENT, request->host)) {
        putlog(LOG_ERROR, "network: TLS towards %s:%d failed", request->host, request->port);
        delete socket;
        return NET_ERR_ADDRESS;
    }
    connection->server = socket;
    return fd;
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

}  // namespace

int protocol_start(CONNECTION_T* connection) {
    connection->keepalive_server = 0;
    const HEADER* request = connection->request;
    if (connection->forward_type != FORWARD_DIRECT) {
        // TODO(forwarding): upstream HTTP proxies, SOCKS4, SOCKS5 and CONNECT
        // through a proxy come with the forwarding section.
        putlog(LOG_ERROR, "network: no route of type %d to %s", connection->forward_type, text_or_dash(request->host));
        return NET_ERR_ADDRESS;
    }
    connection->logentry.set_peercode(DIRECT);
    connection->logentry.peer = text_or_dash(request->host);
    if (may_take_pooled(request)) {
        Socket* pooled = server_pool_take(connection);
        if (pooled != NULL) {
            pooled->SetTimeout(io_timeout(connection));
            connection->server = pooled;
            connection->flags |= CONN_SERVER_REUSED;
            connection->keepalive_server = 1;
            return pooled->fd;
        }
    }
    return connect_direct(connection);
}

int protocol_reconnect(CONNECTION_T* connection) {
    delete connection->server;
    connection->server = NULL;
    connection->flags &= ~CONN_SERVER_REUSED;
    if (connection->client != NULL) connection->client->Flush();
    return protocol_start(connection);
}

char* header_get_reconnect(CONNECTION_T* connection, int timeout) {
    for (int attempt = 0;; attempt++) {
        int outcome = HEADER_GET_NONE;
        char* text = header_get(connection, SIDE_SERVER, timeout, &outcome);
        if (text != NULL) return text;
        // Only a connection that may have been closed under us while idle
        // (pooled), or one just used for an authentication exchange, is
        // worth a second try.
        bool replaceable = (connection->flags & CONN_SERVER_REUSED) ||
                           (attempt == 0 && (connection->flags & CONN_PROXY_AUTH));
        if (outcome == HEADER_GET_REFUSED || !replaceable || attempt >= RECONNECT_ATTEMPTS_MAX) {
            answer_no_head(connection, outcome);
            return NULL;
        }
        if (connection->flags & CONN_STREAMED_BODY) {
            putlog(LOG_WARNING, "request: server dropped connection during direct POST");
            connection->keepalive_client = 0;
            return NULL;
        }
        int result = protocol_reconnect(connection);
        if (result < 0) {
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
    // TODO(forwarding): through an HTTP upstream proxy the CONNECT is passed
    // on and the proxy's answer awaited first.
    connection->keepalive_client = 0;
    connection->keepalive_server = 0;
    LogEntry& entry = connection->logentry;
    Socket* client = connection->client;
    if (client != NULL && client->Write(CONNECT_ESTABLISHED, static_cast<int>(strlen(CONNECT_ESTABLISHED))) >= 0 &&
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
