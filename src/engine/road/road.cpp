#include "engine/road/road.h"

#include <poll.h>
#include <strings.h>

#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "core/filebuf.h"
#include "core/global.h"
#include "core/log.h"
#include "core/mem.h"
#include "core/misc.h"
#include "core/options.h"
#include "core/performance.h"
#include "core/stats.h"
#include "core/threads.h"
#include "core/url.h"
#include "engine/cache/cache_relay.h"
#include "engine/http/content_coding.h"
#include "engine/http/header.h"
#include "engine/http/http_body.h"
#include "engine/http/proto_http.h"
#include "engine/http/protocol.h"
#include "engine/http/urlcommand.h"
#include "engine/net/clientpool.h"
#include "engine/net/connection.h"
#include "engine/net/network.h"
#include "engine/net/socket.h"
#include "engine/pages/command_pages.h"
#include "engine/pages/templates.h"
#include "engine/road/processors.h"
#include "engine/road/road_points.h"
#include "engine/settings/general.h"
#include "engine/upstream/route.h"
#include "engine/upstream/server_connect.h"
#include "engine/upstream/upstream_auth.h"

namespace {

constexpr int DEFAULT_TIMEOUT = 60;

const char* text_or_empty(const char* text) { return text != NULL ? text : ""; }

// ---- the worker slot ----

void slot_replace(char** field, const char* value) {
    // A text the slot holds already (the address of a kept-alive client,
    // the method) is kept, not copied again.
    if (*field != NULL && value != NULL && strcmp(*field, value) == 0) return;
    free(*field);
    *field = value != NULL ? xstrdup(value) : NULL;
}

void slot_begin(const CONNECTION_T* connection) {
    pthread_mutex_lock(&threadlistlock);
    THREAD_SLOT& slot = threads[connection->slot];
    slot.state = THREAD_IN_USE;
    slot.requests = connection->requests;
    slot_replace(&slot.ip, connection->client_ip);
    pthread_mutex_unlock(&threadlistlock);
}

void slot_describe(const CONNECTION_T* connection) {
    pthread_mutex_lock(&threadlistlock);
    THREAD_SLOT& slot = threads[connection->slot];
    slot_replace(&slot.ip, connection->client_ip);
    slot_replace(&slot.url, connection->request->url);
    slot_replace(&slot.method, connection->request->method);
    pthread_mutex_unlock(&threadlistlock);
}

// ---- small steps ----

int general_timeout(const CONNECTION_T* connection, int (GeneralSection::*getter)(const CONNECTION_T*) const) {
    return general_section != NULL ? (general_section->*getter)(connection) : DEFAULT_TIMEOUT;
}

// Refuses the request with the page and status; the connection is closed
// after it.
int refuse(CONNECTION_T* connection, const char* page, int status) {
    connection->keepalive_client = 0;
    template_send(page, connection, status);
    return 0;
}

// A number's decimal text, as std::to_string writes it, in the caller's
// buffer.
std::string_view decimal(int64_t value, char (&digits)[24]) {
    std::to_chars_result printed = std::to_chars(digits, digits + sizeof(digits), value);
    return std::string_view(digits, static_cast<size_t>(printed.ptr - digits));
}

void variables_start(CONNECTION_T* connection) {
    char digits[24];
    connection_variable_set(connection, "IP", text_or_empty(connection->client_ip));
    std::string_view port = decimal(connection->interface_port, digits);
    connection_variable_set(connection, "PORT", port);
    LogEntry& entry = connection->logentry;
    entry.interface_port.assign(port);
    connection_variable_set(connection, "TIME", decimal(static_cast<unsigned>(time(NULL)), digits));
    const char* interface = text_or_empty(connection->interface_ip);
    connection_variable_set(connection, "INTERFACE", interface);
    entry.interface_ip = interface;
    connection_variable_set(connection, "VERSION", PRODUCT_VERSION);
    connection_variable_set(connection, "CLIENTID", decimal(connection->clientid, digits));
    entry.client_id = connection->clientid;
}

// The target's variables, URL included: the pages of the answers before the
// access checks (the limits') name it too. They are set again once an
// origin-form request has taken its host.
void variables_target(CONNECTION_T* connection) {
    const HEADER* request = connection->request;
    char digits[24];
    if (request->host != NULL) connection_variable_set(connection, "HTTP_HOST", request->host);
    connection_variable_set(connection, "HTTP_FILE", text_or_empty(request->file));
    connection_variable_set(connection, "HTTP_METHOD", text_or_empty(request->method));
    connection_variable_set(connection, "HTTP_PROTO", text_or_empty(request->protocol));
    connection_variable_set(connection, "HTTP_PORT", decimal(request->port, digits));
    connection_variable_set(connection, "URL", text_or_empty(request->url));
}

void log_record_request(CONNECTION_T* connection) {
    const HEADER* request = connection->request;
    LogEntry& entry = connection->logentry;
    entry.method = text_or_empty(request->method);
    entry.url = text_or_empty(request->url);
    if (request->user_agent != NULL) entry.useragent = request->user_agent;
    if (request->referer != NULL) entry.http_referer = request->referer;
    statincr_hosts(connection->userstats, request->host);
}

// ---- the request head ----

// The head from the client, or NULL when the request ends here.
char* request_head_read(CONNECTION_T* connection) {
    int timeout = connection->requests == 0 ? general_timeout(connection, &GeneralSection::timeout_get)
                                            : general_timeout(connection, &GeneralSection::keeptimeout_get);
    int outcome = HEADER_GET_NONE;
    char* text = header_get(connection, SIDE_CLIENT, timeout, &outcome);
    connection->logentry.Reset();
    if (text != NULL) return text;
    connection->keepalive_client = 0;
    if (outcome == HEADER_GET_REFUSED) {
        putlog(LOG_WARNING, "request: oversized or binary header from %s", connection->client_ip);
        template_send("badrequest", connection, 400);
    } else if (connection->requests == 0) {
        putlog(LOG_WARNING, "request: timeout waiting for header from %s", connection->client_ip);
    }
    return NULL;
}

// Parses the head: the request, or NULL after "badrequest" went out (with
// 505 for a version this proxy does not speak).
HEADER* request_parse(CONNECTION_T* connection, const char* text, const char* failure) {
    int outcome = REQUEST_MALFORMED;
    HEADER* request = text != NULL ? http_header_parse_request(text, &outcome) : NULL;
    if (request == NULL) {
        if (connection->requests == 0) putlog(LOG_WARNING, failure, connection->client_ip);
        refuse(connection, "badrequest", outcome == REQUEST_VERSION_UNSUPPORTED ? 505 : 400);
        return NULL;
    }
    if (request->x_forwarded_for != NULL) connection->logentry.client = request->x_forwarded_for;
    return request;
}

// Stage 5 over the raw head: the rewritten text, NULL when nothing is left.
char* request_head_rewrite(CONNECTION_T* connection, char* text) {
    Filebuf buf;
    buf.Add(text, static_cast<int64_t>(strlen(text)) + 1);
    free(text);
    processors.Execute(PROCESS_REQHEADER, connection, &buf);
    if (buf.data == NULL || buf.size <= 0 || buf.data[0] == '\0') return NULL;
    return xstrndup(buf.data, strnlen(buf.data, static_cast<size_t>(buf.size)));
}

// Stage 5 and the second parse of its text, the commands taken again:
// false when the request ends here.
bool request_head_reparse(CONNECTION_T* connection, char* text) {
    http_header_free(connection->request);
    connection->request = NULL;
    text = request_head_rewrite(connection, text);
    if (text == NULL) {
        // A rewrite that leaves no head has refused the request.
        putlog(LOG_WARNING, "request: header from %s rewritten to nothing", connection->client_ip);
        refuse(connection, "badrequest", 400);
        return false;
    }
    connection->request = request_parse(connection, text, "request: invalid header received from %s");
    free(text);
    return connection->request != NULL && url_command_extract(connection);
}

// The first parse, the commands and profiles, stage 5 and the second parse:
// false when the request ends here.
bool request_head_take(CONNECTION_T* connection, char* text) {
    connection->request = request_parse(connection, text, "request: invalid header recieved from %s");
    if (connection->request == NULL) {
        free(text);
        return false;
    }
    keepalive_check_client(connection);
    // Until it has been read whole, a body the head announces keeps the
    // connection from carrying another request.
    const HEADER* first = connection->request;
    if (first->chunked == 1 || ((first->flags & HEADER_HAS_LENGTH) && first->content_length > 0))
        connection->flags |= CONN_BODY_PENDING;
    if (!url_command_extract(connection)) {
        free(text);
        return false;
    }
    road_run(ROAD_PROFILES, connection);
    if (processors.Has(PROCESS_REQHEADER)) {
        if (!request_head_reparse(connection, text)) return false;
    } else {
        // With nobody to rewrite the text, a second parse would give the
        // request already parsed, its commands taken.
        free(text);
    }
    url_command_log(connection->url_commands);
    header_variables(connection, "CLIENT", connection->request->headers);
    if (strcasecmp(text_or_empty(connection->request->method), "HEAD") == 0) connection->flags |= CONN_HEAD;
    return true;
}

// ---- the request body ----

// The body is read whole when it fits the upload buffer (or must be sent
// again to an upstream proxy that asks for credentials); larger and chunked
// bodies stay in the client socket and are relayed as they come. False when
// the body broke off.
bool request_body_take(CONNECTION_T* connection) {
    HEADER* request = connection->request;
    connection->body = new Filebuf;
    if (request->chunked == 1) {
        connection->flags |= CONN_STREAMED_BODY | CONN_BODY_PENDING;
        putlog(LOG_DEBUG, "request: chunked content relayed as it comes");
        return true;
    }
    if (!(request->flags & HEADER_HAS_LENGTH) || request->content_length == 0) {
        connection->flags &= ~CONN_BODY_PENDING;
        return true;
    }
    uint64_t length = request->content_length;
    connection->upload_bytes = length;
    connection->flags |= CONN_BODY_PENDING;
    uint64_t most = general_section != NULL ? general_section->maxubuffer_get(connection) : 0;
    // Nothing is buffered past the ceiling, whatever the section says.
    bool fits = length <= most && length <= uint64_t(HTTP_BUFFER_CEILING);
    bool forced = !fits && connection->proxy_user != NULL && length <= uint64_t(HTTP_BUFFER_CEILING);
    if (!fits && !forced) {
        connection->flags |= CONN_STREAMED_BODY;
        putlog(LOG_DEBUG, "request: content (%" PRIu64 ") exceeds maximum upload buffer size (%" PRIu64 ")", length,
               most);
        return true;
    }
    if (forced) putlog(LOG_REQUEST, "forced buffering of POST request for proxy that requries authentication");
    Filebuf* body = http_transfer_filebuf(connection, SIDE_CLIENT, static_cast<int64_t>(length));
    if (body == NULL) {
        putlog(LOG_WARNING, "request: content from %s broke off", connection->client_ip);
        connection->keepalive_client = 0;
        return false;
    }
    delete connection->body;
    connection->body = body;
    return true;
}

// The body must fit the upload allowance the limits gave this request. A
// body refused goes nowhere, and counts for nothing.
int upload_check(CONNECTION_T* connection) {
    const HEADER* request = connection->request;
    if (!(request->flags & HEADER_HAS_LENGTH) || request->content_length <= connection->upload_limit) return 1;
    connection->upload_bytes = 0;
    return refuse(connection, "uploadlimit", 200);
}

// ---- rights and the request's form ----

// A request that names this proxy itself would come back to it for ever.
bool names_this_proxy(const CONNECTION_T* connection) {
    const HEADER* request = connection->request;
    return request->port == connection->interface_port && request->host != NULL && connection->interface_ip != NULL &&
           strcmp(request->host, connection->interface_ip) == 0;
}

int refuse_loop(CONNECTION_T* connection) {
    putlog(LOG_SECURITY, "Blocked Security Breach: %s tried to make a request to website on %d", connection->client_ip,
           connection->request->port);
    return refuse(connection, "nofile", 404);
}

// Takes host and port of an origin-form request from its Host header.
bool host_from_header(HEADER* request) {
    std::string text = request->host_header;
    size_t colon = text.find(':');
    std::string host = text.substr(0, colon);
    if (!header_host_writable(host.c_str())) return false;
    if (colon != std::string::npos) {
        const char* digits = text.c_str() + colon + 1;
        if (!url_port_parse(digits, digits + strlen(digits), &request->port)) return false;
    }
    header_field_set(&request->host, host.c_str());
    string_tolower(request->host);
    return true;
}

// An origin-form request without host: transparent proxying takes it from
// Host. 1 to go on, 0 when refused.
int origin_host_take(CONNECTION_T* connection) {
    HEADER* request = connection->request;
    if (!(connection->access_flags & ACCESS_HOST_HEADER) || request->host_header == NULL ||
        !host_from_header(request)) {
        putlog(LOG_SECURITY, "Blocked Security Breach: %s tried to make a malformatted request", connection->client_ip);
        return refuse(connection, "nofile", 404);
    }
    road_run(ROAD_PROFILES, connection);
    if (road_run(ROAD_REDIRECT, connection) == ROAD_ANSWERED) return 0;
    if (request->port == connection->interface_port) return refuse_loop(connection);
    header_complete(request);
    request->type = HEADER_PROXY_REQUEST;
    return 1;
}

// The rights the access rules gave must fit the request's form: 1 to go
// on, 0 when refused.
int request_form_check(CONNECTION_T* connection) {
    HEADER* request = connection->request;
    unsigned rights = connection->access_flags;
    if (request->type == HEADER_CONNECT) {
        if (!(rights & ACCESS_CONNECT)) {
            putlog(LOG_SECURITY, "Blocked Security Breach: %s attempted a CONNECT request", connection->client_ip);
            return refuse(connection, "noaccess", 404);
        }
        if (general_section != NULL && !general_section->cportrange_check(connection, request->port)) {
            putlog(LOG_SECURITY, "denied CONNECT request from %s to port %d", connection->client_ip, request->port);
            return refuse(connection, "noaccess", 404);
        }
        return 1;
    }
    if (road_run(ROAD_INTERFACE, connection) == ROAD_ANSWERED) return 0;
    unsigned needed = request->type == HEADER_ORIGIN_REQUEST ? ACCESS_ORIGIN_REQUEST : ACCESS_PROXY_REQUEST;
    if (!(rights & needed)) {
        putlog(LOG_SECURITY, "Blocked Security Breach: %s attempted an unacceptable protocol", connection->client_ip);
        return refuse(connection, "noaccess", 404);
    }
    if (request->type == HEADER_ORIGIN_REQUEST && request->host == NULL) return origin_host_take(connection);
    if (names_this_proxy(connection)) return refuse_loop(connection);
    return 1;
}

// ---- URL commands answered on the spot ----

// True when a command answered the request.
bool local_command_answer(CONNECTION_T* connection) {
    if (road_run(ROAD_PREFETCH_PAGE, connection) == ROAD_ANSWERED) return true;
    if (url_command_template_send(connection)) return true;
    if (command_given(connection, "profiles")) {
        show_profiles(connection);
        return true;
    }
    if (command_given(connection, "offline")) connection->flags |= CONN_OFFLINE;
    if (command_given(connection, "cache")) {
        cache_show(connection);
        return true;
    }
    return road_run(ROAD_COMMAND_PAGES, connection) == ROAD_ANSWERED;
}

void https_command_apply(CONNECTION_T* connection) {
    if (!command_given(connection, "https")) return;
    HEADER* request = connection->request;
    if (request->flags & HEADER_DEFAULT_PORT) request->port = 443;
    connection->flags |= CONN_HTTPS | CONN_ENCRYPT;
}

// The proxy asks the server for codings itself when the general section
// takes codings in and the client cannot take them; it decodes for it then.
void compression_policy(CONNECTION_T* connection) {
    if (general_section == NULL || general_section->compressin_get(connection) != 1) return;
    if (accepts_encoded_content(connection)) return;
    connection->flags |= CONN_ENCODING_ASKED;
    putlog(LOG_DEBUG, "request: asking server for encoded content");
}

// Connects to the server unless the answer comes from the cache: true to
// go on; false after the failure's page went out. A stale copy whose server
// cannot be reached is served as it is.
bool server_connect(CONNECTION_T* connection) {
    if (answer_from_cache(connection)) return true;
    connection->flags &= ~CONN_SERVER_REUSED;
    route_choose(connection);
    int result = protocol_start(connection);
    if (result >= 0) return true;
    if (cache_copy_stands_in(connection)) {
        connection->flags &= ~CONN_VALIDATING;
        putlog(LOG_WARNING, "cache: using unvalidated cache for failed connection");
        return true;
    }
    putlog(LOG_HEADER, "error: reading header from %s", text_or_empty(connection->request->host));
    template_send(error_to_template(result), connection, 503);
    return false;
}

// The protocol handler for the request's scheme.
void protocol_dispatch(CONNECTION_T* connection) {
    const char* scheme = text_or_empty(connection->request->protocol);
    connection->flags |= CONN_PROCESS;
    // An answer from the cache is the HTTP relay's, whatever the scheme.
    bool by_http = connection->forward_type == FORWARD_HTTP || answer_from_cache(connection);
    if (!by_http && protocols.Execute(scheme, connection) != PROTOCOL_NOT_SERVED) return;
    if (by_http || strcasecmp(scheme, "http") == 0) {
        protocol_http(connection);
        return;
    }
    if (strcasecmp(scheme, "ftp") == 0 && road_run(ROAD_FTP, connection) == ROAD_ANSWERED) return;
    refuse(connection, "badprotocol", 501);
}

// ---- the worker loop ----

// Hands the idle client connection over to wait for its next request; the
// worker no longer owns it.
void client_pool_park(CONNECTION_T* connection) {
    if (global == NULL || global->clientpool == NULL) {
        net_close(connection);
        return;
    }
    global->clientpool->Add(connection);
}

// The request's per-request state is settled and cleared.
void request_finish(CONNECTION_T* connection) {
    if (performance_log != NULL) performance_log->set_requests_completed(1);
    if ((connection->flags & CONN_FAILED) && connection->download_bytes != 0 && connection->download_limit == 0)
        putlog(LOG_LIMITS, "process: transfer prematurely terminated due to transfer limit restrictions");
    road_run(ROAD_REQUEST_END, connection);
    if (connection->flags & CONN_FAILED) {
        putlog(LOG_WARNING, "process: transfer failed");
        connection->keepalive_server = 0;
        connection->keepalive_client = 0;
    }
    cache_entry_finish(connection);
    if (connection->flags & CONN_BODY_PENDING) connection->keepalive_client = 0;
    server_release(connection);
    connection_request_end(connection);
}

// True when the client's next request arrives within the milliseconds. A
// request already sent is read at once, with no poll before the read.
bool next_request_within(CONNECTION_T* connection, int ms) {
    Socket* client = connection->client;
    if (client->in_len > 0) return true;
    int got = client->FillNow();
    if (got >= 0 || errno != EAGAIN) return got > 0;
    if (ms <= 0 || wait_descriptor(client->fd, POLLIN, ms) <= 0) return false;
    return client->FillNow() > 0;
}

// Serves the connection's requests; returns when the connection was handed
// to the pool or closed.
void connection_serve(CONNECTION_T* connection) {
    connection->slot = thread_find();
    for (;;) {
        thread_set_clientid(connection->clientid);
        handle_request(connection);
        request_finish(connection);
        putlog(LOG_DEBUG, "process: keepalive_client = %d", connection->keepalive_client);
        if (connection->flags & CONN_NO_CLIENT) {
            net_close(connection);
            return;
        }
        connection->requests++;
        connection->flags = 0;
        connection->client->Flush();
        if (connection->keepalive_client == 0) {
            net_close(connection);
            return;
        }
        connection->keepalive_client = 0;
        int wait = keepalive_wait_ms(connection->slot, MAXTHREADS, CLIENT_POOL_TIMEOUT, overload_factor);
        if (next_request_within(connection, wait)) continue;
        putlog(LOG_DEBUG, "process: adding connection to pool");
        client_pool_park(connection);
        return;
    }
}

}  // namespace

int keepalive_wait_ms(int slot, int threads_max, int pool_timeout, int factor) {
    // 128 bits: threads x seconds x 1000 passes 2^63 at the options' limits.
    __int128 weight = factor < 1 ? 1 : factor;
    __int128 numerator = (static_cast<__int128>(threads_max) - slot) * pool_timeout * 1000;
    __int128 denominator = static_cast<__int128>(threads_max) + weight * slot;
    if (numerator <= 0 || denominator <= 0) return 0;
    __int128 ms = numerator / denominator;
    constexpr int max_ms = TIMEOUT_MAX * 1000;
    return ms > max_ms ? max_ms : static_cast<int>(ms);
}

void bypass_check(CONNECTION_T* connection) {
    if (!(connection->access_flags & ACCESS_BYPASS)) return;
    const url_command_t* command = url_command_find(connection->url_commands, "bypass");
    if (command == NULL) return;
    connection->bypass =
        command->options == NULL ? BYPASS_ALL : bypass_options_apply(connection->bypass, command->options);
}

int handle_request(CONNECTION_T* connection) {
    slot_begin(connection);
    if (connection->requests == 0)
        putlog(LOG_NETWORK, "fd: %d allowed connect from %s on port %d ", connection->client->fd,
               connection->client_ip, connection->interface_port);
    variables_start(connection);
    char* text = request_head_read(connection);
    if (text == NULL || !request_head_take(connection, text)) return 0;
    if (!request_body_take(connection)) return 0;
    variables_target(connection);
    if (!process_request(connection, connection->body)) return 0;
    road_run(ROAD_PROFILES, connection);
    // The limits may lower the upload allowance this request is held to.
    if (road_run(ROAD_LIMITS_CHECK, connection) == ROAD_ANSWERED) return 0;
    if (!upload_check(connection)) return 0;
    bypass_check(connection);
    if (!(connection->access_flags & ACCESS_URL_COMMANDS)) commands_drop(connection);
    if (road_run(ROAD_LIMITS_PAGE, connection) == ROAD_ANSWERED) return 0;
    if (road_run(ROAD_REDIRECT, connection) == ROAD_ANSWERED) return 0;
    https_command_apply(connection);
    slot_describe(connection);
    road_run(ROAD_REQUEST_HEADER_FILTER, connection);
    if (!request_form_check(connection)) return 0;
    variables_target(connection);
    log_record_request(connection);
    if (local_command_answer(connection)) return 0;
    if (processors.Execute(PROCESS_REQCHECK, connection, NULL) == 1) {
        connection->logentry.set_cachecode(TCP_DENIED);
        connection->logentry.Write();
        connection->logentry.apache_Write();
        return 0;
    }
    if (!cache_lookup(connection)) return 0;
    if ((connection->flags & CONN_OFFLINE) && connection->cachemap == NULL) {
        template_send("nocache", connection, 404);
        return 0;
    }
    compression_policy(connection);
    if (!server_connect(connection)) return 0;
    if (connection->request->type == HEADER_CONNECT) return protocol_connect(connection);
    if (road_run(ROAD_CONNECTED_PAGES, connection) == ROAD_ANSWERED) return 0;
    protocol_dispatch(connection);
    return 0;
}

void* process_entry(void* arg) {
    CONNECTION_T* connection = static_cast<CONNECTION_T*>(arg);
    while (connection != NULL) {
        connection_serve(connection);
        connection = thread_wait_for_work();
    }
    return NULL;
}
