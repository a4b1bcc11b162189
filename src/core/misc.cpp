#include "core/misc.h"

#include <cstdlib>
#include <cstring>

#include "core/mem.h"

void s_strncpy(char* dst, const char* src, size_t n) {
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

size_t s_strnlen(const char* s, size_t n) {
    size_t length = 0;
    while (length < n && s[length] != '\0') length++;
    return length;
}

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

char** array_add(char** a, const char* s) {
    int n = array_length(a);
    char** grown = static_cast<char**>(realloc(a, (n + 2) * sizeof(char*)));
    if (grown == NULL) FATAL_ALLOC((n + 2) * sizeof(char*));
    grown[n] = xstrdup(s);
    grown[n + 1] = NULL;
    return grown;
}

long xpow(int n) {
    if (n <= 0) return 1;
    if (n > 62) n = 62;
    return 1L << n;
}
