#include "engine/upstream/upstream_connect.h"

#include <cstdlib>

#include "core/log.h"
#include "core/mem.h"
#include "engine/http/header.h"
#include "engine/http/proto_http.h"
#include "engine/net/connection.h"
#include "engine/net/network.h"
#include "engine/net/socket.h"
#include "engine/settings/general.h"
#include "engine/upstream/upstream_auth.h"

namespace {

int io_timeout(const CONNECTION_T* connection) {
    return general_section != NULL ? general_section->timeout_get(connection) : SOCKET_IO_TIMEOUT;
}

// The next answer of the upstream as CONNECTION_T.response: false when
// none came or it could not be read.
bool answer_take(CONNECTION_T* connection) {
    char* text = header_get(connection, SIDE_SERVER, io_timeout(connection));
    proxy_credentials_drop(connection);
    http_header_free(connection->response);
    connection->response = text != NULL ? http_header_parse_response(text) : NULL;
    free(text);
    if (connection->response == NULL) return false;
    // A challenge is answered on the same connection when the upstream
    // keeps it; the answer that opens a tunnel has no say in keep-alive.
    if (connection->response->code == 407) keepalive_check_server(connection);
    return true;
}

// "CONNECT host:port" for the request's server.
HEADER* tunnel_head(const HEADER* request) {
    HEADER* head = header_new();
    head->type = HEADER_CONNECT;
    head->version = HTTP_VERSION_1_1;
    head->port = request->port;
    header_field_set(&head->method, "CONNECT");
    header_field_set(&head->protocol, "connect");
    header_field_set(&head->host, request->host);
    header_complete(head);
    return head;
}

}  // namespace

int upstream_connect_exchange(CONNECTION_T* connection, const char* challenge_line) {
    const HEADER* request = connection->request;
    if (header_send(request, connection, SIDE_SERVER, HEADER_SEND_PROXY) < 0) return 0;
    for (;;) {
        if (!answer_take(connection)) return 0;
        int status = connection->response->code;
        if (status != 407 || (connection->flags & CONN_PROXY_AUTH)) return status;
        if (proxy_authenticate(connection) != PROXY_AUTH_SENT) return status;
        putlog(LOG_DEBUG, challenge_line, request->host, request->port);
        connection->flags |= CONN_PROXY_AUTH;
    }
}

int proxy_connect(CONNECTION_T* connection) {
    HEADER* request = connection->request;
    HEADER* response = connection->response;
    // Every tunnel has its own handshake, whatever an earlier one did.
    connection->flags &= ~CONN_PROXY_AUTH;
    connection->request = tunnel_head(request);
    connection->response = NULL;
    int status =
        upstream_connect_exchange(connection, "request: authentication required by proxy server for CONNECT to %s:%d");
    http_header_free(connection->request);
    http_header_free(connection->response);
    connection->request = request;
    connection->response = response;
    return status >= 200 && status < 300 ? 1 : -1;
}
