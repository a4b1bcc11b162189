#include "engine/upstream/upstream_auth.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/base64.h"
#include "core/log.h"
#include "core/mem.h"
#include "engine/http/header.h"
#include "engine/http/http_body.h"
#include "engine/http/proto_http.h"
#include "engine/http/protocol.h"
#include "engine/net/connection.h"
#include "engine/net/network.h"
#include "engine/net/socket.h"
#include "engine/upstream/server_connect.h"
#include "engine/upstream/upstream_ntlm.h"

namespace {

// Seconds the upstream has to send its NTLM challenge.
constexpr int NTLM_CHALLENGE_TIMEOUT = 1;

enum Scheme { SCHEME_NONE, SCHEME_BASIC, SCHEME_NTLM };

bool offers(const CONNECTION_T* connection, bool (*matches)(const std::string&)) {
    for (const HTTP_HEADER& line : connection->response->headers)
        if (strcasecmp(line.name.c_str(), "Proxy-Authenticate") == 0 && matches(line.value)) return true;
    return false;
}

bool is_ntlm_offer(const std::string& value) { return strcasecmp(value.c_str(), "NTLM") == 0; }
bool is_basic_offer(const std::string& value) { return strncasecmp(value.c_str(), "Basic", 5) == 0; }

// The scheme to answer with: one the upstream offers and the configured
// credentials can serve.
Scheme scheme_chosen(const CONNECTION_T* connection) {
    bool user = connection->proxy_user != NULL;
    if (user && connection->proxy_password != NULL && offers(connection, is_ntlm_offer)) return SCHEME_NTLM;
    if (user && offers(connection, is_basic_offer)) return SCHEME_BASIC;
    return SCHEME_NONE;
}

// The request goes to the upstream again: a CONNECT head alone, any other
// request with its buffered body.
void request_resend(CONNECTION_T* connection) {
    if (connection->request->type == HEADER_CONNECT)
        header_send(connection->request, connection, SIDE_SERVER, HEADER_SEND_PROXY);
    else
        request_send(connection);
}

// Reads the 407's body away. The socket has answered, so a later end of it
// is no sign of a stale pooled connection. When the upstream does not keep
// the connection, a request (not a CONNECT head, which is being set up)
// gets a new one. False when the connection cannot carry the answer.
bool challenge_take(CONNECTION_T* connection) {
    if (!http_transfer_discard(connection, SIDE_SERVER)) return false;
    connection->flags &= ~CONN_SERVER_REUSED;
    if (connection->keepalive_server) return true;
    if (connection->request->type == HEADER_CONNECT) return false;
    return protocol_reconnect(connection) >= 0;
}

void credentials_set(CONNECTION_T* connection, char* text) {
    free(connection->proxy_authorization);
    connection->proxy_authorization = text;
}

// The base64 challenge of an answer that carries one ("NTLM <challenge>").
const char* ntlm_challenge_of(const HEADER* answer) {
    for (const HTTP_HEADER& line : answer->headers)
        if (strcasecmp(line.name.c_str(), "Proxy-Authenticate") == 0 && strncasecmp(line.value.c_str(), "NTLM ", 5) == 0)
            return line.value.c_str() + 5;
    return NULL;
}

// Sends the negotiate message. A request with a body asks as a GET without
// it: the body goes only with the final message.
void ntlm_negotiate_send(CONNECTION_T* connection) {
    HEADER* request = connection->request;
    char* method = request->method;
    unsigned flags = request->flags;
    bool has_body = (flags & HEADER_HAS_LENGTH) != 0;
    if (has_body) {
        request->method = xstrdup("GET");
        request->flags &= ~HEADER_HAS_LENGTH;
    }
    credentials_set(connection, ntlm_negotiate_credentials(connection->proxy_user, connection->proxy_domain));
    request_resend(connection);
    if (has_body) {
        free(request->method);
        request->method = method;
        request->flags = flags;
    }
}

// The authenticate message for the challenge in `text`, the answer's body
// read away; NULL when the answer is not a usable challenge.
char* ntlm_answer(CONNECTION_T* connection, const char* text, bool* drained) {
    *drained = true;
    HEADER* answer = http_header_parse_response(text);
    if (answer == NULL) return NULL;
    const char* challenge = answer->code == 407 ? ntlm_challenge_of(answer) : NULL;
    char* credentials = challenge != NULL ? ntlm_authenticate_credentials(challenge, connection->proxy_user,
                                                                          connection->proxy_password)
                                          : NULL;
    if (credentials != NULL) {
        HEADER* response = connection->response;
        connection->response = answer;
        *drained = http_transfer_discard(connection, SIDE_SERVER) == 1;
        connection->response = response;
    }
    http_header_free(answer);
    return credentials;
}

}  // namespace

char* credentials_text(const char* scheme, const void* data, size_t length) {
    size_t scheme_length = strlen(scheme);
    size_t size = scheme_length + 1 + 4 * ((length + 2) / 3) + 1;
    char* text = static_cast<char*>(xmalloc(size));
    if (text == NULL) FATAL_ALLOC(size);
    memcpy(text, scheme, scheme_length);
    text[scheme_length] = ' ';
    to64frombits(reinterpret_cast<unsigned char*>(text) + scheme_length + 1, static_cast<const unsigned char*>(data),
                 length);
    return text;
}

char* basic_credentials(const char* user, const char* password) {
    std::string pair = std::string(user != NULL ? user : "") + ":" + (password != NULL ? password : "");
    return credentials_text("Basic", pair.data(), pair.size());
}

void proxy_credentials_drop(CONNECTION_T* connection) { credentials_set(connection, NULL); }

int proxy_authenticate(CONNECTION_T* connection) {
    if (connection->flags & CONN_STREAMED_BODY) {
        // The body is gone: the 407 goes on, and the connection is left in
        // no state to be kept.
        connection->keepalive_client = 0;
        connection->keepalive_server = 0;
        return PROXY_AUTH_NONE;
    }
    switch (scheme_chosen(connection)) {
    case SCHEME_NTLM: return send_ntlm_response(connection);
    case SCHEME_BASIC: return send_basic_response(connection);
    case SCHEME_NONE: break;
    }
    return PROXY_AUTH_NONE;
}

int send_basic_response(CONNECTION_T* connection) {
    if (!challenge_take(connection)) return PROXY_AUTH_FAILED;
    credentials_set(connection, basic_credentials(connection->proxy_user, connection->proxy_password));
    request_resend(connection);
    return PROXY_AUTH_SENT;
}

int send_ntlm_response(CONNECTION_T* connection) {
    if (connection->proxy_user == NULL || connection->proxy_password == NULL) return PROXY_AUTH_NONE;
    if (!challenge_take(connection)) return PROXY_AUTH_FAILED;
    ntlm_negotiate_send(connection);
    char* text = header_get(connection, SIDE_SERVER, NTLM_CHALLENGE_TIMEOUT);
    proxy_credentials_drop(connection);
    if (text == NULL) {
        putlog(LOG_WARNING, "request: no NTLM challenge from the upstream proxy");
        connection->keepalive_server = 0;
        return PROXY_AUTH_FAILED;
    }
    bool drained;
    char* credentials = ntlm_answer(connection, text, &drained);
    if (credentials == NULL) {
        // The upstream's word on the negotiation is its answer to the request.
        connection->server->PushFront(text, static_cast<int>(strlen(text)));
        free(text);
        return PROXY_AUTH_SENT;
    }
    free(text);
    if (!drained) {
        free(credentials);
        connection->keepalive_server = 0;
        return PROXY_AUTH_FAILED;
    }
    credentials_set(connection, credentials);
    request_resend(connection);
    return PROXY_AUTH_SENT;
}
