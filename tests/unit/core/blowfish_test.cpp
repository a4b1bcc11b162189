#include "core/blowfish.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string take(char* text) {
    std::string copy(text);
    free(text);
    return copy;
}

std::string token_of(const std::string& key, const std::string& text) {
    return take(blowfish_encrypt(key.c_str(), text.c_str()));
}

std::string text_of(const std::string& key, const std::string& token) {
    return take(blowfish_decrypt(key.c_str(), token.c_str()));
}

// Eric Young's published ECB test vectors (key, plaintext, ciphertext).
const struct {
    uint64_t key;
    uint64_t plain;
    uint64_t cipher;
} KNOWN_ANSWERS[] = {
    {0x0000000000000000ULL, 0x0000000000000000ULL, 0x4EF997456198DD78ULL},
    {0xFFFFFFFFFFFFFFFFULL, 0xFFFFFFFFFFFFFFFFULL, 0x51866FD5B85ECB8AULL},
    {0x3000000000000000ULL, 0x1000000000000001ULL, 0x7D856F9A613063F2ULL},
    {0x0123456789ABCDEFULL, 0x1111111111111111ULL, 0x61F9C3802281B096ULL},
    {0xFEDCBA9876543210ULL, 0x0123456789ABCDEFULL, 0x0ACEAB0FC6A0A28DULL},
};

TEST(Blowfish, KnownAnswerVectors) {
    for (const auto& v : KNOWN_ANSWERS) {
        SCOPED_TRACE(testing::Message() << std::hex << v.key);
        unsigned char key[8];
        for (int i = 0; i < 8; i++) key[i] = static_cast<unsigned char>(v.key >> (56 - 8 * i));
        BLOWFISH_SCHEDULE schedule;
        blowfish_expand_key(key, sizeof(key), &schedule);
        uint32_t left = static_cast<uint32_t>(v.plain >> 32), right = static_cast<uint32_t>(v.plain);
        blowfish_encipher(&schedule, &left, &right);
        EXPECT_EQ((static_cast<uint64_t>(left) << 32) | right, v.cipher);
        blowfish_decipher(&schedule, &left, &right);
        EXPECT_EQ((static_cast<uint64_t>(left) << 32) | right, v.plain);
    }
}

TEST(Blowfish, CachedScheduleMatchesTheExpandedKey) {
    const std::string key = std::string("k\0y", 3);
    BLOWFISH_SCHEDULE cached, expanded;
    blowfish_init(key.data(), key.size(), 0, &cached);
    blowfish_expand_key(reinterpret_cast<const unsigned char*>(key.data()), key.size(), &expanded);
    EXPECT_EQ(memcmp(&cached, &expanded, sizeof(cached)), 0);
}

TEST(BlowfishToken, GoldenTokens) {
    // Computed with an independent implementation written from the token
    // format (signed byte packing, right word first, 6 bits at a time).
    EXPECT_EQ(token_of("admin:secret", "admin:secret"), "sDkLW0qeuy.05uXaa1wpoei/");
    EXPECT_EQ(token_of("k", "Hello, world!"), "/iL7r0xlmoq.Xr0uo0Olkz9.");
    EXPECT_EQ(token_of("k\xc3\xa9y", "caf\xc3\xa9 \xff\x80"), ".PY4I.4dEKK0");
}

TEST(BlowfishToken, LengthIsTwelvePerStartedBlock) {
    const struct {
        size_t text_length;
        size_t token_length;
    } cases[] = {{0, 0}, {1, 12}, {7, 12}, {8, 12}, {9, 24}, {16, 24}, {17, 36}, {1023, 1536}};
    for (const auto& c : cases) {
        EXPECT_EQ(token_of("key", std::string(c.text_length, 'x')).size(), c.token_length) << c.text_length;
    }
}

TEST(BlowfishToken, UsesOnlyTheAlphabetAndTopBitsEndEachHalf) {
    for (int i = 0; i < 64; i++) {
        std::string text = "user" + std::to_string(i) + ":password-" + std::string(i % 9, '*');
        std::string token = token_of(text, text);
        for (size_t p = 0; p < token.size(); p++) {
            ASSERT_NE(strchr(base64, token[p]), nullptr);
            if (p % 6 == 5) {
                EXPECT_NE(std::string("./01").find(token[p]), std::string::npos) << token;
            }
        }
    }
}

TEST(BlowfishToken, RoundTrips) {
    const char* const texts[] = {
        "a", "admin:secret", "exactly8", "sixteen chars!!!", "nine char",
        "caf\xc3\xa9", "\x80\xff\x7f\x01 high and low bytes \xfe",
        "\xff\xff\xff\xff\xff\xff\xff\xff", "\x80\x80\x80\x80\x80\x80\x80\x80\x80",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        std::string token = token_of("some key", text);
        EXPECT_EQ(text_of("some key", token), text);
        EXPECT_NE(text_of("other key", token), text);
    }
    EXPECT_EQ(text_of("", token_of("", "an empty key")), "an empty key");
}

TEST(BlowfishToken, DecryptToleratesForeignTokens) {
    // Characters outside the alphabet count as 0 and a short tail is ignored.
    EXPECT_EQ(text_of("k", ""), "");
    EXPECT_EQ(text_of("k", "short"), "");
    EXPECT_EQ(text_of("k", "!!!!!!!!!!!!"), text_of("k", "............"));
    std::string token = token_of("k", "abcdefgh");
    EXPECT_EQ(text_of("k", token + "tail"), "abcdefgh");
}

TEST(BlowfishToken, Base64DecInvertsTheAlphabet) {
    for (int i = 0; i < 64; i++) EXPECT_EQ(base64dec(base64[i]), i);
    for (char c : std::string("!-_=+ \x80")) EXPECT_EQ(base64dec(c), 0) << c;
}

TEST(BlowfishCache, FourthKeyRebuildsSlotZero) {
    BLOWFISH_SCHEDULE schedule;
    const char* keys[] = {"cache-key-1", "cache-key-2", "cache-key-3", "cache-key-4"};
    // Fill all three slots with keys of this test, whatever earlier tests left.
    for (int round = 0; round < 2; round++) {
        for (int i = 0; i < 3; i++) blowfish_init(keys[i], strlen(keys[i]), i, &schedule);
    }
    for (int i = 0; i < 3; i++) EXPECT_EQ(blowfish_cache_find(keys[i], strlen(keys[i])), i);

    EXPECT_EQ(blowfish_init(keys[3], strlen(keys[3]), 0, &schedule), 0);
    EXPECT_EQ(blowfish_cache_find(keys[0], strlen(keys[0])), -1);
    EXPECT_EQ(blowfish_cache_find(keys[1], strlen(keys[1])), 1);
    EXPECT_EQ(blowfish_cache_find(keys[2], strlen(keys[2])), 2);

    EXPECT_EQ(blowfish_init(keys[0], strlen(keys[0]), 0, &schedule), 0);
    EXPECT_EQ(blowfish_cache_find(keys[3], strlen(keys[3])), -1);
    EXPECT_EQ(blowfish_cache_find(keys[1], strlen(keys[1])), 1);
    EXPECT_EQ(blowfish_cache_find(keys[2], strlen(keys[2])), 2);
    // A key is its bytes and its length: a prefix is a different key.
    EXPECT_EQ(blowfish_cache_find(keys[1], strlen(keys[1]) - 1), -1);
}

TEST(BlowfishCache, SixteenThreadsGetStableTokens) {
    constexpr int THREADS = 16;
    constexpr int ROUNDS = 200;
    // More keys than cache slots, so the threads keep evicting each other's
    // schedules while they encrypt.
    auto key_of = [](int i) { return "user" + std::to_string(i % 7) + ":pass" + std::to_string(i); };
    std::vector<std::string> expected;
    for (int i = 0; i < THREADS; i++) expected.push_back(token_of(key_of(i), key_of(i)));

    std::vector<int> mismatches(THREADS, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < ROUNDS; round++) {
                int i = (t + round) % THREADS;
                std::string token = token_of(key_of(i), key_of(i));
                if (token != expected[i] || text_of(key_of(i), token) != key_of(i)) mismatches[t]++;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < THREADS; t++) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

}  // namespace
