#pragma once
// The token cipher behind the web interface's login cookie: Blowfish
// (Schneier, 1993: 16 rounds, the standard key schedule) over text cut into
// 8-byte blocks, each block written as 12 characters of the token alphabet.
//
// Key schedules are kept in a small process-wide cache guarded by a mutex;
// every call works on its own copy of the schedule, so any number of threads
// may encrypt and decrypt at once.

#include <cstddef>
#include <cstdint>

#include "core/blowfish_tables.h"

// The token alphabet: "." is 0, "/" 1, the digits 2 to 11, the lower-case
// letters 12 to 37, the capitals 38 to 63.
extern const char base64[];

struct BLOWFISH_SCHEDULE {
    uint32_t P[BLOWFISH_ROUNDS + 2];
    uint32_t S[4][256];
};

constexpr int BLOWFISH_CACHE_SLOTS = 3;

// The schedule of a key of len bytes (any byte values; a key longer than 72
// bytes counts only its first 72). An empty key leaves the tables unkeyed.
void blowfish_expand_key(const unsigned char* key, size_t len, BLOWFISH_SCHEDULE* schedule);

// Copies the key's schedule from the cache into *schedule, building it first
// when no slot holds it: in the first empty slot, or, when all are taken, in
// `slot` (0 when out of range). Returns the slot used.
int blowfish_init(const char* key, size_t len, int slot, BLOWFISH_SCHEDULE* schedule);
// The cache slot holding the key's schedule, or -1.
int blowfish_cache_find(const char* key, size_t len);

// One block, in place.
void blowfish_encipher(const BLOWFISH_SCHEDULE* schedule, uint32_t* left, uint32_t* right);
void blowfish_decipher(const BLOWFISH_SCHEDULE* schedule, uint32_t* left, uint32_t* right);

// The index of c in the token alphabet, 0 for any other character.
int base64dec(char c);

// A new token of 12 characters per 8 bytes of text (the last block padded
// with zero bytes); the empty text gives the empty token.
char* blowfish_encrypt(const char* key, const char* text);
// The new text of a token made with the same key. Characters outside the
// token alphabet count as 0; an incomplete last group is ignored.
char* blowfish_decrypt(const char* key, const char* token);
