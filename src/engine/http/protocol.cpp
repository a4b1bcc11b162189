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
#include "engine/http/header.h"
#include "engine/http/proto_http.h"
#include "engine/net/connect.h"
#include "engine/net/connection.h"
#include "engine/net/network.h"
#include "engine/net/socket.h"
#include "engine/net/tunnel.h"
#include "engine/pages/templates.h"
#include "engine/settings/general.h"
#include "engine/settings/network_section.h"
#include "engine/upstream/server_connect.h"
#include "engine/upstream/socks.h"
#include "engine/upstream/upstream_auth.h"
#include "engine/upstream/upstream_connect.h"

namespace {

// A request goes to the server at most this often: once more, on a new
// connection, after a pooled one turned out closed. Other pooled
// connections to a server that drops requests would fail the same way.
constexpr int SEND_ATTEMPTS_MAX = 2;

const char* text_or_dash(const char* text) { return text != NULL ? text : "-"; }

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
        bad_response_send(connection);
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

char* header_get_reconnect(CONNECTION_T* connection, int timeout) {
    for (int attempt = 0;; attempt++) {
        int outcome = HEADER_GET_NONE;
        char* text = header_get(connection, SIDE_SERVER, timeout, &outcome);
        if (text != NULL) {
            proxy_credentials_drop(connection);
            return text;
        }
        if (!worth_sending_again(connection, outcome) || attempt + 1 >= SEND_ATTEMPTS_MAX) {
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
