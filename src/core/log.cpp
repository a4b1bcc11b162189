#include "core/log.h"

#include <malloc.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/flow_waiter.h"
#include "core/global.h"
#include "core/log_writer.h"
#include "core/mem.h"
#include "core/options.h"
#include "core/threads.h"
#include "core/timeutil.h"

namespace {

// The -l file.
LogFileWriter diagnostic_file(logfile, nullptr);

struct LevelName {
    int level;
    const char* help;
    const char* prefix;
};

const LevelName LEVEL_NAMES[] = {
    {LOG_ADVICE, NULL, "advice: "},
    {LOG_REQUEST, "requests", "request: "},
    {LOG_NETWORK, "network", "network: "},
    {LOG_URLFILTER, "url filtering", "url filter: "},
    {LOG_HEADER, "header filtering", "header: "},
    {LOG_MIMEFILTER, "mime filtering", "mime filter: "},
    {LOG_COOKIEFILTER, "cookie filtering", "cookie filter: "},
    {LOG_REDIRECT, "redirections", "redirect: "},
    {LOG_TEMPLATE, "templates", "template: "},
    {LOG_KEYWORDFILTER, "keyword filtering", "keyword filter: "},
    {LOG_REWRITING, "rewriting", "rewriting: "},
    {LOG_LIMITS, "limits", "limits: "},
    {LOG_CACHE, "caching", "cache: "},
    {LOG_PREFETCH, "prefetching", "prefetch: "},
    {LOG_ICP, "ICP", "ICP: "},
    {LOG_FORWARDING, "forwarding", "forwarding: "},
    {LOG_SYNC, "config syncronization", "sync: "},
    {LOG_ANTIVIRUS, "antivirus", "antivirus: "},
    {LOG_EXTERNAL, "external parsers", "external: "},
    {LOG_ICAP, "ICAP", "ICAP: "},
    {LOG_DNSBL, "DNS blacklist", "dnsbl: "},
    {LOG_URLBLACKLIST, "URL blacklist", "URL blacklist: "},
    {LOG_URLCOMMAND, "URL commands", "URL command: "},
    {LOG_MODULE, "modules", "module: "},
    {LOG_SECURITY, "security", "security: "},
    {LOG_WARNING, "warnings", "warning: "},
    {LOG_ERROR, "errors", "error: "},
    {LOG_PROFILES, "profiles", "profiles: "},
    {LOG_DEBUG, "debug", "debug: "},
    {LOG_VERIFY, NULL, "verify: "},
};

const LevelName* find_level(int level) {
    for (const LevelName& entry : LEVEL_NAMES)
        if (entry.level == level) return &entry;
    return NULL;
}

// Copies the formatted message into the line, turning control characters
// (which may come from clients or servers) into "\xHH" so that one call is
// always one line. A trailing newline is kept as the line's end.
size_t append_escaped(char* line, size_t used, size_t limit, const char* message) {
    size_t length = strlen(message);
    bool trailing_newline = length > 0 && message[length - 1] == '\n';
    if (trailing_newline) length--;
    for (size_t i = 0; i < length && used < limit; i++) {
        unsigned char c = static_cast<unsigned char>(message[i]);
        if (c >= 0x20 && c != 0x7f) {
            line[used++] = static_cast<char>(c);
        } else if (c == '\t') {
            line[used++] = '\t';
        } else {
            if (used + 4 > limit) break;
            snprintf(line + used, 5, "\\x%02x", c);
            used += 4;
        }
    }
    if (trailing_newline && used < limit) line[used++] = '\n';
    line[used] = '\0';
    return used;
}

}  // namespace

const char* log_level_help_word(int level) {
    const LevelName* entry = find_level(level);
    return entry ? entry->help : NULL;
}

const char* log_level_prefix(int level) {
    const LevelName* entry = find_level(level);
    return entry ? entry->prefix : "";
}

void log_request_rotation() { diagnostic_file.request_rotation(); }

void log_close_file() { diagnostic_file.close(); }

void log_flush() { log_writers_flush_all(); }

int log_crash_descriptor() { return diagnostic_file.emergency_descriptor(); }

namespace {

// "%Y %m %d %H:%M:%S [<id>] <prefix>" at the start of the line; the date is
// made once a second per thread. Returns the length.
size_t put_line_head(char* line, int level, unsigned id) {
    thread_local LocalSecondText stamp("%Y %m %d %H:%M:%S");
    std::string_view date = stamp.of(time(NULL));
    memcpy(line, date.data(), date.size());
    size_t used = date.size();
    line[used++] = ' ';
    line[used++] = '[';
    char digits[16];
    size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + id % 10);
        id /= 10;
    } while (id != 0);
    while (count > 0) line[used++] = digits[--count];
    line[used++] = ']';
    line[used++] = ' ';
    const char* prefix = log_level_prefix(level);
    size_t prefix_length = strlen(prefix);
    memcpy(line + used, prefix, prefix_length);
    return used + prefix_length;
}

bool has_control_characters(const char* text, size_t length) {
    for (size_t i = 0; i < length; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
    }
    return false;
}

// Puts the formatted message after the head and returns the line's length.
// Most messages fit and need no escaping: they are formatted in place. The
// others are formatted aside and copied in escaped (a trailing newline
// counts as the line's end, not as a control character).
size_t put_message(char* line, size_t used, size_t limit, const char* format, va_list args) {
    va_list again;
    va_copy(again, args);
    int length = vsnprintf(line + used, limit - used + 1, format, args);
    if (length >= 0 && static_cast<size_t>(length) <= limit - used) {
        size_t body = length > 0 && line[used + length - 1] == '\n' ? length - 1 : length;
        if (!has_control_characters(line + used, body)) {
            va_end(again);
            return used + length;
        }
    }
    char message[LOG_LINE_MAX];
    vsnprintf(message, sizeof(message), format, again);
    va_end(again);
    return append_escaped(line, used, limit, message);
}

}  // namespace

void putlog(int level, const char* format, ...) {
    if (level == LOG_DEBUG && !(loglevel & LOG_DEBUG)) return;

    unsigned id = 0;
    if (!thread_lookup_clientid(&id) && !fatal_error_in_progress()) {
        fatal_error(__FILE__, __LINE__, "putlog", 0);
    }

    char line[LOG_LINE_MAX];
    size_t used = put_line_head(line, level, id);
    va_list args;
    va_start(args, format);
    // Leave room for the newline and the terminator.
    used = put_message(line, used, sizeof(line) - 2, format, args);
    va_end(args);

    if (level != LOG_DEBUG && global != NULL && global->logbuffer != NULL) logbuffer_add(global->logbuffer, line, used);

    if (used == 0 || line[used - 1] != '\n') {
        line[used++] = '\n';
        line[used] = '\0';
    }

    if (level != 0 && !(level & loglevel)) return;
    if (daemonize == 0) {
        fwrite(line, 1, used, stdout);
        fflush(stdout);
    }
    if (logfile[0] != '\0') diagnostic_file.append(line, used);
}

LOGBUFFER* logbuffer_create(int capacity) {
    LOGBUFFER* ring = static_cast<LOGBUFFER*>(xmalloc(sizeof(LOGBUFFER)));
    if (ring == NULL) FATAL_ALLOC(sizeof(LOGBUFFER));
    pthread_rwlock_init(&ring->lock, NULL);
    ring->capacity = capacity;
    return ring;
}

// Unlinks the oldest line; the caller counts it out.
static LOGBUFFER_LIST* logbuffer_take_tail(LOGBUFFER* ring) {
    LOGBUFFER_LIST* oldest = ring->tail;
    ring->tail = oldest->prev;
    if (ring->tail != NULL) ring->tail->next = NULL;
    else ring->head = NULL;
    return oldest;
}

static void logbuffer_drop_tail(LOGBUFFER* ring) {
    LOGBUFFER_LIST* oldest = logbuffer_take_tail(ring);
    free(oldest->line);
    free(oldest);
}

void logbuffer_add(LOGBUFFER* ring, const char* line) { logbuffer_add(ring, line, strlen(line)); }

// Texts are given at least this many bytes, so that the node a full ring
// hands on usually holds the next line in place.
constexpr size_t LOGBUFFER_TEXT_MINIMUM = 256;

// A text is kept for a shorter line while it is at most this much larger.
constexpr size_t LOGBUFFER_TEXT_SLACK = 1024;

// A text buffer for `length` bytes and the terminator: the old one when it
// is large enough, so the allocator is not asked for each line (the text may
// come from another thread's arena, whose lock every realloc would take).
// One that a long line made much larger shrinks again.
static char* logbuffer_text_for(char* text, size_t length) {
    size_t usable = text != NULL ? malloc_usable_size(text) : 0;
    if (usable > length && usable - length <= LOGBUFFER_TEXT_SLACK) return text;
    size_t wanted = length + 1 < LOGBUFFER_TEXT_MINIMUM ? LOGBUFFER_TEXT_MINIMUM : length + 1;
    return static_cast<char*>(realloc(text, wanted));
}

// The writers take the lock many times a second for a copy of one line:
// a short spin first spares them a sleep on the futex when two meet.
static void logbuffer_write_lock(LOGBUFFER* ring) {
    for (int spins = 0; spins < 100; spins++) {
        if (pthread_rwlock_trywrlock(&ring->lock) == 0) return;
        cpu_relax();
    }
    pthread_rwlock_wrlock(&ring->lock);
}

// A full ring gives its oldest node to the new line, and its text buffer
// when that is large enough: no node is allocated or freed per line.
void logbuffer_add(LOGBUFFER* ring, const char* line, size_t length) {
    logbuffer_write_lock(ring);
    if (ring->capacity == 0) {
        pthread_rwlock_unlock(&ring->lock);
        return;
    }
    LOGBUFFER_LIST* node = ring->count == ring->capacity ? logbuffer_take_tail(ring) : NULL;
    // Allocating with malloc keeps a failure here from logging under the lock.
    if (node == NULL) {
        node = static_cast<LOGBUFFER_LIST*>(calloc(1, sizeof(LOGBUFFER_LIST)));
        if (node != NULL) ring->count++;
    }
    char* copy = node != NULL ? logbuffer_text_for(node->line, length) : NULL;
    if (copy == NULL) {
        if (node != NULL) {
            free(node->line);
            free(node);
            ring->count--;
        }
        pthread_rwlock_unlock(&ring->lock);
        FATAL_ALLOC(sizeof(LOGBUFFER_LIST));
    }
    memcpy(copy, line, length);
    copy[length] = '\0';
    node->line = copy;
    node->prev = NULL;
    node->next = ring->head;
    if (ring->head != NULL) ring->head->prev = node;
    ring->head = node;
    if (ring->tail == NULL) ring->tail = node;
    pthread_rwlock_unlock(&ring->lock);
}

void logbuffer_resize(LOGBUFFER* ring, int n) {
    if (n < 0) return;
    pthread_rwlock_wrlock(&ring->lock);
    while (ring->count > n) {
        logbuffer_drop_tail(ring);
        ring->count--;
    }
    ring->capacity = n;
    pthread_rwlock_unlock(&ring->lock);
}

void logbuffer_clear(LOGBUFFER* ring) {
    pthread_rwlock_wrlock(&ring->lock);
    while (ring->tail != NULL) logbuffer_drop_tail(ring);
    ring->count = 0;
    pthread_rwlock_unlock(&ring->lock);
}
