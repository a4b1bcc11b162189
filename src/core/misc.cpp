#include "core/misc.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "core/compat.h"
#include "core/mem.h"

// ---------------------------------------------------------------------------
// Bounded strings

void s_strncpy(char* dst, const char* src, size_t n) {
    // A buffer of no bytes has no room even for the terminator.
    if (n == 0) return;
    size_t length = s_strnlen(src, n - 1);
    memcpy(dst, src, length);
    dst[length] = '\0';
}

void s_strncat(char* dst, const char* src, size_t n) {
    size_t used = s_strnlen(dst, n);
    if (used >= n) return;
    s_strncpy(dst + used, src, n - used);
}

size_t s_strnlen(const char* s, size_t n) { return strnlen(s, n); }

const char* s_strcasestr(const char* text, const char* needle) {
    if (text == NULL || needle == NULL || text[0] == '\0') return NULL;
    size_t needle_length = strlen(needle);
    for (const char* p = text; *p != '\0'; p++) {
        if (strncasecmp(p, needle, needle_length) == 0) return p;
    }
    return NULL;
}

// The daemon never leaves the "C" locale, where only A to Z have lower
// cases: spelled out, the loop costs no library call per byte.
void string_tolower(char* s) {
    if (s == NULL) return;
    for (; *s != '\0'; s++)
        if (*s >= 'A' && *s <= 'Z') *s = static_cast<char>(*s - 'A' + 'a');
}

char* string_append(char* s, const char* t) {
    size_t old_length = s != NULL ? strlen(s) : 0;
    size_t added = t != NULL ? strlen(t) : 0;
    char* grown = static_cast<char*>(xrealloc(s, old_length + added + 1));
    if (grown == NULL) FATAL_ALLOC(old_length + added + 1);
    memcpy(grown + old_length, t != NULL ? t : "", added);
    grown[old_length + added] = '\0';
    return grown;
}

int isempty(const char* s, size_t n) {
    if (s == NULL) return 1;
    for (size_t i = 0; i < n && s[i] != '\0'; i++) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // Bytes from 0x80 up belong to visible letters in any multi-byte or
        // 8-bit text, so they count as printable too.
        if (isgraph(c) || c >= 0x80) return 0;
    }
    return 1;
}

// ---------------------------------------------------------------------------
// String arrays

namespace {

// Resizes the array to hold `slots` pointers (strings plus the terminator).
char** array_resize(char** a, size_t slots) {
    char** resized = static_cast<char**>(xrealloc(a, slots * sizeof(char*)));
    if (resized == NULL) FATAL_ALLOC(slots * sizeof(char*));
    return resized;
}

// An array holding only its NULL terminator.
char** array_empty() {
    char** array = array_resize(NULL, 1);
    array[0] = NULL;
    return array;
}

}  // namespace

char** string_break(const char* text, char sep) {
    char** parts = NULL;
    const char* p = text;
    while (*p != '\0') {
        while (*p == sep) p++;
        if (*p == '\0') break;
        const char* end = p;
        while (*end != '\0' && *end != sep) end++;
        char* part = xstrndup(p, end - p);
        parts = array_add(parts, part);
        free(part);
        p = end;
    }
    if (parts == NULL) parts = array_add(NULL, "");
    return parts;
}

int array_length(char** a) {
    int n = 0;
    while (a != NULL && a[n] != NULL) n++;
    return n;
}

void array_free(char** a) {
    if (a == NULL) return;
    for (int i = 0; a[i] != NULL; i++) free(a[i]);
    free(a);
}

char** array_dup(char** a) {
    if (a == NULL) return NULL;
    int n = array_length(a);
    char** copy = array_resize(NULL, n + 1);
    for (int i = 0; i < n; i++) copy[i] = xstrdup(a[i]);
    copy[n] = NULL;
    return copy;
}

int array_find(char** a, const char* s) {
    if (a == NULL || s == NULL) return 0;
    for (int i = 0; a[i] != NULL; i++)
        if (strcmp(a[i], s) == 0) return 1;
    return 0;
}

char** array_add(char** a, const char* s) {
    int n = array_length(a);
    char** grown = array_resize(a, n + 2);
    grown[n] = xstrdup(s);
    grown[n + 1] = NULL;
    return grown;
}

char** array_delete(char** a, const char* s) {
    if (a == NULL || s == NULL) return a;
    int kept = 0;
    for (int i = 0; a[i] != NULL; i++) {
        if (strcmp(a[i], s) == 0) free(a[i]);
        else a[kept++] = a[i];
    }
    a[kept] = NULL;
    return array_resize(a, kept + 1);
}

char* array_merge(char** a, char sep) {
    std::string joined;
    for (int i = 0; a != NULL && a[i] != NULL; i++) {
        if (i > 0) joined += sep;
        joined += a[i];
    }
    return xstrdup(joined.c_str());
}

namespace {

// One word of a command line while it is being read.
class CommandWord {
public:
    // Longest word kept; further characters are dropped.
    static constexpr size_t MAX_LENGTH = 255;

    void add(char c) {
        started = true;
        if (text.size() < MAX_LENGTH) text += c;
    }
    // Appends the word, if one was started, and begins the next.
    char** finish(char** words) {
        if (started) words = array_add(words, text.c_str());
        text.clear();
        started = false;
        return words;
    }

private:
    std::string text;
    bool started = false;
};

}  // namespace

char** cmdline_parse(const char* line) {
    char** words = array_empty();
    if (line == NULL) return words;
    CommandWord word;
    bool escaped = false, double_quoted = false, single_quoted = false;
    for (const char* p = line; *p != '\0'; p++) {
        char c = *p;
        bool quoted = double_quoted || single_quoted;
        if (escaped) {
            escaped = false;
            word.add(c);
        } else if (c == '\\' && !quoted) {
            escaped = true;
        } else if (c == '"' && !single_quoted) {
            double_quoted = !double_quoted;
        } else if (c == '\'' && !double_quoted) {
            single_quoted = !single_quoted;
        } else if (c == ' ' && !quoted) {
            words = word.finish(words);
        } else {
            word.add(c);
        }
    }
    return word.finish(words);
}

// ---------------------------------------------------------------------------
// Texts and formats

// The reason phrases of the HTTP status code registry, but for the statuses
// this proxy has always given texts of its own (301, 401, 407, 500, 502,
// 503). Unassigned and unused codes (306, 418) have none.
const char* code_to_error(int status) {
    static const struct {
        int status;
        const char* text;
    } reasons[] = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {102, "Processing"},
        {103, "Early Hints"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non-Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {207, "Multi-Status"},
        {208, "Already Reported"},
        {226, "IM Used"},
        {300, "Multiple Choices"},
        {301, "Document Moved"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Authentication required"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Authentication required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Content Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Content"},
        {423, "Locked"},
        {424, "Failed Dependency"},
        {425, "Too Early"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Error"},
        {501, "Not Implemented"},
        {502, "Service Temporarily Unavailable"},
        {503, "Connection Failed"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"},
        {508, "Loop Detected"},
        {510, "Not Extended"},
        {511, "Network Authentication Required"},
    };
    for (const auto& reason : reasons)
        if (reason.status == status) return reason.text;
    return "Unknown";
}

const char* error_to_template(int code) {
    switch (code) {
    case -4: return "badauth";
    case -3: return "nodns";
    case -2: return "noconnect";
    default: return "unknown";
    }
}

char* filesize(uint64_t bytes) {
    static const struct {
        uint64_t unit;
        const char* name;
    } units[] = {{1ULL << 30, "GB"}, {1ULL << 20, "MB"}, {1ULL << 10, "KB"}};
    char text[64];
    const char* name = "B";
    double amount = static_cast<double>(bytes);
    for (const auto& unit : units) {
        if (bytes >= unit.unit) {
            amount = static_cast<double>(bytes) / static_cast<double>(unit.unit);
            name = unit.name;
            break;
        }
    }
    snprintf(text, sizeof(text), "%.1f %s", amount, name);
    return xstrdup(text);
}

void md5_string(const char* text, char* out) { md5_bytes(text, strlen(text), out); }

void md5_bytes(const void* data, size_t length, char* out) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_length = 0;
    if (EVP_Digest(data, length, digest, &digest_length, EVP_md5(), NULL) != 1 || digest_length != 16) FATAL();
    for (unsigned i = 0; i < digest_length; i++) snprintf(out + 2 * i, 3, "%02x", digest[i]);
    out[32] = '\0';
}

namespace {

// One position of a permission text after the leading type character.
struct ModeLetter {
    unsigned bit;        // the bit a plain letter shows
    char letter;         // 'r', 'w' or 'x'
    unsigned special;    // set-user, set-group or sticky bit shown here, or 0
    char special_letter; // the letter that shows it
};

const ModeLetter MODE_LETTERS[9] = {
    {0400, 'r', 0, 0}, {0200, 'w', 0, 0}, {0100, 'x', 04000, 's'},
    {040, 'r', 0, 0},  {020, 'w', 0, 0},  {010, 'x', 02000, 'S'},
    {04, 'r', 0, 0},   {02, 'w', 0, 0},   {01, 'x', 01000, 't'},
};

}  // namespace

char* mode_create(unsigned mode) {
    char* text = static_cast<char*>(xmalloc(11));
    if (text == NULL) FATAL_ALLOC(11);
    text[0] = '-';
    for (int i = 0; i < 9; i++) {
        const ModeLetter& position = MODE_LETTERS[i];
        char shown = (mode & position.bit) ? position.letter : '-';
        if (position.special != 0 && (mode & position.special)) shown = position.special_letter;
        text[i + 1] = shown;
    }
    text[10] = '\0';
    return text;
}

unsigned mode_parse(const char* text) {
    if (text == NULL || s_strnlen(text, 10) < 10) return 0;
    unsigned mode = 0;
    for (int i = 0; i < 9; i++) {
        const ModeLetter& position = MODE_LETTERS[i];
        char shown = text[i + 1];
        if (shown == position.letter) mode |= position.bit;
        else if (position.special != 0 && shown == position.special_letter) mode |= position.bit | position.special;
    }
    return mode;
}

long xpow(int n) {
    if (n <= 0) return 1;
    if (n > 62) n = 62;
    return 1L << n;
}

char* resolve_path(const char* path) {
    char** parts = string_break(path, '/');
    std::vector<const char*> kept;
    for (int i = 0; parts[i] != NULL; i++) {
        const char* part = parts[i];
        if (part[0] == '\0' || strcmp(part, ".") == 0) continue;
        if (strcmp(part, "..") == 0) {
            if (!kept.empty()) kept.pop_back();
            continue;
        }
        kept.push_back(part);
    }
    std::string resolved;
    for (const char* part : kept) {
        resolved += '/';
        resolved += part;
    }
    size_t length = strlen(path);
    // A directory keeps its trailing slash; the root is only ever "/".
    if (!resolved.empty() && length > 0 && path[length - 1] == '/') resolved += '/';
    if (resolved.empty()) resolved = "/";
    array_free(parts);
    return xstrdup(resolved.c_str());
}

void hostent_free(HOSTENT* host) {
    if (host == NULL) return;
    if (host->addr == NULL) FATAL();
    free(host->addr);
    free(host);
}
