// The serialiser: a HEADER written back as a head for an origin server
// (origin mode), an upstream proxy (proxy mode) or the client (client mode).
// Fields the proxy interprets are written from the record, in the mode's
// set; every other line is written as it came, cookie lines after the
// cookie filter has had its say.

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>

#include "core/encode.h"
#include "core/filebuf.h"
#include "core/log.h"
#include "core/mem.h"
#include "core/misc.h"
#include "core/url.h"
#include "engine/http/header.h"
#include "engine/net/connection.h"
#include "engine/net/network.h"

namespace {

std::atomic<header_cookie_filter_t> cookie_filter{nullptr};

const char CRLF[] = "\r\n";

// Room for a usual head, so that writing one allocates once, a block small
// enough for the allocator's per-thread cache; a larger head grows past it.
constexpr int64_t HEAD_RESERVED = 1024;

void add_text(Filebuf* buf, std::string_view text) { buf->Add(text.data(), static_cast<int64_t>(text.size())); }

// Several texts with one growth of the buffer; none may lie in it.
void add_texts(Filebuf* buf, std::initializer_list<std::string_view> texts) {
    int64_t total = 0;
    for (std::string_view text : texts) total += static_cast<int64_t>(text.size());
    int64_t start = buf->size;
    buf->Resize(start + total);
    char* out = buf->data + start;
    for (std::string_view text : texts) out = std::copy(text.begin(), text.end(), out);
}

template <typename Number>
void add_number(Filebuf* buf, Number number) {
    char digits[24];
    std::to_chars_result printed = std::to_chars(digits, digits + sizeof(digits), number);
    buf->Add(digits, printed.ptr - digits);
}

// "name: value" and its line end. Name and value are written up to their
// first line break, where a receiver would end them: text the proxy was
// given from elsewhere can never start a line of its own.
void add_line(Filebuf* buf, const char* name, const char* value) {
    std::string_view name_text(name, strcspn(name, "\r\n"));
    std::string_view value_text(value, strcspn(value, "\r\n"));
    add_texts(buf, {name_text, ": ", value_text, CRLF});
}

void add_line_if_present(Filebuf* buf, const char* name, const char* value) {
    if (value != NULL) add_line(buf, name, value);
}

const char* text_or_empty(const char* text) { return text != NULL ? text : ""; }

bool is_request(const HEADER* header) {
    return header->type == HEADER_CONNECT || header->type == HEADER_PROXY_REQUEST ||
           header->type == HEADER_ORIGIN_REQUEST;
}

bool is_icap(const HEADER* header) {
    return header->type == HEADER_ICAP_REQUEST || header->type == HEADER_ICAP_RESPONSE;
}

// "user:password@" for an absolute target, each part URL-encoded.
std::string credentials_part(const HEADER* header) {
    char* user = url_encode(header->username, static_cast<size_t>(-1));
    char* password = url_encode(header->password, static_cast<size_t>(-1));
    if (user == NULL || password == NULL) FATAL();
    std::string part = std::string(user) + ":" + password + "@";
    free(user);
    free(password);
    return part;
}

// An absolute target rebuilt from its parts, credentials included.
void add_absolute_target(Filebuf* buf, const HEADER* header) {
    if (header->username == NULL || header->password == NULL) {
        add_text(buf, text_or_empty(header->url));
        return;
    }
    add_text(buf, text_or_empty(header->protocol));
    add_text(buf, "://");
    add_text(buf, credentials_part(header));
    add_text(buf, text_or_empty(header->host));
    add_text(buf, ":");
    add_number(buf, header->port);
    add_text(buf, text_or_empty(header->file));
}

void add_request_line(Filebuf* buf, const HEADER* header, int mode) {
    const char* method = header->type == HEADER_CONNECT && mode != HEADER_SEND_ORIGIN ? "CONNECT"
                                                                                       : text_or_empty(header->method);
    add_text(buf, method);
    add_text(buf, " ");
    if (mode == HEADER_SEND_ORIGIN) {
        add_text(buf, text_or_empty(header->file));
    } else if (header->type == HEADER_CONNECT) {
        add_text(buf, text_or_empty(header->host));
        add_text(buf, ":");
        add_number(buf, header->port);
    } else {
        add_absolute_target(buf, header);
    }
    add_text(buf, " HTTP/1.1\r\n");
}

void add_status_line(Filebuf* buf, const char* protocol, int code) {
    add_text(buf, protocol);
    add_text(buf, " ");
    add_number(buf, code);
    add_text(buf, " ");
    add_text(buf, code_to_error(code));
    add_text(buf, CRLF);
}

void add_start_line(Filebuf* buf, const HEADER* header, int mode) {
    switch (header->type) {
    case HEADER_RESPONSE: add_status_line(buf, "HTTP/1.1", header->code); return;
    case HEADER_ICAP_RESPONSE: add_status_line(buf, "ICAP/1.0", header->code); return;
    case HEADER_ICAP_REQUEST:
        add_text(buf, text_or_empty(header->method));
        add_text(buf, " ");
        add_text(buf, text_or_empty(header->url));
        add_text(buf, " ICAP/1.0\r\n");
        return;
    default: add_request_line(buf, header, mode); return;
    }
}

bool is_cookie_name(const std::string& name) {
    return strncasecmp(name.c_str(), "Set-Cookie", 10) == 0 || strncasecmp(name.c_str(), "Cookie", 6) == 0;
}

// A cookie line of an HTTP head goes through the cookie filter: dropped,
// written rebuilt, or (nothing rebuilt) written as it came.
void add_cookie_line(Filebuf* buf, const HEADER* header, CONNECTION_T* connection, const HTTP_HEADER& line,
                     header_cookie_filter_t filter) {
    int direction = is_request(header) ? 1 : 0;
    std::string rebuilt;
    if (!filter(direction, connection, line.value.c_str(), &rebuilt)) {
        if (direction == 1)
            putlog(LOG_COOKIEFILTER, "blocked: outgoing to %s", text_or_empty(header->host));
        else
            putlog(LOG_COOKIEFILTER, "blocked: incoming from %s", text_or_empty(header->host));
        return;
    }
    add_line(buf, line.name.c_str(), rebuilt.empty() ? line.value.c_str() : rebuilt.c_str());
}

// Lines that belong to the connection the head came over stop here.
bool stays_behind(const HEADER* header, bool connection_options, const char* name) {
    return connection_options ? header_hop_by_hop(header, name) : header_hop_by_hop_name(name);
}

void add_passthrough_lines(Filebuf* buf, const HEADER* header, CONNECTION_T* connection, bool connection_options) {
    const std::vector<HTTP_HEADER>& lines = (header->flags & HEADER_FILTERED) ? header->filtered : header->headers;
    header_cookie_filter_t filter = is_icap(header) ? nullptr : cookie_filter.load();
    for (const HTTP_HEADER& line : lines) {
        if (!line.passthrough || stays_behind(header, connection_options, line.name.c_str())) continue;
        if (filter != nullptr && is_cookie_name(line.name))
            add_cookie_line(buf, header, connection, line, filter);
        else
            add_line(buf, line.name.c_str(), line.value.c_str());
    }
}

// Chunking and a length are never written side by side: the chunks frame
// the body. An answer that has no body gets neither: its reader would wait
// for a body that never comes, or take the next answer for it.
void add_length_lines(Filebuf* buf, const HEADER* header) {
    if (header->content_type != NULL && header->content_type[0] != '\0')
        add_line(buf, "Content-Type", header->content_type);
    if (header->type == HEADER_RESPONSE && !status_has_body(header->code)) return;
    if (header->chunked == 1)
        add_line(buf, "Transfer-Encoding", "chunked");
    else if (header->flags & HEADER_HAS_LENGTH) {
        add_text(buf, "Content-Length: ");
        add_number(buf, header->content_length);
        add_text(buf, CRLF);
    }
}

// The credentials for an upstream proxy: the connection's own, else the
// client's when they were not meant for this proxy.
const char* upstream_credentials(const HEADER* header, const CONNECTION_T* connection) {
    if (connection != NULL && connection->proxy_authorization != NULL) return connection->proxy_authorization;
    if (header->flags & HEADER_PROXY_CREDENTIALS_USED) return NULL;
    return header->proxy_authorization;
}

void add_proxy_lines(Filebuf* buf, const HEADER* header, const CONNECTION_T* connection) {
    add_line(buf, "Proxy-Connection", "keep-alive");
    add_line_if_present(buf, "Proxy-Authorization", upstream_credentials(header, connection));
}

void add_host_line(Filebuf* buf, const HEADER* header) {
    if (header->host == NULL) return;
    if (header->type != HEADER_CONNECT && header->port == protocol_port(header->protocol))
        add_line(buf, "Host", header->host);
    else
        add_line(buf, "Host", (std::string(header->host) + ":" + std::to_string(header->port)).c_str());
}

struct FieldLine {
    const char* name;
    char* HEADER::*field;
};

// The fields written towards a server, in order, around the Host line.
// The client's Cache-Control goes on to origins too: a reload must reach
// every cache on the way.
const FieldLine SERVER_SIDE_BEFORE_HOST[] = {
    {"Cache-Control", &HEADER::cache_control},
    {"Authorization", &HEADER::authorization}, {"If-Modified-Since", &HEADER::if_modified_since},
    {"Referer", &HEADER::referer},             {"User-Agent", &HEADER::user_agent},
    {"Range", &HEADER::range},                 {"Accept-Encoding", &HEADER::accept_encoding},
};
const FieldLine SERVER_SIDE_AFTER_HOST[] = {
    {"X-Forwarded-For", &HEADER::x_forwarded_for},
    {"Via", &HEADER::via},
    {"Encapsulated", &HEADER::encapsulated},
};

// The fields written towards the client, around the keep-alive lines.
const FieldLine CLIENT_SIDE_BEFORE_KEEPALIVE[] = {
    {"Cache-Control", &HEADER::cache_control},
    {"Expires", &HEADER::expires},
    {"Last-Modified", &HEADER::last_modified},
    {"Location", &HEADER::location},
    {"WWW-Authenticate", &HEADER::www_authenticate},
    {"Proxy-Authenticate", &HEADER::proxy_authenticate},
    {"Content-Encoding", &HEADER::content_encoding},
};
const FieldLine CLIENT_SIDE_AFTER_KEEPALIVE[] = {
    {"X-Cache", &HEADER::x_cache},
    {"Age", &HEADER::age},
    {"Warning", &HEADER::warning},
};

template <size_t N>
void add_present_fields(Filebuf* buf, const HEADER* header, const FieldLine (&fields)[N], bool connection_options) {
    for (const FieldLine& line : fields)
        if (!connection_options || !header_hop_by_hop(header, line.name))
            add_line_if_present(buf, line.name, header->*(line.field));
}

void add_server_side_lines(Filebuf* buf, const HEADER* header, bool connection_options) {
    add_present_fields(buf, header, SERVER_SIDE_BEFORE_HOST, connection_options);
    add_host_line(buf, header);
    add_line(buf, "Connection", "keep-alive");
    add_present_fields(buf, header, SERVER_SIDE_AFTER_HOST, connection_options);
}

void add_client_side_lines(Filebuf* buf, const HEADER* header, const CONNECTION_T* connection,
                           bool connection_options) {
    add_present_fields(buf, header, CLIENT_SIDE_BEFORE_KEEPALIVE, connection_options);
    const char* keepalive = connection != NULL && connection->keepalive_client ? "keep-alive" : "close";
    add_line(buf, "Connection", keepalive);
    add_line(buf, "Proxy-Connection", keepalive);
    add_present_fields(buf, header, CLIENT_SIDE_AFTER_KEEPALIVE, connection_options);
}

}  // namespace

void header_cookie_filter_register(header_cookie_filter_t filter) { cookie_filter.store(filter); }

void header_send_filebuf(Filebuf* buf, const HEADER* header, CONNECTION_T* connection, int mode) {
    // Names a Connection line lists are looked for only when it lists any.
    bool connection_options = header_names_connection_options(header);
    add_start_line(buf, header, mode);
    add_passthrough_lines(buf, header, connection, connection_options);
    add_length_lines(buf, header);
    switch (mode) {
    case HEADER_SEND_PROXY:
        add_proxy_lines(buf, header, connection);
        add_server_side_lines(buf, header, connection_options);
        break;
    case HEADER_SEND_ORIGIN: add_server_side_lines(buf, header, connection_options); break;
    case HEADER_SEND_CLIENT: add_client_side_lines(buf, header, connection, connection_options); break;
    default: break;
    }
    add_text(buf, CRLF);
}

int64_t header_send(const HEADER* header, CONNECTION_T* connection, int side, int mode) {
    if (connection == NULL) return -1;
    if (side == SIDE_CLIENT && (connection->flags & CONN_NO_CLIENT)) return 0;
    Filebuf buf;
    buf.Reserve(HEAD_RESERVED);
    header_send_filebuf(&buf, header, connection, mode);
    return net_filebuf_send(&buf, connection, side);
}

void http_send_body(CONNECTION_T* connection, Filebuf* body) {
    if (connection->flags & CONN_HEAD) return;
    if (connection->response != NULL && !status_has_body(connection->response->code)) return;
    if (body != NULL && body->size > 0) net_filebuf_send(body, connection, SIDE_CLIENT);
}
