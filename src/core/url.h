#pragma once
// The URL record: the parsed form of an absolute URL used by prefetching,
// configuration loading, the cache page, ICP and the F-Prot adapter. Parsing
// takes untrusted text: anything malformed or too long is refused (NULL), never
// cut or patched into some other URL.

#include <cstddef>

#include "core/encode.h"

struct URL {
    char* username;  // NULL when the URL has no "user:password@" part
    char* password;
    char* protocol;  // lower case
    char* host;      // lower case, blanks, control bytes and bytes from 0x80 removed
    char* file;      // path and query, from the first "/" after the host
    int port;        // explicit, else the protocol's default
};

// The longest URL text accepted, and the longest text url_create makes of it.
constexpr size_t URL_MAX_LENGTH = 1023;
// url_path_fix keeps at most this many characters of a path.
constexpr size_t URL_PATH_MAX = 2047;
// The longest user name and the longest password a URL may carry.
constexpr size_t URL_CREDENTIAL_MAX = 128;

// A new record, or NULL when the text is not a valid absolute URL.
URL* url_parse(const char* text);
// A new string "protocol://host:port/file".
char* url_create(const URL* url);
void url_free(URL* url);
// 1 when both denote the same object, else 0.
int urlcmp(const URL* a, const URL* b);

// The digits between begin and end as a port: true only for digits alone
// worth 1 to 65535.
bool url_port_parse(const char* begin, const char* end, int* port);
// 80 for "http", 21 for "ftp" (ignoring case), 0 for any other protocol.
int protocol_port(const char* protocol);
// Removes, in place, every byte that is a blank, a control byte or 0x80 and above.
void url_strip(char* text);
// A new copy of the path cut to URL_PATH_MAX characters and at its first "#",
// then stripped.
char* url_path_fix(const char* path);
