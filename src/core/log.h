#pragma once
// The diagnostic log: one call (putlog) for every subsystem, a ring of the
// newest lines for the web interface, standard output in the foreground and
// the log file given by -l, rotated on request.
//
// Never include <syslog.h> next to this header: its LOG_* macros clash.

#include <pthread.h>

#include <cstddef>

constexpr int LOG_ADVICE = 0;
constexpr int LOG_REQUEST = 1;
constexpr int LOG_NETWORK = 2;
constexpr int LOG_URLFILTER = 4;
constexpr int LOG_HEADER = 8;
constexpr int LOG_MIMEFILTER = 16;
constexpr int LOG_COOKIEFILTER = 32;
constexpr int LOG_REDIRECT = 64;
constexpr int LOG_TEMPLATE = 128;
constexpr int LOG_KEYWORDFILTER = 256;
constexpr int LOG_REWRITING = 512;
constexpr int LOG_LIMITS = 1024;
constexpr int LOG_CACHE = 2048;
constexpr int LOG_PREFETCH = 4096;
constexpr int LOG_ICP = 8192;
constexpr int LOG_FORWARDING = 16384;
constexpr int LOG_SYNC = 32768;
constexpr int LOG_ANTIVIRUS = 65536;
constexpr int LOG_EXTERNAL = 131072;
constexpr int LOG_ICAP = 262144;
constexpr int LOG_DNSBL = 524288;
constexpr int LOG_URLBLACKLIST = 1048576;
constexpr int LOG_URLCOMMAND = 2097152;
constexpr int LOG_MODULE = 4194304;
constexpr int LOG_SECURITY = 8388608;
constexpr int LOG_WARNING = 16777216;
constexpr int LOG_ERROR = 33554432;
constexpr int LOG_PROFILES = 67108864;
constexpr int LOG_DEBUG = 134217728;
constexpr int LOG_VERIFY = 268435456;

// Every category but debug.
constexpr int LOG_DEFAULT_MASK = 134217727;

// The size of the buffer one log line is built in.
constexpr int LOG_LINE_MAX = 8192;

// The help word of a single level bit ("requests" for 1), NULL for others.
const char* log_level_help_word(int level);
// The prefix a line of exactly this level carries ("request: "), "" otherwise.
const char* log_level_prefix(int level);

void putlog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

struct LOGBUFFER_LIST {
    LOGBUFFER_LIST* next;  // next older line
    LOGBUFFER_LIST* prev;  // next newer line
    char* line;
};

struct LOGBUFFER {
    pthread_rwlock_t lock;
    int count;
    int capacity;
    LOGBUFFER_LIST* head;  // newest
    LOGBUFFER_LIST* tail;  // oldest
};

LOGBUFFER* logbuffer_create(int capacity);
void logbuffer_add(LOGBUFFER* ring, const char* line);
// The same for the first `length` bytes of line.
void logbuffer_add(LOGBUFFER* ring, const char* line, size_t length);
void logbuffer_resize(LOGBUFFER* ring, int n);
void logbuffer_clear(LOGBUFFER* ring);

// The diagnostic log file goes through the batching writer (log_writer.h),
// as do the two access logs.

// Asks for the diagnostic log to be rotated at its next line.
void log_request_rotation();
// Flushes and closes the diagnostic log file; the next line opens it again.
void log_close_file();
// Writes every log file's buffered lines now.
void log_flush();
// For the crash handlers: writes the diagnostic log's buffered lines without
// taking a lock and returns its descriptor, or -1 when there is no file.
int log_crash_descriptor();
