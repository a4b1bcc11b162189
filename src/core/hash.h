#pragma once
// Chained table of string keys whose entries carry a time stamp and can be
// expired by age. It has no lock of its own: each user guards its table.

#include <ctime>

struct HASH_LIST {
    HASH_LIST* next;
    time_t time;
    char* key;
    void* value;
};

struct HASH_TABLE {
    int size;
    HASH_LIST** buckets;
};

HASH_TABLE* hash_create(int buckets);
int hash_key(int size, const char* key);
HASH_LIST* hash_search(HASH_TABLE* table, const char* key);
// Takes ownership of value (a malloc'ed block) in every case: it is freed when
// the key is NULL (NULL is returned) or already present (the existing entry is
// returned unchanged).
HASH_LIST* hash_insert(HASH_TABLE* table, const char* key, void* value);
void hash_purge(HASH_TABLE* table, const char* key);
int hash_expire(HASH_TABLE* table, unsigned age);
void hash_destroy(HASH_TABLE* table);
