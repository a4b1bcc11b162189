#include "core/url.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/mem.h"
#include "core/misc.h"

namespace {

const char* const URL_FORMAT = "%s://%s:%d%s";
constexpr int PORT_MAX = 65535;

// "user:password" between begin and end; either part empty or longer than
// URL_CREDENTIAL_MAX refuses the URL rather than shortening it.
bool parse_credentials(URL* url, const char* begin, const char* end) {
    const char* colon = static_cast<const char*>(memchr(begin, ':', end - begin));
    if (colon == NULL) return false;
    size_t user_length = colon - begin;
    size_t password_length = end - colon - 1;
    if (user_length == 0 || user_length > URL_CREDENTIAL_MAX) return false;
    if (password_length == 0 || password_length > URL_CREDENTIAL_MAX) return false;
    url->username = xstrndup(begin, user_length);
    url->password = xstrndup(colon + 1, password_length);
    return true;
}

// Everything after "://": optional credentials, the host, an optional port
// and the file.
bool parse_authority_and_file(URL* url, const char* rest) {
    const char* slash = strchr(rest, '/');
    const char* end = slash != NULL ? slash : rest + strlen(rest);
    const char* host = rest;
    const char* at = static_cast<const char*>(memchr(rest, '@', end - rest));
    if (at != NULL) {
        if (!parse_credentials(url, rest, at)) return false;
        host = at + 1;
    }
    const char* port_separator = static_cast<const char*>(memchr(host, ':', end - host));
    const char* host_end = port_separator != NULL ? port_separator : end;
    url->host = xstrndup(host, host_end - host);
    url_strip(url->host);
    string_tolower(url->host);
    if (url->host[0] == '\0') return false;
    if (port_separator != NULL) {
        if (!url_port_parse(port_separator + 1, end, &url->port)) return false;
    } else {
        url->port = protocol_port(url->protocol);
    }
    url->file = url_path_fix(slash != NULL ? slash : "/");
    return true;
}

int printed_length(const URL* url) {
    return snprintf(NULL, 0, URL_FORMAT, url->protocol, url->host, url->port, url->file);
}

bool same_text(const char* a, const char* b, bool ignore_case) {
    if (a == NULL || b == NULL) return a == b;
    return (ignore_case ? strcasecmp(a, b) : strcmp(a, b)) == 0;
}

}  // namespace

URL* url_parse(const char* text) {
    if (text == NULL) return NULL;
    size_t length = s_strnlen(text, URL_MAX_LENGTH + 1);
    if (length > URL_MAX_LENGTH) return NULL;
    const char* colon = strchr(text, ':');
    if (colon == NULL || colon == text || strncmp(colon, "://", 3) != 0) return NULL;

    URL* url = static_cast<URL*>(xmalloc(sizeof(URL)));
    if (url == NULL) FATAL_ALLOC(sizeof(URL));
    url->protocol = xstrndup(text, colon - text);
    string_tolower(url->protocol);
    // The default port is written out by url_create, so a text that fits
    // may still print too long; refusing it keeps url_create exact.
    if (!parse_authority_and_file(url, colon + 3) || printed_length(url) > static_cast<int>(URL_MAX_LENGTH)) {
        url_free(url);
        return NULL;
    }
    return url;
}

char* url_create(const URL* url) {
    int length = printed_length(url);
    if (length < 0) FATAL();
    char* text = static_cast<char*>(xmalloc(length + 1));
    if (text == NULL) FATAL_ALLOC(length + 1);
    snprintf(text, length + 1, URL_FORMAT, url->protocol, url->host, url->port, url->file);
    return text;
}

void url_free(URL* url) {
    if (url == NULL) return;
    free(url->username);
    free(url->password);
    free(url->protocol);
    free(url->host);
    free(url->file);
    free(url);
}

int urlcmp(const URL* a, const URL* b) {
    if (a->username != NULL && b->username != NULL && strcmp(a->username, b->username) != 0) return 0;
    if (a->password != NULL && b->password != NULL && strcmp(a->password, b->password) != 0) return 0;
    return a->port == b->port && same_text(a->protocol, b->protocol, true) && same_text(a->host, b->host, true) &&
           same_text(a->file, b->file, false);
}

bool url_port_parse(const char* begin, const char* end, int* port) {
    if (begin == end) return false;
    long value = 0;
    for (const char* p = begin; p < end; p++) {
        if (*p < '0' || *p > '9') return false;
        value = value * 10 + (*p - '0');
        if (value > PORT_MAX) return false;
    }
    if (value < 1) return false;
    *port = static_cast<int>(value);
    return true;
}

int protocol_port(const char* protocol) {
    if (protocol == NULL) return 0;
    if (strcasecmp(protocol, "http") == 0) return 80;
    if (strcasecmp(protocol, "ftp") == 0) return 21;
    return 0;
}

void url_strip(char* text) {
    char* out = text;
    for (const char* in = text; *in != '\0'; in++) {
        if (static_cast<signed char>(*in) > ' ') *out++ = *in;
    }
    *out = '\0';
}

char* url_path_fix(const char* path) {
    char* fixed = xstrndup(path, URL_PATH_MAX);
    char* fragment = strchr(fixed, '#');
    if (fragment != NULL) *fragment = '\0';
    url_strip(fixed);
    return fixed;
}
