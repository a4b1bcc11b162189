#include "core/hash.h"

#include <strings.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "core/mem.h"

namespace {

HASH_LIST* find_entry(HASH_TABLE* table, const char* key, HASH_LIST*** link_out) {
    HASH_LIST** link = &table->buckets[hash_key(table->size, key)];
    for (; *link != NULL; link = &(*link)->next) {
        HASH_LIST* entry = *link;
        if (entry->key == NULL || entry->value == NULL) FATAL();
        if (strcasecmp(entry->key, key) == 0) break;
    }
    if (link_out != NULL) *link_out = link;
    return *link;
}

void free_entry(HASH_LIST* entry) {
    free(entry->key);
    free(entry->value);
    free(entry);
}

}  // namespace

HASH_TABLE* hash_create(int buckets) {
    if (buckets < 1) FATAL();
    HASH_TABLE* table = static_cast<HASH_TABLE*>(xmalloc(sizeof(HASH_TABLE)));
    if (table == NULL) FATAL_ALLOC(sizeof(HASH_TABLE));
    table->size = buckets;
    table->buckets = static_cast<HASH_LIST**>(xmalloc(sizeof(HASH_LIST*) * buckets));
    if (table->buckets == NULL) FATAL_ALLOC(sizeof(HASH_LIST*) * buckets);
    return table;
}

int hash_key(int size, const char* key) {
    uint32_t sum = 0;
    for (const char* p = key; *p != '\0'; p++) {
        int c = static_cast<signed char>(*p);
        // Arithmetic shifts: bytes from 0x80 up count as negative.
        sum += static_cast<uint32_t>(20 * c + 8111 + (c >> 2) + (c >> 4));
    }
    return static_cast<int>(sum % static_cast<uint32_t>(size));
}

HASH_LIST* hash_search(HASH_TABLE* table, const char* key) {
    if (table == NULL) FATAL();
    if (key == NULL) return NULL;
    return find_entry(table, key, NULL);
}

HASH_LIST* hash_insert(HASH_TABLE* table, const char* key, void* value) {
    if (table == NULL || value == NULL) FATAL();
    if (key == NULL) {
        // The value was handed over either way; refusing it must not leak it.
        free(value);
        return NULL;
    }
    HASH_LIST** link;
    HASH_LIST* existing = find_entry(table, key, &link);
    if (existing != NULL) {
        free(value);
        return existing;
    }
    HASH_LIST* entry = static_cast<HASH_LIST*>(xmalloc(sizeof(HASH_LIST)));
    if (entry == NULL) FATAL_ALLOC(sizeof(HASH_LIST));
    entry->key = xstrdup(key);
    entry->value = value;
    *link = entry;
    return entry;
}

void hash_purge(HASH_TABLE* table, const char* key) {
    if (table == NULL) FATAL();
    if (key == NULL) return;
    HASH_LIST** link;
    HASH_LIST* entry = find_entry(table, key, &link);
    if (entry == NULL) return;
    *link = entry->next;
    free_entry(entry);
}

int hash_expire(HASH_TABLE* table, unsigned age) {
    if (table == NULL) FATAL();
    unsigned long limit = static_cast<unsigned long>(time(NULL)) - age;
    int removed = 0;
    for (int i = 0; i < table->size; i++) {
        HASH_LIST** link = &table->buckets[i];
        while (*link != NULL) {
            HASH_LIST* entry = *link;
            if (static_cast<unsigned long>(entry->time) <= limit) {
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

void hash_destroy(HASH_TABLE* table) {
    if (table == NULL) FATAL();
    for (int i = 0; i < table->size; i++) {
        HASH_LIST* entry = table->buckets[i];
        while (entry != NULL) {
            HASH_LIST* next = entry->next;
            free_entry(entry);
            entry = next;
        }
    }
    free(table->buckets);
    free(table);
}
