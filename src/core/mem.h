#pragma once
// Allocation helpers and the fatal-error sequence reserved for states that
// ordinary input cannot reach.

#include <cstddef>

void* xmalloc(size_t n);
// A timer's callback: gives the pages of freed memory back to the kernel.
// Every event loop allocates from an arena of its own, and a burst of
// requests leaves each arena with freed read and write blocks that would
// stay resident for good.
void mem_release_free(void*);
void* xrealloc(void* p, size_t n);
char* xstrdup(const char* s);
char* xstrndup(const char* s, size_t n);

// Logs "System Unstable: Please Restart" and the source position (and the
// failed allocation size when alloc_size is not 0), then exits with status 1.
[[noreturn]] void fatal_error(const char* file, int line, const char* function, size_t alloc_size);

// The handler for failed `new`.
[[noreturn]] void out_of_memory();

#define FATAL() fatal_error(__FILE__, __LINE__, __func__, 0)
#define FATAL_ALLOC(n) fatal_error(__FILE__, __LINE__, __func__, (n))

// True on a thread that is inside the fatal-error sequence.
bool fatal_error_in_progress();
