#pragma once
// The HTTP message model: one record, HEADER, for every HTTP or ICAP head
// that passes through the proxy (the start line split into its parts, one
// field for each header the proxy interprets itself, every header line as
// received), the reader of a head from a socket, the request and response
// parsers, and the serialiser with its three modes.
//
// Heads come from clients and servers that may be hostile. The parsers refuse
// (NULL) a head that two readers could frame differently, or that holds
// over-long words, a bad port, a header name with blanks, folded lines, NUL
// or bare CR bytes, or (in a request) a line without a colon or a version
// other than HTTP/1.0 and HTTP/1.1; they never cut a field short or read
// past one.
//
// Every text field is a heap copy owned by the record; NULL = absent.

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

class Filebuf;
struct CONNECTION_T;

// HEADER.type
constexpr unsigned HEADER_CONNECT = 0;
constexpr unsigned HEADER_RESPONSE = 1;
constexpr unsigned HEADER_PROXY_REQUEST = 2;
constexpr unsigned HEADER_ORIGIN_REQUEST = 3;
constexpr unsigned HEADER_ICAP_REQUEST = 4;
constexpr unsigned HEADER_ICAP_RESPONSE = 5;

// HEADER.version
constexpr int HTTP_VERSION_0_9 = 0;
constexpr int HTTP_VERSION_1_0 = 1;
constexpr int HTTP_VERSION_1_1 = 2;

// HEADER.connection and HEADER.proxy_connection
constexpr int KEEPALIVE_ON = 1;
constexpr int KEEPALIVE_CLOSE = 0;
constexpr int KEEPALIVE_ABSENT = -1;

// HEADER.flags
constexpr unsigned HEADER_FILTERED = 0x1;      // write `filtered` instead of `headers`
constexpr unsigned HEADER_HAS_LENGTH = 0x2;    // content_length is valid
constexpr unsigned HEADER_DEFAULT_PORT = 0x4;  // the port came from the scheme
// The proxy used the request's Proxy-Authorization to authenticate the
// client itself (set by the access check): the credentials were meant for
// this proxy and are never passed on to an upstream one.
constexpr unsigned HEADER_PROXY_CREDENTIALS_USED = 0x8;

// header_send modes
constexpr int HEADER_SEND_ORIGIN = 0;
constexpr int HEADER_SEND_PROXY = 1;
constexpr int HEADER_SEND_CLIENT = 2;

// The largest head read from a socket, start line and blank line included.
constexpr int HEADER_MAX_SIZE = 65536;
// Request-line words longer than these are refused.
constexpr size_t HEADER_METHOD_MAX = 24;
constexpr size_t HEADER_TARGET_MAX = 2048;
constexpr size_t HEADER_VERSION_MAX = 10;
// A response's first line, line feed included, may not be longer.
constexpr size_t HEADER_STATUS_LINE_MAX = 255;

// One header line.
struct HTTP_HEADER {
    int passthrough;    // 1: the serialiser writes the line again unchanged
    std::string name;   // as the sender wrote it
    std::string value;  // after the ':' and at most one space, up to the line end
};

struct HEADER {
    char* raw;  // the received block, start line through the blank line
    char* url;  // "scheme://host:port/path"; "connect://host:port/" for CONNECT
    unsigned type;
    int version;
    int port;
    int code;  // response status; -1 when new
    uint64_t content_length;  // valid only with HEADER_HAS_LENGTH
    int chunked;              // 1: "Transfer-Encoding: chunked"
    int connection;           // KEEPALIVE_*
    int proxy_connection;     // KEEPALIVE_*
    char* username;           // URL-decoded credentials of the request target
    char* password;
    char* method;
    char* protocol;  // scheme in lower case; "http" for origin form, "connect" for CONNECT
    char* host;      // URL-decoded, lower case
    char* file;      // path and query, "/" when absent
    char* referer;
    char* user_agent;
    char* location;
    char* content_type;
    char* content_encoding;
    char* accept_encoding;
    char* www_authenticate;
    char* authorization;
    char* range;
    char* proxy_authenticate;
    char* proxy_authorization;
    char* host_header;
    char* mimetype;  // Content-Type without its parameters
    char* cache_control;
    char* expires;
    char* if_modified_since;
    char* last_modified;
    char* warning;  // set by the proxy when it answers from its cache
    char* age;      // likewise
    char* x_cache;
    char* x_forwarded_for;
    char* via;
    char* encapsulated;
    std::vector<HTTP_HEADER> headers;   // every line, in received order
    std::vector<HTTP_HEADER> filtered;  // lines kept or added by the header filter
    unsigned flags;
};

// Record life cycle. header_new gives code -1, both keep-alive fields
// KEEPALIVE_ABSENT and everything else empty or 0.
HEADER* header_new();
HEADER* http_header_dup(const HEADER* header);
void http_header_free(HEADER* header);
// Replaces a text field with a copy of value (NULL makes it absent).
void header_field_set(char** field, const char* value);

// The bytes from the start of text through the second consecutive line feed
// (carriage returns between them do not break the run), or `max` bytes, or
// up to the terminating NUL, whichever comes first; max < 0 = no limit.
int64_t header_length(const char* text, int64_t max);
// HEADER_RESPONSE when text begins with "HTTP/" (any case, compared over at
// most 5 and at most len bytes), else HEADER_ORIGIN_REQUEST.
unsigned header_type(const char* text, int64_t len);

// How header_get ended.
constexpr int HEADER_GET_COMPLETE = 0;  // a whole head, or a server's headerless (HTTP/0.9) answer
constexpr int HEADER_GET_NONE = 1;      // nothing but blank lines came before the time-out or close
constexpr int HEADER_GET_CUT = 2;       // a head began but was cut short by a time-out, close or error
constexpr int HEADER_GET_REFUSED = 3;   // larger than HEADER_MAX_SIZE, or holding a NUL byte

// Reads one head from the socket of `side` (SIDE_CLIENT or SIDE_SERVER)
// within `timeout` seconds, buffering what the other socket sends meanwhile.
// Returns the head text ending in its blank line (CR LF), or NULL unless the
// outcome is HEADER_GET_COMPLETE. A server whose first line is neither a
// status line nor a request line sent a headerless answer: that line is
// returned as received, without a blank line, and the parser reads it as
// HTTP/0.9.
char* header_get(CONNECTION_T* connection, int side, int timeout, int* outcome = nullptr);

// The parsers return a new record, or NULL for a head they refuse.
HEADER* http_header_parse_request(const char* text);
// How a request head was read: the answer to a refused one differs.
constexpr int REQUEST_PARSED = 0;
constexpr int REQUEST_MALFORMED = 1;
constexpr int REQUEST_VERSION_UNSUPPORTED = 2;  // named neither HTTP/1.0 nor HTTP/1.1
HEADER* http_header_parse_request(const char* text, int* outcome);
HEADER* http_header_parse_response(const char* text);
// Adds the header lines of a block (after its first line) to the record:
// 1, or 0 when the lines are refused (the record then holds part of them).
int http_header_list_parse(HEADER* header, const char* text);

// False for the statuses whose answers never carry a body (1xx, 204, 304):
// such an answer goes out with neither a length nor a body, whatever its
// server said.
bool status_has_body(int code);

// Whether a host can be written into a start line or a Host line and be read
// back as this same host: not empty, and no blank, control byte, URL
// delimiter or byte that decoding would change.
bool header_host_writable(const char* host);

// Sets HEADER.url to "protocol://host:port/file".
void header_complete(HEADER* header);

// Makes a request conditional on a stored object: If-Modified-Since gets the
// object's time (kept in the GMT-shifted clock of utc_time) as an HTTP date.
void conditional_header(HEADER* header, time_t stored);
// Adds this proxy to the request's Via: "[old, ]address:port (Corvadine version)".
void via_header_update(CONNECTION_T* connection);
// Adds this proxy to the response's X-Cache: "[old, ]MISS|HIT from Corvadine version".
void xcache_header_update(CONNECTION_T* connection, int miss);
// Sets the template variable prefix + "[" + lower-cased name + "]" to the
// value of every line, in order; a later line of the same name wins.
void header_variables(CONNECTION_T* connection, const char* prefix, const std::vector<HTTP_HEADER>& lines);

// Appends the serialised head to buf. Any mode but the three named writes
// the start line, the lines and the length fields only.
void header_send_filebuf(Filebuf* buf, const HEADER* header, CONNECTION_T* connection, int mode);
// Serialises the head and sends it to the socket of `side`, flushed: the
// bytes written or -1; 0 without a write towards a detached client.
int64_t header_send(const HEADER* header, CONNECTION_T* connection, int side, int mode);
// Sends a response body to the client, unless the request is a HEAD or the
// answer (CONNECTION_T.response) one whose status has no body.
void http_send_body(CONNECTION_T* connection, Filebuf* body);

// The cookie filter's say on one Cookie or Set-Cookie line of an HTTP head
// the serialiser is about to write. direction is 0 for a response (cookies
// set by a server) and 1 for a request (cookies sent by a client). Returns 0
// to drop the line; 1 to write it, with *rebuilt holding the text to write
// as its value, or left empty to write the line as it came.
typedef int (*header_cookie_filter_t)(int direction, CONNECTION_T* connection, const char* value,
                                      std::string* rebuilt);
// The cookie section registers its check; until one is, cookie lines are
// written like any other line. NULL unregisters.
void header_cookie_filter_register(header_cookie_filter_t filter);

// ---- looking lines up (header_lines.cpp) ----

// The value of the first line of that name (any case), NULL when none.
const char* header_line_value(const HEADER* header, const char* name);
// How many lines carry that name.
int header_line_count(const HEADER* header, const char* name);
// Whether lines of that name belong to the one connection the head came
// over: Connection itself, Keep-Alive, Proxy-Connection, TE, Trailer,
// Upgrade, and every name a Connection line lists. Such lines are never
// passed on, stored or served again. The framing lines (Content-Length,
// Transfer-Encoding) and Host are judged by their own rules, whatever a
// Connection line lists.
bool header_hop_by_hop(const HEADER* header, const char* name);
// The same for a head whose Connection lines list no other names.
bool header_hop_by_hop_name(const char* name);
// Whether a Connection line of the head lists any name besides "close"
// and "keep-alive": without one, header_hop_by_hop needs only the names.
bool header_names_connection_options(const HEADER* header);
