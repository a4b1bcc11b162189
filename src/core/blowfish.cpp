#include "core/blowfish.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "core/mem.h"

const char base64[] = "./0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

namespace {

constexpr size_t BLOCK_BYTES = 8;
constexpr size_t TOKEN_CHARS_PER_BLOCK = 12;
constexpr size_t TOKEN_CHARS_PER_WORD = 6;

struct CachedSchedule {
    bool used = false;
    std::string key;
    BLOWFISH_SCHEDULE schedule;
};

CachedSchedule box[BLOWFISH_CACHE_SLOTS];
std::mutex box_mutex;

#define CIPHER_ALLOC(n) cipher_alloc((n), __FILE__, __LINE__, __func__)

void* cipher_alloc(size_t n, const char* file, int line, const char* function) {
    void* p = malloc(n);
    if (p == NULL) {
        fprintf(stderr, "MALLOC: MEMORY EXHAUSTED!: %s:%d in function %s\n", file, line, function);
        fatal_error(file, line, function, n);
    }
    return p;
}

uint32_t feistel(const BLOWFISH_SCHEDULE* s, uint32_t x) {
    return ((s->S[0][x >> 24] + s->S[1][(x >> 16) & 0xff]) ^ s->S[2][(x >> 8) & 0xff]) + s->S[3][x & 0xff];
}

int find_slot_locked(const char* key, size_t len) {
    for (int i = 0; i < BLOWFISH_CACHE_SLOTS; i++) {
        if (box[i].used && box[i].key.size() == len && memcmp(box[i].key.data(), key, len) == 0) return i;
    }
    return -1;
}

int slot_to_build_locked(int requested) {
    for (int i = 0; i < BLOWFISH_CACHE_SLOTS; i++) {
        if (!box[i].used) return i;
    }
    return requested >= 0 && requested < BLOWFISH_CACHE_SLOTS ? requested : 0;
}

// Text bytes count as signed 8-bit values when packed into a word (a byte
// from 0x80 adds its value minus 256); login tokens have always been made
// this way, so the packing stays. Every word still has exactly one packing,
// which unpack_signed inverts.
uint32_t pack_signed(const unsigned char bytes[4]) {
    uint32_t word = 0;
    for (int i = 0; i < 4; i++) {
        word += static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(bytes[i]))) << (8 * (3 - i));
    }
    return word;
}

void unpack_signed(uint32_t word, unsigned char bytes[4]) {
    for (int i = 3; i >= 0; i--) {
        bytes[i] = static_cast<unsigned char>(word);
        word = (word - static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(bytes[i])))) >> 8;
    }
}

void put_token_word(uint32_t word, char* out) {
    for (size_t i = 0; i < TOKEN_CHARS_PER_WORD; i++, word >>= 6) out[i] = base64[word & 0x3f];
}

uint32_t get_token_word(const char* in) {
    uint32_t word = 0;
    for (size_t i = 0; i < TOKEN_CHARS_PER_WORD; i++) word |= static_cast<uint32_t>(base64dec(in[i])) << (6 * i);
    return word;
}

void schedule_for_key(const char* key, BLOWFISH_SCHEDULE* schedule) {
    blowfish_init(key, strlen(key), 0, schedule);
}

}  // namespace

void blowfish_expand_key(const unsigned char* key, size_t len, BLOWFISH_SCHEDULE* schedule) {
    memcpy(schedule->P, blowfish_initial_p, sizeof(schedule->P));
    memcpy(schedule->S, blowfish_initial_s, sizeof(schedule->S));
    size_t k = 0;
    for (int i = 0; len > 0 && i < BLOWFISH_ROUNDS + 2; i++) {
        uint32_t data = 0;
        for (int j = 0; j < 4; j++, k = (k + 1) % len) data = data << 8 | key[k];
        schedule->P[i] ^= data;
    }
    uint32_t left = 0, right = 0;
    for (int i = 0; i < BLOWFISH_ROUNDS + 2; i += 2) {
        blowfish_encipher(schedule, &left, &right);
        schedule->P[i] = left;
        schedule->P[i + 1] = right;
    }
    for (auto& sbox : schedule->S) {
        for (int i = 0; i < 256; i += 2) {
            blowfish_encipher(schedule, &left, &right);
            sbox[i] = left;
            sbox[i + 1] = right;
        }
    }
}

int blowfish_init(const char* key, size_t len, int slot, BLOWFISH_SCHEDULE* schedule) {
    std::lock_guard<std::mutex> guard(box_mutex);
    int index = find_slot_locked(key, len);
    if (index < 0) {
        index = slot_to_build_locked(slot);
        CachedSchedule& entry = box[index];
        entry.key.assign(key, len);
        blowfish_expand_key(reinterpret_cast<const unsigned char*>(key), len, &entry.schedule);
        entry.used = true;
    }
    *schedule = box[index].schedule;
    return index;
}

int blowfish_cache_find(const char* key, size_t len) {
    std::lock_guard<std::mutex> guard(box_mutex);
    return find_slot_locked(key, len);
}

void blowfish_encipher(const BLOWFISH_SCHEDULE* schedule, uint32_t* left, uint32_t* right) {
    uint32_t l = *left, r = *right;
    for (int i = 0; i < BLOWFISH_ROUNDS; i += 2) {
        l ^= schedule->P[i];
        r ^= feistel(schedule, l);
        r ^= schedule->P[i + 1];
        l ^= feistel(schedule, r);
    }
    *left = r ^ schedule->P[BLOWFISH_ROUNDS + 1];
    *right = l ^ schedule->P[BLOWFISH_ROUNDS];
}

void blowfish_decipher(const BLOWFISH_SCHEDULE* schedule, uint32_t* left, uint32_t* right) {
    uint32_t l = *left, r = *right;
    for (int i = BLOWFISH_ROUNDS + 1; i > 1; i -= 2) {
        l ^= schedule->P[i];
        r ^= feistel(schedule, l);
        r ^= schedule->P[i - 1];
        l ^= feistel(schedule, r);
    }
    *left = r ^ schedule->P[0];
    *right = l ^ schedule->P[1];
}

int base64dec(char c) {
    if (c == '.') return 0;
    if (c == '/') return 1;
    if (c >= '0' && c <= '9') return c - '0' + 2;
    if (c >= 'a' && c <= 'z') return c - 'a' + 12;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 38;
    return 0;
}

char* blowfish_encrypt(const char* key, const char* text) {
    BLOWFISH_SCHEDULE schedule;
    schedule_for_key(key, &schedule);
    size_t length = strlen(text);
    size_t blocks = (length + BLOCK_BYTES - 1) / BLOCK_BYTES;
    char* token = static_cast<char*>(CIPHER_ALLOC(blocks * TOKEN_CHARS_PER_BLOCK + 1));
    for (size_t b = 0; b < blocks; b++) {
        unsigned char block[BLOCK_BYTES] = {0};
        size_t start = b * BLOCK_BYTES;
        memcpy(block, text + start, length - start < BLOCK_BYTES ? length - start : BLOCK_BYTES);
        uint32_t left = pack_signed(block), right = pack_signed(block + 4);
        blowfish_encipher(&schedule, &left, &right);
        char* out = token + b * TOKEN_CHARS_PER_BLOCK;
        put_token_word(right, out);
        put_token_word(left, out + TOKEN_CHARS_PER_WORD);
    }
    token[blocks * TOKEN_CHARS_PER_BLOCK] = '\0';
    return token;
}

char* blowfish_decrypt(const char* key, const char* token) {
    BLOWFISH_SCHEDULE schedule;
    schedule_for_key(key, &schedule);
    size_t blocks = strlen(token) / TOKEN_CHARS_PER_BLOCK;
    char* text = static_cast<char*>(CIPHER_ALLOC(blocks * BLOCK_BYTES + 1));
    for (size_t b = 0; b < blocks; b++) {
        const char* in = token + b * TOKEN_CHARS_PER_BLOCK;
        uint32_t right = get_token_word(in), left = get_token_word(in + TOKEN_CHARS_PER_WORD);
        blowfish_decipher(&schedule, &left, &right);
        unsigned char* out = reinterpret_cast<unsigned char*>(text) + b * BLOCK_BYTES;
        unpack_signed(left, out);
        unpack_signed(right, out + 4);
    }
    text[blocks * BLOCK_BYTES] = '\0';
    return text;
}
