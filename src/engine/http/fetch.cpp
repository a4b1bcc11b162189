#include "engine/http/fetch.h"

#include <cstdlib>
#include <string>

#include "config/document.h"
#include "core/filebuf.h"
#include "core/mem.h"
#include "core/url.h"
#include "engine/http/header.h"
#include "engine/http/http_body.h"
#include "engine/http/proto_http.h"
#include "engine/http/protocol.h"
#include "engine/net/connection.h"
#include "engine/net/network.h"
#include "engine/upstream/server_connect.h"
#include "engine/upstream/upstream_auth.h"

namespace {

constexpr char FETCH_USER_AGENT[] = "Mozilla/4.0 (compatible; MSIE 5.5; Windows 98; Win 9x 4.90)";
constexpr char FETCH_ADDRESS[] = "127.0.0.1";

// An absolute-form HTTP/1.1 GET for the URL. The credentials go into the
// request itself, so that a request sent again on a new connection still
// carries them.
HEADER* fetch_request(const URL* url, const std::vector<HTTP_HEADER>* lines) {
    HEADER* request = header_new();
    request->type = HEADER_PROXY_REQUEST;
    request->version = HTTP_VERSION_1_1;
    request->port = url->port;
    header_field_set(&request->method, "GET");
    header_field_set(&request->protocol, url->protocol);
    header_field_set(&request->host, url->host);
    header_field_set(&request->file, url->file);
    header_field_set(&request->username, url->username);
    header_field_set(&request->password, url->password);
    if (lines != NULL) request->headers = *lines;
    else request->headers.push_back(HTTP_HEADER{1, "User-Agent", FETCH_USER_AGENT});
    if (url->username != NULL || url->password != NULL)
        request->authorization = basic_credentials(url->username, url->password);
    header_complete(request);
    return request;
}

CONNECTION_T* fetch_connection(HEADER* request) {
    CONNECTION_T* connection = connection_new();
    connection->flags = CONN_NO_CLIENT | CONN_NO_CALLBACK;
    connection->client_ip = xstrdup(FETCH_ADDRESS);
    connection->interface_ip = xstrdup(FETCH_ADDRESS);
    connection->logentry.client = FETCH_ADDRESS;
    connection->forward_type = FORWARD_DIRECT;
    connection->request = request;
    return connection;
}

// The answer's head and body, or NULL; CONNECTION_T.response is taken.
HTTPRESPONSE* answer_read(CONNECTION_T* connection) {
    char* text = header_get_reconnect(connection, HTTP_FETCH_TIMEOUT);
    if (text == NULL) return NULL;
    connection->response = http_header_parse_response(text);
    free(text);
    if (connection->response == NULL) return NULL;
    keepalive_check_server(connection);
    Filebuf* body = response_is_bodyless(connection)
                        ? NULL
                        : http_transfer_filebuf(connection, SIDE_SERVER, HTTP_FETCH_BODY_MAX);
    if (body == NULL) {
        connection->keepalive_server = 0;
        return NULL;
    }
    HTTPRESPONSE* response = static_cast<HTTPRESPONSE*>(xmalloc(sizeof(HTTPRESPONSE)));
    if (response == NULL) FATAL_ALLOC(sizeof(HTTPRESPONSE));
    response->header = connection->response;
    response->body = body;
    connection->response = NULL;
    return response;
}

void fetch_connection_free(CONNECTION_T* connection) {
    server_release(connection);
    http_header_free(connection->response);
    http_header_free(connection->request);
    connection_free(connection);
}

}  // namespace

void httpresponse_free(HTTPRESPONSE* response) {
    if (response == NULL) return;
    http_header_free(response->header);
    delete response->body;
    free(response);
}

HTTPRESPONSE* http_fetch(const URL* url, const std::vector<HTTP_HEADER>* lines) {
    if (url == NULL) return NULL;
    CONNECTION_T* connection = fetch_connection(fetch_request(url, lines));
    HTTPRESPONSE* response = NULL;
    if (protocol_start(connection) >= 0) {
        request_send(connection);
        response = answer_read(connection);
    }
    fetch_connection_free(connection);
    return response;
}

bool http_fetch_text(const std::string& text, ConfigFetched* answer, std::string* reason) {
    URL* url = url_parse(text.c_str());
    if (url == NULL) {
        *reason = "not a URL";
        return false;
    }
    HTTPRESPONSE* response = http_fetch(url, NULL);
    url_free(url);
    if (response == NULL) {
        *reason = "no answer";
        return false;
    }
    const HEADER* head = response->header;
    answer->status = head->code;
    answer->last_modified = head->last_modified != NULL ? head->last_modified : "";
    const Filebuf* got = response->body;
    if (got->size > 0) answer->body.assign(got->data, static_cast<size_t>(got->size));
    httpresponse_free(response);
    return true;
}
