#include "core/encode.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/log.h"
#include "core/mem.h"
#include "core/misc.h"

namespace {

const char HEX_DIGITS[] = "0123456789abcdef";
const char SCRIPT_SPECIALS[] = "';.?/\\[]{}()+*|$";

std::atomic<int (*)()> linelength_source{nullptr};

bool is_form_safe(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ',' || c == '-' ||
           c == '.' || c == '/';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The byte of a "%XY" escape at text[0..2] (all within the limit), or -1 when
// it is not two hex digits or names the zero byte.
int escaped_byte(const char* text, size_t available) {
    if (available < 3) return -1;
    int high = hex_value(text[1]);
    int low = hex_value(text[2]);
    if (high < 0 || low < 0) return -1;
    int value = high * 16 + low;
    return value == 0 ? -1 : value;
}

char* heap_copy(const std::string& text) { return xstrndup(text.data(), text.size()); }

void append_html_char(std::string& out, char c, int flags) {
    if ((flags & HTML_SCRIPT_QUOTE) && c != '\0' && strchr(SCRIPT_SPECIALS, c) != NULL) {
        out += '\\';
        out += c;
        return;
    }
    switch (c) {
    case '"': out += "&quot;"; return;
    case '<': out += "&lt;"; return;
    case '>': out += "&gt;"; return;
    case '&': out += "&amp;"; return;
    case '\'': out += "&#39;"; return;
    case '\n':
        if (flags & HTML_LINE_BREAKS) { out += "<br>"; return; }
        break;
    case ' ':
        if (flags & HTML_SPACES) { out += "&nbsp;"; return; }
        break;
    }
    out += c;
}

int current_linelength() {
    int (*source)() = linelength_source.load();
    return source != nullptr ? source() : 0;
}

// One number of the PORT notation: optional blanks, digits worth at most 255,
// then blanks only, or anything that does not continue the number when
// trailing text is allowed.
bool parse_port_byte(const char* part, bool trailing_text_allowed, unsigned char* out) {
    while (*part == ' ') part++;
    if (*part < '0' || *part > '9') return false;
    int value = 0;
    for (; *part >= '0' && *part <= '9'; part++) {
        value = value * 10 + (*part - '0');
        if (value > 255) return false;
    }
    if (!trailing_text_allowed) {
        while (*part == ' ') part++;
        if (*part != '\0') return false;
    }
    *out = static_cast<unsigned char>(value);
    return true;
}

}  // namespace

char* url_encode(const char* text, size_t n) {
    size_t length = s_strnlen(text, n);
    std::string out;
    out.reserve(length);
    for (size_t i = 0; i < length; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == ' ') {
            out += '+';
        } else if (is_form_safe(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += HEX_DIGITS[c >> 4];
            out += HEX_DIGITS[c & 15];
        }
    }
    return heap_copy(out);
}

char* url_decode(const char* text, size_t n) {
    size_t length = s_strnlen(text, n);
    std::string out;
    out.reserve(length);
    for (size_t i = 0; i < length; i++) {
        int byte = text[i] == '%' ? escaped_byte(text + i, length - i) : -1;
        if (byte >= 0) {
            out += static_cast<char>(byte);
            i += 2;
        } else {
            out += text[i] == '+' ? ' ' : text[i];
        }
    }
    return heap_copy(out);
}

int isip(const char* text) {
    struct in_addr address;
    return text != NULL && inet_pton(AF_INET, text, &address) == 1;
}

char* string_to_html(const char* text, int flags) {
    int linelength = flags == HTML_LINE_BREAKS ? current_linelength() : 0;
    std::string out;
    long since_blank = 0;
    for (const char* p = text; *p != '\0'; p++) {
        append_html_char(out, *p, flags);
        if (*p == ' ') {
            since_blank = 0;
        } else if (linelength >= 1 && ++since_blank % linelength == 0) {
            out += "<br>";
        }
    }
    return heap_copy(out);
}

std::string html_escape(const std::string& text, int flags) {
    char* escaped = string_to_html(text.c_str(), flags);
    std::string result = escaped;
    free(escaped);
    return result;
}

void string_to_html_linelength_source(int (*linelength_get)()) { linelength_source.store(linelength_get); }

char* path_to_url(const char* path) {
    std::string out = "<a href=\"/\">/</a>";
    std::string prefix = "/";
    char** parts = string_break(path, '/');
    for (int i = 0; parts[i] != NULL; i++) {
        if (parts[i][0] == '\0') continue;
        prefix += parts[i];
        prefix += '/';
        char* href = string_to_html(prefix.c_str(), 0);
        char* label = string_to_html(parts[i], 0);
        out += "<a href=\"";
        out += href;
        out += "\">";
        out += label;
        out += "/</a>";
        free(href);
        free(label);
    }
    array_free(parts);
    return heap_copy(out);
}

char* ftpport_create(const struct sockaddr_in* address) {
    const unsigned char* ip = reinterpret_cast<const unsigned char*>(&address->sin_addr.s_addr);
    unsigned port = ntohs(address->sin_port);
    char text[32];
    snprintf(text, sizeof(text), "%d,%d,%d,%d,%d,%d", ip[0], ip[1], ip[2], ip[3], port >> 8, port & 255);
    putlog(LOG_DEBUG, "ftp: ftpport_create: %s", text);
    return xstrdup(text);
}

struct sockaddr_in* ftpport_parse(const char* text) {
    constexpr int FIELDS = 6;
    if (text == NULL) return NULL;
    unsigned char bytes[FIELDS];
    char** parts = string_break(text, ',');
    bool valid = array_length(parts) == FIELDS;
    for (int i = 0; valid && i < FIELDS; i++) valid = parse_port_byte(parts[i], i == FIELDS - 1, &bytes[i]);
    array_free(parts);
    if (!valid) return NULL;

    struct sockaddr_in* address = static_cast<struct sockaddr_in*>(xmalloc(sizeof(struct sockaddr_in)));
    if (address == NULL) FATAL_ALLOC(sizeof(struct sockaddr_in));
    address->sin_family = AF_INET;
    memcpy(&address->sin_addr.s_addr, bytes, 4);
    address->sin_port = htons(static_cast<uint16_t>(bytes[4] << 8 | bytes[5]));
    return address;
}
