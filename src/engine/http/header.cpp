#include "engine/http/header.h"

#include <strings.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include "core/mem.h"

namespace {

// Every text field of the record, for copying and freeing them all.
char* HEADER::* const TEXT_FIELDS[] = {
    &HEADER::raw,
    &HEADER::url,
    &HEADER::username,
    &HEADER::password,
    &HEADER::method,
    &HEADER::protocol,
    &HEADER::host,
    &HEADER::file,
    &HEADER::referer,
    &HEADER::user_agent,
    &HEADER::location,
    &HEADER::content_type,
    &HEADER::content_encoding,
    &HEADER::accept_encoding,
    &HEADER::www_authenticate,
    &HEADER::authorization,
    &HEADER::range,
    &HEADER::proxy_authenticate,
    &HEADER::proxy_authorization,
    &HEADER::host_header,
    &HEADER::mimetype,
    &HEADER::cache_control,
    &HEADER::expires,
    &HEADER::if_modified_since,
    &HEADER::last_modified,
    &HEADER::warning,
    &HEADER::age,
    &HEADER::x_cache,
    &HEADER::x_forwarded_for,
    &HEADER::via,
    &HEADER::encapsulated,
};

char* copy_or_null(const char* text) { return text != NULL ? xstrdup(text) : NULL; }

const char* text_or_empty(const char* text) { return text != NULL ? text : ""; }

// The parts one after another in one heap string.
char* heap_join(std::initializer_list<std::string_view> parts) {
    size_t length = 0;
    for (std::string_view part : parts) length += part.size();
    char* joined = static_cast<char*>(xmalloc(length + 1));
    if (joined == NULL) FATAL_ALLOC(length + 1);
    char* end = joined;
    for (std::string_view part : parts) end = std::copy(part.begin(), part.end(), end);
    return joined;
}

bool only_carriage_returns(const char* from, const char* to) {
    for (; from < to; from++)
        if (*from != '\r') return false;
    return true;
}

// The first line feed at or after p, NULL when the text ends before one: at
// its NUL, or at `end` when one is given.
const char* next_line_feed(const char* p, const char* end) {
    if (end == NULL) return strchr(p, '\n');
    return static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
}

}  // namespace

HEADER* header_new() {
    HEADER* header = new HEADER();
    header->code = -1;
    header->connection = KEEPALIVE_ABSENT;
    header->proxy_connection = KEEPALIVE_ABSENT;
    return header;
}

HEADER* http_header_dup(const HEADER* header) {
    if (header == NULL) return NULL;
    HEADER* copy = new HEADER(*header);
    for (char* HEADER::*field : TEXT_FIELDS) copy->*field = copy_or_null(header->*field);
    return copy;
}

void http_header_free(HEADER* header) {
    if (header == NULL) return;
    for (char* HEADER::*field : TEXT_FIELDS) free(header->*field);
    delete header;
}

void header_field_set(char** field, const char* value) {
    char* copy = copy_or_null(value);
    free(*field);
    *field = copy;
}

// Jumps from line feed to line feed: a head is measured several times on
// its way, and its lines are long next to the blank line that ends it. An
// unbounded text is not measured first, as it may run on past its head.
int64_t header_length(const char* text, int64_t max) {
    if (text == NULL) return 0;
    const char* end = max < 0 ? NULL : text + strnlen(text, static_cast<size_t>(max));
    const char* previous = NULL;  // the last line feed met
    for (const char* p = text;; p = previous + 1) {
        const char* line_feed = next_line_feed(p, end);
        if (line_feed == NULL) return (end != NULL ? end : p + strlen(p)) - text;
        if (previous != NULL && only_carriage_returns(previous + 1, line_feed)) return line_feed - text + 1;
        previous = line_feed;
    }
}

unsigned header_type(const char* text, int64_t len) {
    static const char STATUS_PREFIX[] = "HTTP/";
    size_t compared = sizeof(STATUS_PREFIX) - 1;
    if (len >= 0 && static_cast<uint64_t>(len) < compared) compared = static_cast<size_t>(len);
    return strncasecmp(text_or_empty(text), STATUS_PREFIX, compared) == 0 ? HEADER_RESPONSE : HEADER_ORIGIN_REQUEST;
}

bool status_has_body(int code) { return !((code >= 100 && code < 200) || code == 204 || code == 304); }

void header_complete(HEADER* header) {
    char port[16];
    std::to_chars_result printed = std::to_chars(port, port + sizeof(port), header->port);
    std::string_view port_text(port, static_cast<size_t>(printed.ptr - port));
    char* url = heap_join({text_or_empty(header->protocol), "://", text_or_empty(header->host), ":", port_text,
                           text_or_empty(header->file)});
    free(header->url);
    header->url = url;
}
