// The credential cache: bucket choice, lookups by exact key, replacement,
// expiry by age, the process-wide cache behind its lock, and the cache
// switched off by a zero size.
#include <gtest/gtest.h>

#include <string>

#include "access_test_support.h"
#include "core/global.h"
#include "core/options.h"
#include "features/access/password_cache.h"

namespace {

// The default options (-P 100:600) and a process-wide cache of their size;
// both restored after.
class PasswordCacheTest : public ::testing::Test {
protected:
    PasswordCacheTest() : cache(100) { options_reset(); }
    ~PasswordCacheTest() override { options_reset(); }

    // Makes the key's entry look inserted `seconds` ago.
    void age(PASSWORD_CACHE_TABLE* table, const char* key, time_t seconds) {
        PASSWORD_CACHE_ENTRY* entry = password_cache_search(table, key);
        ASSERT_NE(nullptr, entry) << key;
        entry->time = time(NULL) - seconds;
    }

    ScopedPasswordCache cache;
};

TEST_F(PasswordCacheTest, BucketsFollowTheKeyBytesAndTheOptionSize) {
    const struct {
        const char* key;
        int option_size;
        int table_size;
        int bucket;
    } cases[] = {
        {"", 100, 100, 0},
        {"a", 100, 100, (97 * 20 + 24 + 6 + 100) % 100},
        {"a", 50, 100, (97 * 20 + 24 + 6 + 50) % 100},  // the option's size even for another table
        {"\xff", 100, 100, (-20 - 1 - 1 + 100) % 100},  // bytes from 0x80 count as negative
        {"\xff", 0, 7, static_cast<int>(static_cast<uint32_t>(-22) % 7u)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + std::to_string(c.option_size));
        password_cachesize = c.option_size;
        EXPECT_EQ(c.bucket, password_cache_key(c.table_size, c.key));
    }
}

TEST_F(PasswordCacheTest, KeysAreFoundByTheirExactBytes) {
    PASSWORD_CACHE_TABLE* table = password_cache_create(1);  // one chain: every key shares it
    password_cache_insert(table, "bob:secret", PASSWORD_ACCEPTED);
    password_cache_insert(table, "Bob:secret", PASSWORD_REJECTED);
    password_cache_insert(table, "alice:pw", PASSWORD_REJECTED);
    ASSERT_NE(nullptr, password_cache_search(table, "bob:secret"));
    EXPECT_EQ(PASSWORD_ACCEPTED, password_cache_search(table, "bob:secret")->value);
    EXPECT_EQ(PASSWORD_REJECTED, password_cache_search(table, "Bob:secret")->value);
    EXPECT_EQ(nullptr, password_cache_search(table, "bob:secret "));
    EXPECT_EQ(nullptr, password_cache_search(table, "bob:"));
    EXPECT_EQ(nullptr, password_cache_search(table, nullptr));

    password_cache_insert(table, "bob:secret", PASSWORD_REJECTED);  // replaces, never doubles
    EXPECT_EQ(PASSWORD_REJECTED, password_cache_search(table, "bob:secret")->value);
    EXPECT_EQ(3, password_cache_expire(table, 0));

    password_cache_insert(table, "a", PASSWORD_ACCEPTED);
    password_cache_purge(table, "a");
    password_cache_purge(table, "never there");
    EXPECT_EQ(nullptr, password_cache_search(table, "a"));
    password_cache_destroy(table);
}

TEST_F(PasswordCacheTest, EntriesAgedTheExpiryOrMoreGo) {
    PASSWORD_CACHE_TABLE* table = password_cache_create(13);
    const struct {
        const char* key;
        time_t age;
        bool stays;
    } entries[] = {{"fresh:1", 0, true}, {"young:2", 598, true}, {"due:3", 600, false}, {"old:4", 5000, false}};
    for (const auto& e : entries) {
        password_cache_insert(table, e.key, PASSWORD_ACCEPTED);
        age(table, e.key, e.age);
    }
    EXPECT_EQ(2, password_cache_expire(table, 600));
    for (const auto& e : entries) EXPECT_EQ(e.stays, password_cache_search(table, e.key) != nullptr) << e.key;
    password_cache_destroy(table);
}

// The timer keeps an entry between one and two expiry periods.
TEST_F(PasswordCacheTest, TheTimerExpiresByTheOptionAge) {
    update_password_cache("bob:secret", PASSWORD_ACCEPTED);
    update_password_cache("carol:pw", PASSWORD_REJECTED);
    age(global->password_cache, "bob:secret", 599);
    age(global->password_cache, "carol:pw", 600);
    password_cache_clean(nullptr);
    EXPECT_EQ(PASSWORD_ACCEPTED, check_password_cache("bob:secret"));
    EXPECT_EQ(0, check_password_cache("carol:pw"));

    password_cachexpire = -5;  // counts as 0: everything goes
    password_cache_clean(nullptr);
    EXPECT_EQ(0, check_password_cache("bob:secret"));
}

TEST_F(PasswordCacheTest, TheProcessCacheStoresAndReplaces) {
    EXPECT_EQ(0, check_password_cache("bob:secret"));
    update_password_cache("bob:secret", PASSWORD_REJECTED);
    EXPECT_EQ(PASSWORD_REJECTED, check_password_cache("bob:secret"));
    update_password_cache("bob:secret", PASSWORD_ACCEPTED);
    EXPECT_EQ(PASSWORD_ACCEPTED, check_password_cache("bob:secret"));

    // A key too long to remember whole is not remembered at all.
    std::string longest = "u:" + std::string(PASSWORD_CACHE_KEY_MAX - 2, 'p');
    update_password_cache(longest.c_str(), PASSWORD_ACCEPTED);
    update_password_cache((longest + "x").c_str(), PASSWORD_ACCEPTED);
    EXPECT_EQ(PASSWORD_ACCEPTED, check_password_cache(longest.c_str()));
    EXPECT_EQ(0, check_password_cache((longest + "x").c_str()));
}

// -P 0:600 asks for a cache of no entries: the cache is off, never a
// division by zero.
TEST_F(PasswordCacheTest, AZeroSizeSwitchesTheCacheOff) {
    char program[] = "corvadine", option[] = "-P", value[] = "0:600";
    char* argv[] = {program, option, value, nullptr};
    ASSERT_EQ(OPTIONS_RUN, parse_options(3, argv));
    EXPECT_EQ(0, password_cachesize);
    EXPECT_EQ(0, authflag);
    ScopedPasswordCache off(password_cachesize);
    EXPECT_EQ(nullptr, global->password_cache);
    update_password_cache("bob:secret", PASSWORD_ACCEPTED);
    EXPECT_EQ(0, check_password_cache("bob:secret"));
    password_cache_clean(nullptr);
    EXPECT_EQ(nullptr, password_cache_create(-3));
}

}  // namespace
