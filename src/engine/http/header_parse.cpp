// The request and response parsers and the header-line parser they share.
//
// What is refused, and why: a proxy sits between two HTTP readers, and any
// head they could frame differently lets a client smuggle a second request
// past the checks. So the body's framing must be read one way only: a
// Transfer-Encoding other than a lone "chunked", Content-Length values that
// are not plain digits within 63 bits or that disagree, folded lines, header
// names with blanks or other non-token bytes, bare CR bytes, and in requests
// lines without a colon and versions other than HTTP/1.0 and HTTP/1.1.
// Words that do not fit their limits, targets without their ':', ports
// outside 1..65535 and hosts that could not be written back into a head are
// refused rather than cut.

#include <strings.h>

#include <cctype>
#include <cstring>
#include <string>
#include <string_view>

#include "core/encode.h"
#include "core/log.h"
#include "core/mem.h"
#include "core/misc.h"
#include "core/number.h"
#include "core/url.h"
#include "engine/http/header.h"

// A host is written back into start lines and Host lines: it must not hold
// anything that would end or split them, or be read as another URL part.
// Nor a '%' or a '+': the next reader decodes a target's host (a '+' into a
// blank) and would reach a host other than the one this proxy checked.
bool header_host_writable(const char* host) {
    if (host[0] == '\0') return false;
    for (const char* p = host; *p != '\0'; p++) {
        unsigned char byte = static_cast<unsigned char>(*p);
        if (byte <= ' ' || byte == 0x7f) return false;
        switch (byte) {
        case ':': case '/': case '\\': case '@': case '?': case '#': case '%': case '+': return false;
        default: break;
        }
    }
    return true;
}

namespace {

using std::string_view;

const char HEADERLESS_RAW[] = "HTTP/1.1 200 OK\r\n\r\n";

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool same_text(string_view a, string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool begins_with(string_view text, string_view prefix) {
    return text.size() >= prefix.size() && same_text(text.substr(0, prefix.size()), prefix);
}

string_view trim_blanks(string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

char* heap_text(string_view text) { return xstrndup(text.data(), text.size()); }

// The bytes a token may hold: ASCII letters and digits and these symbols.
struct TokenBytes {
    bool allowed[256] = {};
    TokenBytes() {
        for (int c = '0'; c <= '9'; c++) allowed[c] = true;
        for (int c = 'A'; c <= 'Z'; c++) allowed[c] = allowed[c - 'A' + 'a'] = true;
        for (const char* symbol = "!#$%&'*+-.^_`|~"; *symbol != '\0'; symbol++)
            allowed[static_cast<unsigned char>(*symbol)] = true;
    }
};
const TokenBytes TOKEN_BYTES;

// A header name must be a token: no blanks, controls or separators.
bool is_token(string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (!TOKEN_BYTES.allowed[static_cast<unsigned char>(c)]) return false;
    return true;
}

// Calls fn with every element of a comma-separated list, blanks trimmed,
// skipping empty elements.
template <typename Fn>
void for_each_list_element(string_view list, Fn fn) {
    while (!list.empty()) {
        size_t comma = list.find(',');
        string_view element = trim_blanks(list.substr(0, comma));
        if (!element.empty()) fn(element);
        if (comma == string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
}

// The bytes of a head up to its end hold no CR except before a LF.
bool has_bare_carriage_return(string_view head) {
    for (size_t cr = head.find('\r'); cr != string_view::npos; cr = head.find('\r', cr + 1))
        if (cr + 1 == head.size() || head[cr + 1] != '\n') return true;
    return false;
}

// Room for the lines of a usual head is made at once; a head of more lines
// than this grows its list as they come, so a hostile one of thousands of
// lines it drops cannot reserve far more than it sent.
constexpr size_t LINES_RESERVED_MAX = 64;

// The header lines a head may hold, up to LINES_RESERVED_MAX: its line feeds.
size_t lines_to_reserve(string_view head) {
    size_t count = 0;
    for (size_t lf = head.find('\n'); lf != string_view::npos && count < LINES_RESERVED_MAX;
         lf = head.find('\n', lf + 1))
        count++;
    return count;
}

// The head part of a text: through its blank line, or all of it.
string_view head_of(const char* text) { return string_view(text, static_cast<size_t>(header_length(text, -1))); }

// The first line of a head, without its line end.
string_view first_line_of(string_view head) {
    string_view line = head.substr(0, head.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// Header lines and the fields they fill

// How a second line of a field's name is taken.
enum Repeat {
    REPLACES,
    // The value is a comma-separated list: a second line continues it (two
    // Cache-Control lines are one Cache-Control), it never replaces it.
    CONTINUES_LIST,
};

struct TextFieldRule {
    string_view name;
    char* HEADER::*field;
    Repeat repeat;
};

// Headers held in a field of their own and written from it (passthrough 0).
const TextFieldRule TEXT_FIELD_RULES[] = {
    {"Content-Encoding", &HEADER::content_encoding, CONTINUES_LIST},
    {"Accept-Encoding", &HEADER::accept_encoding, CONTINUES_LIST},
    {"Location", &HEADER::location, REPLACES},
    {"Host", &HEADER::host_header, REPLACES},
    {"WWW-Authenticate", &HEADER::www_authenticate, REPLACES},
    {"Authorization", &HEADER::authorization, REPLACES},
    {"Proxy-Authenticate", &HEADER::proxy_authenticate, REPLACES},
    {"Proxy-Authorization", &HEADER::proxy_authorization, REPLACES},
    {"Referer", &HEADER::referer, REPLACES},
    {"User-Agent", &HEADER::user_agent, REPLACES},
    {"Cache-Control", &HEADER::cache_control, CONTINUES_LIST},
    {"Expires", &HEADER::expires, REPLACES},
    {"If-Modified-Since", &HEADER::if_modified_since, REPLACES},
    {"Last-Modified", &HEADER::last_modified, REPLACES},
    {"Range", &HEADER::range, REPLACES},
    {"Via", &HEADER::via, CONTINUES_LIST},
    {"Encapsulated", &HEADER::encapsulated, REPLACES},
    {"X-Forwarded-For", &HEADER::x_forwarded_for, CONTINUES_LIST},
};

// Hop-by-hop headers this proxy never passes on.
const string_view DROPPED_NAMES[] = {"TE", "Trailers", "Upgrade", "Keep-Alive"};

const string_view CONTENT_LENGTH = "Content-Length";
const string_view TRANSFER_ENCODING = "Transfer-Encoding";

// What the lines say about the body's framing, judged when all are read.
struct Framing {
    bool transfer_encoding = false;  // a Transfer-Encoding line was seen
    int codings = 0;                 // transfer codings named, over all lines
    bool only_chunked = true;        // every one of them was "chunked"
};

void set_field(char** field, string_view value) {
    free(*field);
    *field = heap_text(value);
}

// A second Content-Length is accepted only when it says the same.
bool take_content_length(HEADER* header, string_view value) {
    uint64_t length;
    if (!number_parse(trim_blanks(value), 10, &length)) return false;
    if ((header->flags & HEADER_HAS_LENGTH) && header->content_length != length) return false;
    header->content_length = length;
    header->flags |= HEADER_HAS_LENGTH;
    return true;
}

void take_transfer_codings(Framing* framing, string_view value) {
    framing->transfer_encoding = true;
    for_each_list_element(value, [framing](string_view coding) {
        framing->codings++;
        if (!same_text(coding, "chunked")) framing->only_chunked = false;
    });
}

// Connection and Proxy-Connection are token lists; "close" anywhere wins.
void take_keepalive(int* field, string_view value) {
    bool close = false;
    bool keep_alive = false;
    for_each_list_element(value, [&](string_view token) {
        if (same_text(token, "close")) close = true;
        if (same_text(token, "keep-alive")) keep_alive = true;
    });
    if (close)
        *field = KEEPALIVE_CLOSE;
    else if (keep_alive && *field != KEEPALIVE_CLOSE)
        *field = KEEPALIVE_ON;
}

void take_content_type(HEADER* header, string_view value) {
    set_field(&header->content_type, value);
    set_field(&header->mimetype, value.substr(0, value.find(';')));
}

bool is_dropped_name(string_view name) {
    for (string_view dropped : DROPPED_NAMES)
        if (same_text(name, dropped)) return true;
    return false;
}

const TextFieldRule* text_field_rule(string_view name) {
    for (const TextFieldRule& rule : TEXT_FIELD_RULES)
        if (same_text(name, rule.name)) return &rule;
    return NULL;
}

void append_to_list(char** field, string_view value) {
    value = trim_blanks(value);
    if (value.empty()) return;
    std::string joined = *field;
    if (!trim_blanks(joined).empty()) joined += ", ";
    joined.append(value.data(), value.size());
    set_field(field, joined);
}

// Fills the field the line is for and says whether the serialiser writes
// the line itself (1) or from the field (0); false refuses the head.
bool take_line(HEADER* header, Framing* framing, string_view name, string_view value, int* passthrough) {
    *passthrough = 0;
    if (same_text(name, CONTENT_LENGTH)) return take_content_length(header, value);
    if (same_text(name, TRANSFER_ENCODING)) {
        take_transfer_codings(framing, value);
    } else if (same_text(name, "Content-Type")) {
        take_content_type(header, value);
    } else if (same_text(name, "Connection")) {
        take_keepalive(&header->connection, value);
    } else if (same_text(name, "Proxy-Connection")) {
        take_keepalive(&header->proxy_connection, value);
    } else if (same_text(name, "X-Cache")) {
        // Only the first is this proxy's to extend; others travel as they came.
        if (header->x_cache == NULL)
            set_field(&header->x_cache, value);
        else
            *passthrough = 1;
    } else if (const TextFieldRule* rule = text_field_rule(name)) {
        char** field = &(header->*(rule->field));
        if (*field != NULL && rule->repeat == CONTINUES_LIST)
            append_to_list(field, value);
        else
            set_field(field, value);
    } else if (!is_dropped_name(name)) {
        *passthrough = 1;
    }
    return true;
}

// A lone "chunked" frames the body; any other coding could not be undone
// here, and a reader that ignored it would frame the body differently.
// Chunking overrides a Content-Length, which is then never written onward.
bool settle_framing(HEADER* header, const Framing& framing) {
    if (!framing.transfer_encoding) return true;
    if (framing.codings != 1 || !framing.only_chunked) return false;
    header->chunked = 1;
    header->flags &= ~HEADER_HAS_LENGTH;
    header->content_length = 0;
    return true;
}

bool is_response(const HEADER* header) {
    return header->type == HEADER_RESPONSE || header->type == HEADER_ICAP_RESPONSE;
}

// One line of the head, without its line end: false refuses the head.
bool parse_line(HEADER* header, Framing* framing, string_view line) {
    if (is_blank(line.front())) return false;  // a folded continuation line
    size_t colon = line.find(':');
    // Not a header line. A request's could be read as a header by the
    // next reader (a "Transfer-Encoding chunked", say); an answer's is
    // dropped, as the proxy writes the answer's head afresh.
    if (colon == string_view::npos) return is_response(header);
    string_view name = line.substr(0, colon);
    if (!is_token(name)) return false;
    string_view value = line.substr(colon + 1);
    if (value.empty()) {
        // An empty framing header cannot be read one way only.
        return !same_text(name, CONTENT_LENGTH) && !same_text(name, TRANSFER_ENCODING);
    }
    if (value.front() == ' ') value.remove_prefix(1);
    int passthrough;
    if (!take_line(header, framing, name, value, &passthrough)) return false;
    header->headers.push_back({passthrough, std::string(name), std::string(value)});
    return true;
}

// Request targets

bool is_scheme(string_view text) {
    if (text.empty() || !isalpha(static_cast<unsigned char>(text.front()))) return false;
    for (char c : text) {
        unsigned char byte = static_cast<unsigned char>(c);
        if (!(isalnum(byte) || c == '+' || c == '-' || c == '.')) return false;
    }
    return true;
}

// "user:password" before the '@': both are taken when both are there; a
// part too long to take refuses the request.
bool take_credentials(HEADER* header, string_view userinfo) {
    size_t colon = userinfo.find(':');
    if (colon == string_view::npos) return true;
    string_view user = userinfo.substr(0, colon);
    string_view password = userinfo.substr(colon + 1);
    if (user.empty() || password.empty()) return true;
    if (user.size() > URL_CREDENTIAL_MAX || password.size() > URL_CREDENTIAL_MAX) return false;
    header->username = url_decode(user.data(), user.size());
    header->password = url_decode(password.data(), password.size());
    return true;
}

bool take_file(HEADER* header, string_view path) {
    if (path.size() > URL_PATH_MAX) return false;
    header->file = url_path_fix(std::string(path).c_str());
    return true;
}

bool take_host_and_port(HEADER* header, string_view hostport) {
    size_t colon = hostport.find(':');
    if (colon != string_view::npos) {
        string_view digits = hostport.substr(colon + 1);
        if (!url_port_parse(digits.data(), digits.data() + digits.size(), &header->port)) return false;
        hostport = hostport.substr(0, colon);
    } else {
        header->flags |= HEADER_DEFAULT_PORT;
        header->port = header->type == HEADER_CONNECT ? 443 : protocol_port(header->protocol);
    }
    header->host = url_decode(hostport.data(), hostport.size());
    string_tolower(header->host);
    return header_host_writable(header->host);
}

// An absolute or CONNECT target once its scheme is known: authority, then
// the path from the first '/'.
bool take_authority_and_path(HEADER* header, string_view rest) {
    size_t slash = rest.find('/');
    if (!take_file(header, slash == string_view::npos ? string_view("/") : rest.substr(slash))) return false;
    string_view authority = rest.substr(0, slash);
    size_t at = authority.find('@');
    if (at != string_view::npos) {
        if (!take_credentials(header, authority.substr(0, at))) return false;
        authority.remove_prefix(at + 1);
    }
    if (!take_host_and_port(header, authority)) return false;
    header_complete(header);
    return true;
}

bool take_target(HEADER* header, string_view target) {
    if (header->type == HEADER_ORIGIN_REQUEST) {
        header->protocol = xstrdup("http");
        header->port = 80;
        return take_file(header, target);
    }
    if (header->type == HEADER_CONNECT) {
        header->protocol = xstrdup("connect");
        return take_authority_and_path(header, target);
    }
    size_t colon = target.find(':');
    if (colon == string_view::npos || !is_scheme(target.substr(0, colon))) return false;
    if (target.substr(colon + 1, 2) != "//") return false;
    header->protocol = heap_text(target.substr(0, colon));
    string_tolower(header->protocol);
    return take_authority_and_path(header, target.substr(colon + 3));
}

// The request line: two or three words separated by blanks, each within
// its limit, and no other control byte.
bool split_request_line(string_view line, string_view words[3], int* count) {
    for (char c : line) {
        unsigned char byte = static_cast<unsigned char>(c);
        if ((byte < ' ' && c != '\t') || byte == 0x7f) return false;
    }
    *count = 0;
    line = trim_blanks(line);
    while (!line.empty()) {
        if (*count == 3) return false;
        size_t end = 0;
        while (end < line.size() && !is_blank(line[end])) end++;
        words[(*count)++] = line.substr(0, end);
        line = trim_blanks(line.substr(end));
    }
    if (*count < 2) return false;
    return words[0].size() <= HEADER_METHOD_MAX && words[1].size() <= HEADER_TARGET_MAX &&
           (*count < 3 || words[2].size() <= HEADER_VERSION_MAX);
}

unsigned request_type(string_view method, string_view target) {
    if (same_text(method, "CONNECT")) return HEADER_CONNECT;
    return target.front() == '/' ? HEADER_ORIGIN_REQUEST : HEADER_PROXY_REQUEST;
}

// The request's version: 1.1, or 1.0 when it names none. Any other is
// refused rather than sent on as HTTP/1.1: another reader would take an
// "HTTP/1.10" or "HTTP/2.0" by rules of its own.
bool take_version(HEADER* header, const string_view words[3], int count) {
    if (count == 3 && same_text(words[2], "HTTP/1.1"))
        header->version = HTTP_VERSION_1_1;
    else if (count < 3 || same_text(words[2], "HTTP/1.0"))
        header->version = HTTP_VERSION_1_0;
    else
        return false;
    return true;
}

int parse_request_line(HEADER* header, string_view line) {
    string_view words[3];
    int count;
    if (!split_request_line(line, words, &count)) return REQUEST_MALFORMED;
    if (!take_version(header, words, count)) return REQUEST_VERSION_UNSUPPORTED;
    header->type = request_type(words[0], words[1]);
    header->method = heap_text(words[0]);
    return take_target(header, words[1]) ? REQUEST_PARSED : REQUEST_MALFORMED;
}

// Status lines

enum StatusLineKind { STATUS_LINE, MALFORMED_STATUS_LINE, NO_STATUS_LINE };

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "PROTOCOL/d.d NNN[ reason]", the protocol word at most 10 characters and
// the status within 100-599, the range HTTP gives meaning to.
bool match_status_line(string_view line, string_view* version_word, int* code) {
    static const size_t PROTOCOL_MAX = 10;
    size_t slash = line.find('/');
    if (slash == string_view::npos || slash == 0 || slash > PROTOCOL_MAX) return false;
    for (size_t i = 0; i < slash; i++)
        if (is_blank(line[i])) return false;
    string_view version = line.substr(slash + 1);
    if (version.size() < 4 || !is_digit(version[0]) || version[1] != '.' || !is_digit(version[2]) ||
        !is_blank(version[3]))
        return false;
    *version_word = line.substr(0, slash + 4);
    string_view status = trim_blanks(version.substr(3));
    if (status.size() < 3 || (status.size() > 3 && !is_blank(status[3]))) return false;
    if (status[0] < '1' || status[0] > '5' || !is_digit(status[1]) || !is_digit(status[2])) return false;
    *code = (status[0] - '0') * 100 + (status[1] - '0') * 10 + (status[2] - '0');
    return true;
}

StatusLineKind read_status_line(string_view line, HEADER* header) {
    string_view version_word;
    int code;
    if (match_status_line(line, &version_word, &code)) {
        header->version = same_text(version_word, "HTTP/1.1") ? HTTP_VERSION_1_1 : HTTP_VERSION_1_0;
        header->code = code;
        return STATUS_LINE;
    }
    // An answer that names the protocol but breaks its status line is a bad
    // answer, not a body.
    return begins_with(line, "HTTP/") || begins_with(line, "ICAP/") ? MALFORMED_STATUS_LINE : NO_STATUS_LINE;
}

void make_headerless(HEADER* header) {
    header->version = HTTP_VERSION_0_9;
    header->code = 200;
    header->raw = xstrdup(HEADERLESS_RAW);
    putlog(LOG_DEBUG, "HTTP/0.9 header");
}

// The header lines of a head, after its first line: false refuses them.
bool parse_lines(HEADER* header, string_view head) {
    if (has_bare_carriage_return(head)) return false;
    size_t first_line_end = head.find('\n');
    if (first_line_end == string_view::npos) return true;
    head.remove_prefix(first_line_end + 1);
    header->headers.reserve(header->headers.size() + lines_to_reserve(head));
    Framing framing;
    while (!head.empty()) {
        size_t line_end = head.find('\n');
        string_view line = head.substr(0, line_end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) break;
        if (!parse_line(header, &framing, line)) return false;
        if (line_end == string_view::npos) break;
        head.remove_prefix(line_end + 1);
    }
    return settle_framing(header, framing);
}

// The header lines and the raw block of a parsed start line.
HEADER* finish_head(HEADER* header, string_view head) {
    if (!parse_lines(header, head)) {
        http_header_free(header);
        return NULL;
    }
    header->raw = heap_text(head);
    return header;
}

// The request of a head text in *parsed: REQUEST_PARSED, or why not.
int parse_request_head(const char* text, HEADER** parsed) {
    *parsed = NULL;
    if (text == NULL) return REQUEST_MALFORMED;
    string_view head = head_of(text);
    HEADER* header = header_new();
    int outcome = parse_request_line(header, first_line_of(head));
    if (outcome != REQUEST_PARSED) {
        http_header_free(header);
        return outcome;
    }
    *parsed = finish_head(header, head);
    return *parsed != NULL ? REQUEST_PARSED : REQUEST_MALFORMED;
}

}  // namespace

int http_header_list_parse(HEADER* header, const char* text) { return parse_lines(header, head_of(text)) ? 1 : 0; }

HEADER* http_header_parse_request(const char* text, int* outcome) {
    HEADER* header = NULL;
    int parsed = parse_request_head(text, &header);
    if (outcome != NULL) *outcome = parsed;
    return header;
}

HEADER* http_header_parse_request(const char* text) { return http_header_parse_request(text, NULL); }

HEADER* http_header_parse_response(const char* text) {
    if (text == NULL) return NULL;
    const char* line_feed = strchr(text, '\n');
    if (line_feed == NULL || static_cast<size_t>(line_feed - text) + 1 > HEADER_STATUS_LINE_MAX) return NULL;
    HEADER* header = header_new();
    header->type = HEADER_RESPONSE;
    switch (read_status_line(first_line_of(string_view(text, static_cast<size_t>(line_feed - text) + 1)), header)) {
    case STATUS_LINE: return finish_head(header, head_of(text));
    case NO_STATUS_LINE: make_headerless(header); return header;
    case MALFORMED_STATUS_LINE: break;
    }
    http_header_free(header);
    return NULL;
}
