#include "engine/http/proto_http.h"

#include <strings.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "core/filebuf.h"
#include "core/global.h"
#include "core/hooks.h"
#include "core/log.h"
#include "core/mem.h"
#include "core/misc.h"
#include "core/stats.h"
#include "engine/cache/cache.h"
#include "engine/cache/cache_relay.h"
#include "engine/http/content_coding.h"
#include "engine/http/header.h"
#include "engine/http/http_body.h"
#include "engine/http/protocol.h"
#include "engine/http/urlcommand.h"
#include "engine/net/connection.h"
#include "engine/net/network.h"
#include "engine/net/socket.h"
#include "engine/pages/templates.h"
#include "engine/road/processors.h"
#include "engine/road/road_points.h"
#include "engine/settings/general.h"
#include "engine/upstream/upstream_auth.h"

namespace {

// The status the "badresponse" page goes out with: the fault is the
// server's, not the client's.
constexpr int BAD_RESPONSE_STATUS = 502;
// Interim (1xx) answers taken before a final one at most.
constexpr int INTERIM_ANSWERS_MAX = 16;
// An interim answer is written with its status line and lines only: it
// says nothing about the connection or the cache.
constexpr int INTERIM_SEND_MODE = HEADER_SEND_CLIENT + 1;

bool client_speaks_http11(const CONNECTION_T* connection) {
    return connection->request != NULL && connection->request->version == HTTP_VERSION_1_1;
}

void response_free(CONNECTION_T* connection) {
    http_header_free(connection->response);
    connection->response = NULL;
}

// The exchange ends without more for the client; the server connection is
// not kept (its body may be unread), and neither is a cache entry this
// request was to write: its body was not read whole.
int short_ending(CONNECTION_T* connection) {
    connection->keepalive_server = 0;
    cache_entry_abandon(connection);
    response_free(connection);
    return 1;
}

// Another answer replaced the server's: the entry it would have filled goes
// (an entry this request only reads stays for others).
int ending_after_answer(CONNECTION_T* connection) { return short_ending(connection); }

// The access-log record gets the response's status, size and MIME type and
// goes to both access logs.
void response_logged(CONNECTION_T* connection) {
    LogEntry& entry = connection->logentry;
    const HEADER* response = connection->response;
    entry.status = response->code;
    entry.size = connection->download_bytes;
    entry.aborted = (connection->flags & CONN_FAILED) != 0;
    if (response->mimetype != NULL) {
        entry.mime = response->mimetype;
        statincr_mimes(connection->userstats, response->mimetype);
    }
    entry.Write();
    entry.apache_Write();
}

// The relayed answer ends.
int logged_ending(CONNECTION_T* connection) {
    response_logged(connection);
    response_free(connection);
    return 1;
}

// The MIME check refused the response and its page has gone out: the
// request is logged as denied.
int refused_ending(CONNECTION_T* connection) {
    connection->logentry.set_cachecode(TCP_DENIED);
    response_logged(connection);
    return ending_after_answer(connection);
}

// ---- request side ----

// What the client's request says about keeping its connection.
bool client_wants_keepalive(const HEADER* request) {
    if (request == NULL || request->type == HEADER_CONNECT) return false;
    if (request->connection == KEEPALIVE_CLOSE || request->proxy_connection == KEEPALIVE_CLOSE) return false;
    if (request->connection == KEEPALIVE_ON || request->proxy_connection == KEEPALIVE_ON) return true;
    return request->version == HTTP_VERSION_1_1;
}

void count_user(CONNECTION_T* connection) {
    const char* user = connection->username;
    if (global != NULL) {
        if (StatGroup* users = global->stats.Find("users")) users->TallyName(user);
    }
    connection->logentry.username = user;
    connection_variable_set(connection, "USERNAME", user);
}

// A request that goes on carries the body stage 1 left: with a length
// (0 for a body a handler emptied), never chunked. A body still in the
// client socket keeps the framing it came with.
void request_framing_settle(CONNECTION_T* connection) {
    if (connection->flags & CONN_STREAMED_BODY) return;
    HEADER* request = connection->request;
    request->chunked = 0;
    int64_t size = connection->body != NULL ? connection->body->size : 0;
    if (size > 0 || (request->flags & HEADER_HAS_LENGTH)) {
        request->flags |= HEADER_HAS_LENGTH;
        request->content_length = static_cast<uint64_t>(size);
    }
}

// A stage-7 or stage-1 handler answered. A challenge never carries a body:
// the body buffer still holds the client's own request body then.
void local_answer_send(CONNECTION_T* connection) {
    HEADER* response = connection->response;
    bool challenge = response->code == 401 || response->code == 407;
    Filebuf* body = challenge ? NULL : connection->body;
    response->flags |= HEADER_HAS_LENGTH;
    response->content_length = body != NULL ? static_cast<uint64_t>(body->size) : 0;
    response->chunked = 0;
    if (connection->flags & CONN_BODY_PENDING) connection->keepalive_client = 0;
    header_send(response, connection, SIDE_CLIENT, HEADER_SEND_CLIENT);
    http_send_body(connection, body);
    response_free(connection);
}

// What the server is asked to send: nothing coded unless the general
// section lets the proxy take codings in; "gzip, deflate" when the proxy
// asks on behalf of a client that cannot take them.
char* server_accept_encoding(CONNECTION_T* connection) {
    if (general_section == NULL || general_section->compressin_get(connection) != 1) return NULL;
    if (connection->flags & CONN_ENCODING_ASKED) return xstrdup("gzip, deflate");
    const char* client = connection->request->accept_encoding;
    return client != NULL ? xstrdup(client) : NULL;
}

void request_stamp(CONNECTION_T* connection) {
    if (general_section == NULL) return;
    if (general_section->xforwardedfor_get(connection) == 1)
        header_field_set(&connection->request->x_forwarded_for, connection->client_ip);
    if (general_section->via_get(connection) == 1) via_header_update(connection);
}

// ---- response head ----

// Stage 6 over the raw head: the rewritten text, or NULL when a handler left
// nothing of it.
char* response_head_rewrite(CONNECTION_T* connection, char* text) {
    // Without a handler the text would come back as it went, through two
    // copies and a buffer.
    if (!processors.Has(PROCESS_RESPHEADER)) return text;
    Filebuf buf;
    buf.Add(text, static_cast<int64_t>(strlen(text)) + 1);
    free(text);
    processors.Execute(PROCESS_RESPHEADER, connection, &buf);
    if (buf.data == NULL || buf.size <= 0) return NULL;
    return xstrndup(buf.data, strnlen(buf.data, static_cast<size_t>(buf.size)));
}

void response_dress(CONNECTION_T* connection) {
    HEADER* response = connection->response;
    header_field_set(&response->host, connection->request->host);
    header_field_set(&response->file, connection->request->file);
    header_variables(connection, "SERVER", response->headers);
    if (!(connection->flags & CONN_PREFETCH)) road_run(ROAD_PROFILES, connection);
}

// An interim answer: passed on or dropped, and the next head is read. 101
// is not one: it would switch protocols, which this proxy does not do.
bool is_interim(int code) { return code >= 100 && code < 200 && code != 101; }

// The parsed head becomes the connection's response.
bool response_head_adopt(CONNECTION_T* connection, HEADER* response) {
    connection->response = response;
    response_dress(connection);
    if (answer_from_cache(connection)) cached_head_framing(connection);
    keepalive_check_server(connection);
    return true;
}

// Stage 6 and the parse of a response head text (taken over): true with
// CONNECTION_T.response set; false when it was refused (the client then
// got "badresponse").
bool response_head_refuse(CONNECTION_T* connection) {
    putlog(LOG_ERROR, "Bad response from server");
    bad_response_send(connection);
    return false;
}

bool response_head_accept(CONNECTION_T* connection, char* text) {
    if (header_type(text, static_cast<int64_t>(strlen(text))) == HEADER_RESPONSE)
        text = response_head_rewrite(connection, text);
    HEADER* response = text != NULL ? http_header_parse_response(text) : NULL;
    if (response == NULL) {
        free(text);
        return response_head_refuse(connection);
    }
    // A headerless answer: what was taken for its first line is body.
    if (response->version == HTTP_VERSION_0_9 && connection->server != NULL)
        connection->server->PushFront(text, static_cast<int>(strlen(text)));
    free(text);
    return response_head_adopt(connection, response);
}

// A 100 (Continue) answers an expectation: the client's only when its
// request said so, else the server's answer to the proxy sending the body.
bool client_expects_continue(const HEADER* request) {
    for (const HTTP_HEADER& line : request->headers)
        if (strcasecmp(line.name.c_str(), "Expect") == 0 && s_strcasestr(line.value.c_str(), "100-continue") != NULL)
            return true;
    return false;
}

// An interim answer goes on to a client that can read one (HTTP/1.1) and
// asked for it; the final answer follows.
void interim_answer_pass(CONNECTION_T* connection) {
    int code = connection->response->code;
    bool for_client = client_speaks_http11(connection) && !(connection->flags & CONN_NO_CLIENT) &&
                      connection->client != NULL && (code != 100 || client_expects_continue(connection->request));
    if (!for_client) {
        putlog(LOG_DEBUG, "request: dropped interim answer %d", code);
        return;
    }
    putlog(LOG_DEBUG, "request: passed on interim answer %d", code);
    header_send(connection->response, connection, SIDE_CLIENT, INTERIM_SEND_MODE);
}

// Reads the response head, passing interim answers on: true with
// CONNECTION_T.response set; false when none came or it was refused.
bool response_head_take(CONNECTION_T* connection) {
    int timeout = general_section != NULL ? general_section->timeout_get(connection) : SOCKET_IO_TIMEOUT;
    for (int interim = 0;; interim++) {
        char* text = header_get_reconnect(connection, timeout);
        if (text == NULL) return false;
        // A server that sends nothing but interim answers never answers.
        if (interim >= INTERIM_ANSWERS_MAX) {
            free(text);
            return response_head_refuse(connection);
        }
        if (!response_head_accept(connection, text)) return false;
        if (!is_interim(connection->response->code)) return true;
        interim_answer_pass(connection);
        response_free(connection);
    }
}

// The head stored with the connection's cache entry stands in for the
// server's. Unless a stage-6 handler may rewrite its text, the entry's
// parsed head is copied rather than parsed again.
bool cached_head_take(CONNECTION_T* connection) {
    if (!processors.Has(PROCESS_RESPHEADER)) {
        HEADER* head = cache_section->stored_head_copy(connection->cachemap);
        if (head != NULL) return response_head_adopt(connection, head);
    }
    std::string text = cache_section->header_text(connection->cachemap);
    return response_head_accept(connection, xstrdup(text.c_str()));
}

// A first 407 from an HTTP upstream, when there are credentials to answer
// it with: the proxy's own, or the client's went to the upstream and were
// refused.
bool upstream_challenged(const CONNECTION_T* connection) {
    const HEADER* request = connection->request;
    bool client_credentials_refused =
        request->proxy_authorization != NULL && !(request->flags & HEADER_PROXY_CREDENTIALS_USED);
    return connection->response->code == 407 && connection->forward_type == FORWARD_HTTP &&
           !(connection->flags & CONN_PROXY_AUTH) &&
           (client_credentials_refused || (connection->proxy_user != NULL && connection->proxy_password != NULL));
}

// Answers an upstream's challenge once: the answer to the request sent
// again then stands in the 407's place. 0 to go on with the response; -1
// when no head came after all; 1 when the exchange is over (the client has
// had "badauth"). A challenge no credentials can answer goes on without
// itself, as the client could not answer it either.
int upstream_challenge_answer(CONNECTION_T* connection) {
    if (!upstream_challenged(connection)) return 0;
    switch (proxy_authenticate(connection)) {
    case PROXY_AUTH_SENT:
        connection->flags |= CONN_PROXY_AUTH;
        response_free(connection);
        return response_head_take(connection) ? 0 : -1;
    case PROXY_AUTH_FAILED:
        template_send(error_to_template(NET_ERR_AUTH), connection, 503);
        return short_ending(connection);
    default:
        header_field_set(&connection->response->proxy_authenticate, NULL);
        return 0;
    }
}

// ---- the answer ----

int64_t buffer_limit(CONNECTION_T* connection) {
    if (command_given(connection, "process")) return HTTP_BUFFER_CEILING;
    uint64_t configured = general_section != NULL ? general_section->maxdbuffer_get(connection) : 0;
    return configured < static_cast<uint64_t>(HTTP_BUFFER_CEILING) ? static_cast<int64_t>(configured)
                                                                     : HTTP_BUFFER_CEILING;
}

// The client can take the response's coding (or it has none).
bool client_takes_coding(CONNECTION_T* connection) {
    const char* coding = connection->response->content_encoding;
    if (coding == NULL) return true;
    const char* accepted = connection->request->accept_encoding;
    bool takes = false;
    if (!(connection->flags & CONN_ENCODING_ASKED)) {
        switch (content_coding_of(coding)) {
        case ENCODING_GZIP: takes = accept_encoding_allows(accepted, "gzip"); break;
        case ENCODING_DEFLATE: takes = accept_encoding_allows(accepted, "deflate"); break;
        default: takes = accept_encoding_allows(accepted, coding); break;
        }
    }
    if (!takes) putlog(LOG_DEBUG, "request: client doesn't support encoded content");
    return takes;
}

bool compresses_for_client(CONNECTION_T* connection) {
    const HEADER* response = connection->response;
    if (general_section == NULL || general_section->compressout_get(connection) != 1) return false;
    if (connection->request->accept_encoding == NULL || response->content_type == NULL ||
        response->content_encoding != NULL)
        return false;
    return accepts_encoded_content(connection) && general_section->encodemime_check(connection, response->content_type);
}

// A head whose first body bytes will be written at once, with no wait for
// the server in between, is held back to go out with them in one send.
void cork_head(CONNECTION_T* connection, bool body_at_hand) {
    if (body_at_hand && connection->client != NULL && !(connection->flags & CONN_NO_CLIENT))
        connection->client->CorkNext();
}

bool streamed_body_at_hand(const CONNECTION_T* connection, const RelayPlan& plan) {
    if (plan.inflater != nullptr) return false;
    if (cache_body_direct(connection, plan)) return true;
    if (plan.prefix != nullptr && plan.prefix->size > 0) return true;
    return connection->server != NULL && connection->server->in_len > 0;
}

// The body goes out as it arrives. A coding the client cannot take is
// decoded on the way, the body then framed by chunks for an HTTP/1.1
// client and by the end of the connection for an older one, which also
// gets chunked bodies that way.
int streamed_response(CONNECTION_T* connection, BodySource* reader, const Filebuf* prefix) {
    HEADER* response = connection->response;
    std::unique_ptr<Inflater> inflater;
    int coding = content_coding_of(response->content_encoding);
    if (coding >= 0 && !client_takes_coding(connection)) {
        inflater.reset(new Inflater(coding, INT64_MAX));
        header_field_set(&response->content_encoding, NULL);
        response->flags &= ~HEADER_HAS_LENGTH;
        response->chunked = 1;
        putlog(LOG_DEBUG, "request: decoding %s content while it streams", coding == ENCODING_GZIP ? "gzip" : "deflate");
    }
    if (response->chunked == 1 && !client_speaks_http11(connection)) {
        response->chunked = 0;
        connection->keepalive_client = 0;
    }
    RelayPlan plan;
    plan.chunked = response->chunked == 1;
    plan.inflater = inflater.get();
    plan.prefix = prefix;
    cork_head(connection, streamed_body_at_hand(connection, plan));
    header_send(response, connection, SIDE_CLIENT, HEADER_SEND_CLIENT);
    if (cache_body_direct(connection, plan))
        cache_body_send(connection);
    else
        http_relay_body(connection, SIDE_SERVER, reader, plan);
    return logged_ending(connection);
}

int buffered_send(CONNECTION_T* connection, Filebuf* body) {
    keepalive_check_client(connection);
    HEADER* response = connection->response;
    response->flags |= HEADER_HAS_LENGTH;
    response->content_length = static_cast<uint64_t>(body->size);
    response->chunked = 0;
    cork_head(connection, body->size > 0);
    header_send(response, connection, SIDE_CLIENT, HEADER_SEND_CLIENT);
    http_send_body(connection, body);
    return logged_ending(connection);
}

// The body broke off before anything went to the client: the allowance
// ran out, or the server failed.
int body_broke_off(CONNECTION_T* connection) {
    connection->keepalive_client = 0;
    if (connection->download_limit == 0)
        template_send("downloadlimit", connection, 200);
    else
        bad_response_send(connection);
    return ending_after_answer(connection);
}

enum DecodeOutcome { DECODED, NOT_CODED, UNDECODABLE, TOO_LARGE_TO_DECODE };

DecodeOutcome body_decode(CONNECTION_T* connection, Filebuf* body, int64_t limit) {
    HEADER* response = connection->response;
    if (response->content_encoding == NULL || body->size == 0) return NOT_CODED;
    bool too_large = false;
    if (body_decode(body, connection, limit, &too_large)) {
        header_field_set(&response->content_encoding, NULL);
        return DECODED;
    }
    return too_large ? TOO_LARGE_TO_DECODE : UNDECODABLE;
}

// Hooks and the response stages over a whole body, then the coding for the
// client. False when a hook or a check answered (the exchange is over).
bool body_process(CONNECTION_T* connection, Filebuf* body) {
    if (hooks.Execute(HOOK_PRERESPMOD, connection, body) == 1) {
        short_ending(connection);
        return false;
    }
    if (!process_response(connection, body)) {
        connection->logentry.Write();
        connection->logentry.apache_Write();
        short_ending(connection);
        return false;
    }
    if (hooks.Execute(HOOK_POSTRESPMOD, connection, body) == 1) {
        short_ending(connection);
        return false;
    }
    RoadStop stop;
    stop.buffer = body;
    if (road_run(ROAD_BODY_PAGES, connection, &stop) == ROAD_ANSWERED) {
        short_ending(connection);
        return false;
    }
    body_encode(body, connection);
    return true;
}

int buffered_response(CONNECTION_T* connection, BodySource* reader) {
    buffertimeout_set(connection);
    int64_t limit = buffer_limit(connection);
    std::unique_ptr<Filebuf> body(new Filebuf);
    switch (http_collect_body(connection, SIDE_SERVER, reader, body.get(), limit)) {
    case COLLECT_FAILED: return body_broke_off(connection);
    case COLLECT_OVER_LIMIT:
        putlog(LOG_WARNING, "request: response exceeds maximum download buffer size, sent unprocessed");
        connection->flags &= ~CONN_BUFFER;
        return streamed_response(connection, reader, body.get());
    case COLLECT_WHOLE: break;
    }
    switch (body_decode(connection, body.get(), limit)) {
    case TOO_LARGE_TO_DECODE:
        putlog(LOG_WARNING, "request: decoded response exceeds maximum download buffer size, sent unprocessed");
        connection->flags &= ~CONN_BUFFER;
        return streamed_response(connection, reader, body.get());
    case UNDECODABLE:
        // A body the checks cannot read is not let through as checked.
        if (processors.Has(PROCESS_RESPCHECK)) {
            putlog(LOG_WARNING, "request: response body could not be decoded for its checks, refused");
            bad_response_send(connection);
            return ending_after_answer(connection);
        }
        return buffered_send(connection, body.get());
    case DECODED:
    case NOT_CODED: break;
    }
    if (connection->flags & CONN_NO_CLIENT) return logged_ending(connection);
    if (body->size > 0 && !body_process(connection, body.get())) return 1;
    return buffered_send(connection, body.get());
}

// A redirect keeps the request's URL commands: the client follows it with
// them in front of the new host.
void location_commands_add(CONNECTION_T* connection) {
    HEADER* response = connection->response;
    if ((response->code != 301 && response->code != 302) || response->location == NULL) return;
    road_run(ROAD_LOCATION, connection);
    if (connection->url_commands == NULL || response->location == NULL) return;
    char* location = url_command_add(connection, response->location);
    free(response->location);
    response->location = location;
}

int response_relay(CONNECTION_T* connection) {
    HEADER* request = connection->request;
    putlog((connection->flags & CONN_PREFETCH) ? LOG_PREFETCH : LOG_REQUEST, "%s %s", request->method,
           request->url != NULL ? request->url : "");
    statincr_httprequests(connection->userstats);
    if ((connection->flags & (CONN_PROCESS | CONN_PREFETCH)) && buffer_check(connection)) {
        connection->flags |= CONN_BUFFER;
        cache_entry_for_buffering(connection);
    }
    bool buffering = (connection->flags & CONN_BUFFER) != 0;
    putlog(LOG_DEBUG, "buffering: %d processing: %d", buffering ? 1 : 0, (connection->flags & CONN_PROCESS) ? 1 : 0);
    if (answer_from_cache(connection)) {
        CacheBodyReader stored(connection, connection->cachemap);
        return buffering ? buffered_response(connection, &stored) : streamed_response(connection, &stored, nullptr);
    }
    BodyReader reader = body_reader_for(connection, SIDE_SERVER);
    return buffering ? buffered_response(connection, &reader) : streamed_response(connection, &reader, nullptr);
}

}  // namespace

void bad_response_send(CONNECTION_T* connection) {
    connection->keepalive_server = 0;
    if (!template_send("badresponse", connection, BAD_RESPONSE_STATUS)) return;
    connection->logentry.Write();
    connection->logentry.apache_Write();
}

int process_request(CONNECTION_T* connection, Filebuf* body) {
    processors.Execute(PROCESS_AUTH, connection, body);
    if (connection->username != NULL) count_user(connection);
    if (connection->response == NULL) processors.Execute(PROCESS_REQMOD, connection, connection->body);
    // A handler may give up the connection, but not keep one the client
    // asked to close.
    if (!client_wants_keepalive(connection->request)) connection->keepalive_client = 0;
    if (connection->response == NULL) {
        request_framing_settle(connection);
        return 1;
    }
    local_answer_send(connection);
    return 0;
}

void keepalive_check_client(CONNECTION_T* connection) {
    connection->keepalive_client = client_wants_keepalive(connection->request) ? 1 : 0;
}

bool response_is_bodyless(const CONNECTION_T* connection) {
    int code = connection->response != NULL ? connection->response->code : 0;
    return (connection->flags & CONN_HEAD) || !status_has_body(code);
}

void keepalive_check_server(CONNECTION_T* connection) {
    const HEADER* response = connection->response;
    if (response == NULL) return;
    if (!response_is_bodyless(connection) && !(response->flags & HEADER_HAS_LENGTH) && response->chunked != 1) {
        // The body ends with the connection: neither side can be kept.
        connection->keepalive_server = 0;
        connection->keepalive_client = 0;
    } else {
        bool said_close = response->connection == KEEPALIVE_CLOSE || response->proxy_connection == KEEPALIVE_CLOSE;
        connection->keepalive_server = response->connection == KEEPALIVE_ON ||
                                       response->proxy_connection == KEEPALIVE_ON ||
                                       (response->version == HTTP_VERSION_1_1 && !said_close);
    }
    putlog(LOG_DEBUG, "protocol: keepalive_server = %d", connection->keepalive_server);
}

int buffer_check(CONNECTION_T* connection) {
    const HEADER* response = connection->response;
    bool processing_asked = command_given(connection, "process");
    uint64_t limit = general_section != NULL ? general_section->maxdbuffer_get(connection) : 0;
    if ((response->flags & HEADER_HAS_LENGTH) && response->content_length > limit && !processing_asked) {
        putlog(LOG_DEBUG, "request: warn: response exceeds maximum download buffer size");
        return 0;
    }
    // TODO(HTML stream): a prefetch fetch buffers exactly when it has an
    // HTML stream and the response a Content-Encoding.
    if (response->content_encoding != NULL && !client_takes_coding(connection)) return 1;
    if (response->chunked == 1 && !client_speaks_http11(connection)) return 1;
    if (processors.Execute(PROCESS_BUFFCHECK, connection, NULL) != 0) return 1;
    connection->flags &= ~CONN_PROCESS;
    if (command_given(connection, "raw") || command_given(connection, "htmltree")) return 1;
    return compresses_for_client(connection) ? 1 : 0;
}

int process_response(CONNECTION_T* connection, Filebuf* body) {
    if (processors.Execute(PROCESS_RESPCHECK, connection, body) == 1) {
        connection->logentry.set_cachecode(TCP_DENIED);
        return 0;
    }
    processors.Execute(PROCESS_RESPMOD, connection, body);
    cache_entry_checked(connection);
    return 1;
}

int64_t request_head_send(CONNECTION_T* connection) {
    HEADER* request = connection->request;
    int mode = connection->forward_type == FORWARD_HTTP ? HEADER_SEND_PROXY : HEADER_SEND_ORIGIN;
    // The client's own Accept-Encoding stays in the request: it decides
    // later whether the answer may be coded for the client.
    char* client_value = request->accept_encoding;
    request->accept_encoding = server_accept_encoding(connection);
    int64_t sent = header_send(request, connection, SIDE_SERVER, mode);
    free(request->accept_encoding);
    request->accept_encoding = client_value;
    return sent;
}

bool request_send(CONNECTION_T* connection) {
    // A head the server did not take shows when its answer is awaited,
    // where a dropped pooled connection is replaced.
    request_head_send(connection);
    const HEADER* request = connection->request;
    if (connection->flags & CONN_STREAMED_BODY) {
        // A server that stops taking the body may still have answered (a
        // refusal of its size, say): only a client whose body broke off
        // leaves nobody to answer.
        BodyReader reader = body_reader_for(connection, SIDE_CLIENT);
        RelayPlan plan;
        plan.chunked = request->chunked == 1;
        http_relay_body(connection, SIDE_CLIENT, &reader, plan);
        return !reader.Failed();
    }
    if ((request->flags & HEADER_HAS_LENGTH) && connection->body != NULL && connection->body->size > 0)
        net_filebuf_send(connection->body, connection, SIDE_SERVER);
    return true;
}

int protocol_http(CONNECTION_T* connection) {
    if (answer_from_cache(connection)) {
        if (!cached_head_take(connection)) return -1;
    } else {
        request_stamp(connection);
        if (connection->flags & CONN_VALIDATING) cache_revalidation_prepare(connection);
        if (!request_send(connection)) {
            putlog(LOG_WARNING, "request: request body from %s broke off", connection->client_ip);
            return -1;
        }
        if (!response_head_take(connection)) return -1;
    }
    if (road_run(ROAD_RESPONSE_PAGES, connection) == ROAD_ANSWERED) return short_ending(connection);
    HEADER* response = connection->response;
    if (response->code == 101) {
        connection->keepalive_server = 0;
        connection->keepalive_client = 0;
    }
    int challenge = upstream_challenge_answer(connection);
    if (challenge != 0) return challenge;
    if (connection->server == NULL && connection->cachemap == NULL) return short_ending(connection);
    if (!answer_from_cache(connection)) cache_invalidate_after_unsafe(connection);
    std::string renewed_head;
    if ((connection->flags & CONN_VALIDATING) && revalidation_confirmed(connection, &renewed_head)) {
        response_free(connection);
        if (!response_head_accept(connection, xstrdup(renewed_head.c_str()))) return -1;
    }
    if (!cache_answer_settle(connection)) return short_ending(connection);
    cached_answer_not_modified(connection);
    response = connection->response;
    char status_name[16];
    *std::to_chars(status_name, status_name + sizeof(status_name) - 1, response->code).ptr = '\0';
    if (template_send_if_defined(status_name, connection, response->code)) return ending_after_answer(connection);
    location_commands_add(connection);
    road_run(ROAD_RESPONSE_HEADER_FILTER, connection);
    if (response_is_bodyless(connection)) {
        header_send(response, connection, SIDE_CLIENT, HEADER_SEND_CLIENT);
        return ending_after_answer(connection);
    }
    if (road_run(ROAD_HEAD_PAGES, connection) == ROAD_ANSWERED) return ending_after_answer(connection);
    if (road_run(ROAD_MIME_CHECK, connection) == ROAD_ANSWERED) return refused_ending(connection);
    return response_relay(connection);
}
