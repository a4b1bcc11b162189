#pragma once
// The credential cache: the outcome of each PAM verification, remembered
// for a while under the key "user:password", so that a slow PAM stack is
// asked once per key and expiry period. One process-wide table
// (GLOBAL.password_cache) under its read-write lock; the table functions
// below take no lock, the three that name the cache's purpose take it.

#include <ctime>

// PASSWORD_CACHE_ENTRY.value
constexpr int PASSWORD_ACCEPTED = 1;
constexpr int PASSWORD_REJECTED = 2;

// The longest key, user, colon and password, that is remembered. Longer
// keys are never cached: cutting them would let two passwords share a key.
constexpr size_t PASSWORD_CACHE_KEY_MAX = 1023;

struct PASSWORD_CACHE_ENTRY {
    PASSWORD_CACHE_ENTRY* next;
    time_t time;  // when it was inserted
    char* name;   // the key
    int value;    // PASSWORD_ACCEPTED or PASSWORD_REJECTED
};

struct PASSWORD_CACHE_TABLE {
    int size;
    PASSWORD_CACHE_ENTRY** buckets;
};

// A table of `size` empty buckets. A size below 1 (-P 0:600) gives none:
// the cache is then off, nothing is stored and every check asks PAM.
PASSWORD_CACHE_TABLE* password_cache_create(int size);
void password_cache_destroy(PASSWORD_CACHE_TABLE* table);

// The bucket of a key; an empty key is in bucket 0.
int password_cache_key(int size, const char* key);
// The entry whose name equals the key byte for byte, or NULL (also for a
// NULL key).
PASSWORD_CACHE_ENTRY* password_cache_search(PASSWORD_CACHE_TABLE* table, const char* key);
void password_cache_purge(PASSWORD_CACHE_TABLE* table, const char* key);
// Appends a new entry stamped now at the end of the key's chain, replacing
// an entry of the same key.
void password_cache_insert(PASSWORD_CACHE_TABLE* table, const char* key, int value);
// Removes every entry aged `age` seconds or more; the number removed.
int password_cache_expire(PASSWORD_CACHE_TABLE* table, unsigned age);

// The stored value of the key in the process's cache, 0 when it is absent
// or the cache is off. Takes the read lock.
int check_password_cache(const char* key);
// Stores the value for the key (purge, then insert); nothing when the cache
// is off or the key is too long to remember. Takes the write lock.
void update_password_cache(const char* key, int value);
// The expiry timer: drops the entries older than the -P age. Takes the
// write lock.
void password_cache_clean(void*);
