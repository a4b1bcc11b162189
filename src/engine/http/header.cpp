#include "engine/http/header.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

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

int64_t header_length(const char* text, int64_t max) {
    if (text == NULL) return 0;
    int64_t i = 0;
    bool after_line_feed = false;
    for (; (max < 0 || i < max) && text[i] != '\0'; i++) {
        if (text[i] == '\n') {
            if (after_line_feed) return i + 1;
            after_line_feed = true;
        } else if (text[i] != '\r') {
            after_line_feed = false;
        }
    }
    return i;
}

unsigned header_type(const char* text, int64_t len) {
    static const char STATUS_PREFIX[] = "HTTP/";
    size_t compared = sizeof(STATUS_PREFIX) - 1;
    if (len >= 0 && static_cast<uint64_t>(len) < compared) compared = static_cast<size_t>(len);
    return strncasecmp(text_or_empty(text), STATUS_PREFIX, compared) == 0 ? HEADER_RESPONSE : HEADER_ORIGIN_REQUEST;
}

bool status_has_body(int code) { return !((code >= 100 && code < 200) || code == 204 || code == 304); }

void header_complete(HEADER* header) {
    static const char URL_FORMAT[] = "%s://%s:%d%s";
    const char* protocol = text_or_empty(header->protocol);
    const char* host = text_or_empty(header->host);
    const char* file = text_or_empty(header->file);
    int length = snprintf(NULL, 0, URL_FORMAT, protocol, host, header->port, file);
    if (length < 0) FATAL();
    char* url = static_cast<char*>(xmalloc(static_cast<size_t>(length) + 1));
    if (url == NULL) FATAL_ALLOC(static_cast<size_t>(length) + 1);
    snprintf(url, static_cast<size_t>(length) + 1, URL_FORMAT, protocol, host, header->port, file);
    free(header->url);
    header->url = url;
}
