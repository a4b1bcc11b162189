#include "features/access/password_cache.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/global.h"
#include "core/mem.h"
#include "core/options.h"

namespace {

// The link that points at the key's entry, or at the end of its chain.
PASSWORD_CACHE_ENTRY** find_link(PASSWORD_CACHE_TABLE* table, const char* key) {
    PASSWORD_CACHE_ENTRY** link = &table->buckets[password_cache_key(table->size, key)];
    for (; *link != NULL; link = &(*link)->next) {
        if ((*link)->name == NULL) FATAL();
        if (strcmp((*link)->name, key) == 0) break;
    }
    return link;
}

void free_entry(PASSWORD_CACHE_ENTRY* entry) {
    free(entry->name);
    free(entry);
}

}  // namespace

PASSWORD_CACHE_TABLE* password_cache_create(int size) {
    if (size < 1) return NULL;
    PASSWORD_CACHE_TABLE* table = static_cast<PASSWORD_CACHE_TABLE*>(xmalloc(sizeof(PASSWORD_CACHE_TABLE)));
    if (table == NULL) FATAL_ALLOC(sizeof(PASSWORD_CACHE_TABLE));
    table->size = size;
    size_t bytes = sizeof(PASSWORD_CACHE_ENTRY*) * static_cast<size_t>(size);
    table->buckets = static_cast<PASSWORD_CACHE_ENTRY**>(xmalloc(bytes));
    if (table->buckets == NULL) FATAL_ALLOC(bytes);
    memset(table->buckets, 0, bytes);
    return table;
}

void password_cache_destroy(PASSWORD_CACHE_TABLE* table) {
    if (table == NULL) return;
    for (int i = 0; i < table->size; i++) {
        while (PASSWORD_CACHE_ENTRY* entry = table->buckets[i]) {
            table->buckets[i] = entry->next;
            free_entry(entry);
        }
    }
    free(table->buckets);
    free(table);
}

int password_cache_key(int size, const char* key) {
    uint32_t sum = 0;
    for (const char* p = key; *p != '\0'; p++) {
        int c = static_cast<signed char>(*p);
        // Arithmetic shifts: bytes from 0x80 up count as negative. The
        // option's size takes part even where a table has another.
        sum += static_cast<uint32_t>(c * 20 + (c >> 2) + (c >> 4) + password_cachesize);
    }
    return static_cast<int>(sum % static_cast<uint32_t>(size));
}

PASSWORD_CACHE_ENTRY* password_cache_search(PASSWORD_CACHE_TABLE* table, const char* key) {
    if (table == NULL) FATAL();
    if (key == NULL) return NULL;
    return *find_link(table, key);
}

void password_cache_purge(PASSWORD_CACHE_TABLE* table, const char* key) {
    if (table == NULL) FATAL();
    if (key == NULL) return;
    PASSWORD_CACHE_ENTRY** link = find_link(table, key);
    PASSWORD_CACHE_ENTRY* entry = *link;
    if (entry == NULL) return;
    *link = entry->next;
    free_entry(entry);
}

void password_cache_insert(PASSWORD_CACHE_TABLE* table, const char* key, int value) {
    if (table == NULL) FATAL();
    if (key == NULL) return;
    password_cache_purge(table, key);
    PASSWORD_CACHE_ENTRY* entry = static_cast<PASSWORD_CACHE_ENTRY*>(xmalloc(sizeof(PASSWORD_CACHE_ENTRY)));
    if (entry == NULL) FATAL_ALLOC(sizeof(PASSWORD_CACHE_ENTRY));
    entry->next = NULL;
    entry->time = time(NULL);
    entry->name = xstrdup(key);
    entry->value = value;
    *find_link(table, key) = entry;
}

int password_cache_expire(PASSWORD_CACHE_TABLE* table, unsigned age) {
    if (table == NULL) FATAL();
    time_t now = time(NULL);
    int removed = 0;
    for (int i = 0; i < table->size; i++) {
        PASSWORD_CACHE_ENTRY** link = &table->buckets[i];
        while (*link != NULL) {
            PASSWORD_CACHE_ENTRY* entry = *link;
            // In signed 64-bit arithmetic, so that an age beyond the epoch
            // removes everything instead of wrapping.
            if (static_cast<int64_t>(entry->time) <= static_cast<int64_t>(now) - static_cast<int64_t>(age)) {
                *link = entry->next;
                free_entry(entry);
                removed++;
            } else {
                link = &entry->next;
            }
        }
    }
    return removed;
}

int check_password_cache(const char* key) {
    int value = 0;
    pthread_rwlock_rdlock(&global->password_cache_lock);
    if (global->password_cache != NULL) {
        PASSWORD_CACHE_ENTRY* entry = password_cache_search(global->password_cache, key);
        if (entry != NULL) value = entry->value;
    }
    pthread_rwlock_unlock(&global->password_cache_lock);
    return value;
}

void update_password_cache(const char* key, int value) {
    if (key == NULL || strlen(key) > PASSWORD_CACHE_KEY_MAX) return;
    pthread_rwlock_wrlock(&global->password_cache_lock);
    if (global->password_cache != NULL) password_cache_insert(global->password_cache, key, value);
    pthread_rwlock_unlock(&global->password_cache_lock);
}

void password_cache_clean(void*) {
    // A negative -P age counts as 0: every entry goes at the next tick.
    unsigned age = password_cachexpire > 0 ? static_cast<unsigned>(password_cachexpire) : 0;
    pthread_rwlock_wrlock(&global->password_cache_lock);
    if (global->password_cache != NULL) password_cache_expire(global->password_cache, age);
    pthread_rwlock_unlock(&global->password_cache_lock);
}
