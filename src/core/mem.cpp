#include "core/mem.h"

#include <malloc.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/log.h"
#include "core/misc.h"

// A fatal state met while already reporting one (a slotless thread's log
// line, say) must not start the sequence again.
static thread_local bool in_fatal_error = false;

void fatal_error(const char* file, int line, const char* function, size_t alloc_size) {
    if (!in_fatal_error) {
        in_fatal_error = true;
        putlog(LOG_ADVICE, "System Unstable: Please Restart");
        putlog(LOG_ADVICE, "ASSERTION: %s:%d in function %s", file, line, function);
        if (alloc_size != 0) putlog(LOG_ADVICE, "Failed to allocate %zu bytes of memory", alloc_size);
    }
    puts("\nSystem Unstable: Please Restart");
    fflush(stdout);
    exit(1);
}

bool fatal_error_in_progress() { return in_fatal_error; }

namespace {

// malloc with the failure logged: NULL then.
void* allocate(size_t n) {
    if (n == 0) fatal_error("src/core/mem", __LINE__, "xmalloc", 0);
    void* p = malloc(n);
    if (p == NULL)
        putlog(LOG_ERROR, "[system: malloc:%d:%s], in %s, unable to allocate memory", errno, strerror(errno), "xmalloc");
    return p;
}

// A copy of the first len bytes of s and a NUL. Copies are written whole,
// so their storage is not zeroed first.
char* copy_of(const char* s, size_t len) {
    char* copy = static_cast<char*>(allocate(len + 1));
    if (copy == NULL) FATAL_ALLOC(len + 1);
    memcpy(copy, s, len);
    copy[len] = '\0';
    return copy;
}

}  // namespace

void* xmalloc(size_t n) {
    void* p = allocate(n);
    if (p != NULL) memset(p, 0, n);
    return p;
}

void mem_release_free(void*) { malloc_trim(0); }

void* xrealloc(void* p, size_t n) {
    if (n == 0) fatal_error("src/core/mem", __LINE__, "xrealloc", 0);
    void* q = realloc(p, n);
    if (q == NULL) {
        putlog(LOG_ERROR, "[system: realloc:%d:%s], in %s, unable to reallocate %zu memory", errno, strerror(errno),
               "xrealloc", n);
    }
    return q;
}

char* xstrdup(const char* s) {
    if (s == NULL) return NULL;
    return copy_of(s, strlen(s));
}

char* xstrndup(const char* s, size_t n) {
    if (s == NULL) return NULL;
    return copy_of(s, s_strnlen(s, n));
}

void out_of_memory() {
    putlog(LOG_ERROR, "Out of memory: %s:%d in function %s", __FILE__, __LINE__, "out_of_memory");
    abort();
}
