#include "engine/http/cookie_header.h"

#include <gtest/gtest.h>

#include <string>

#include "test_support.h"

namespace {

TEST(CookieHeader, RebuildsTable) {
    const struct {
        const char* text;
        const char* built;
    } cases[] = {
        {"a=1; b=2", "a=1; b=2"},
        {"$Version=1; a=1; $Path=/", "a=1; path=/; version=1"},
        {"id=7; Path=/; Domain=example.org; secure", "id=7; domain=example.org; path=/"},
        {"id=7; PATH=/x; version=2; DOMAIN=d", "id=7; domain=d; path=/x; version=2"},
        {"s=1; expires=Wed, 09-Jun-2021 10:18:14 GMT", "s=1; expires=Wed, 09-Jun-2021 10:18:14 GMT"},
        {"s=1; expires=Wed, 09-Jun-21 10:18:14 GMT", "s=1; expires=Wed, 09-Jun-2021 10:18:14 GMT"},
        {"s=1; Expires=Wed, 09 Jun 2021 10:18:14 GMT", "s=1; expires=Wed, 09-Jun-2021 10:18:14 GMT"},
        {"login=abc; HttpOnly; path=/", "login=abc; path=/; HttpOnly"},
        {"a=; b=2", "b=2"},
        {"a=x=y", "a=x=y"},
        {";;a=1;;", "a=1"},
        {"novalue", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.built, CookieHeader(c.text).Build());
    }
}

TEST(CookieHeader, KeepsTheFieldsApart) {
    CookieHeader cookie("  $Version=1; first=one; second=two; Domain=d; Path=/p");
    ASSERT_EQ(2u, cookie.pairs.size());
    EXPECT_EQ("first", cookie.pairs[0].first);
    EXPECT_EQ("one", cookie.pairs[0].second);
    EXPECT_EQ("second", cookie.pairs[1].first);
    EXPECT_EQ(1, cookie.version);
    EXPECT_EQ("d", cookie.domain);
    EXPECT_EQ("/p", cookie.path);
    EXPECT_FALSE(cookie.has_expires);
    EXPECT_FALSE(cookie.http_only);
}

TEST(CookieHeader, ReadsTheExpiry) {
    CookieHeader cookie("s=1; expires=Fri, 31-Dec-1999 23:59:58 GMT");
    ASSERT_TRUE(cookie.has_expires);
    EXPECT_EQ(99, cookie.expires.tm_year);
    EXPECT_EQ(11, cookie.expires.tm_mon);
    EXPECT_EQ(31, cookie.expires.tm_mday);
    EXPECT_EQ(23, cookie.expires.tm_hour);
    EXPECT_EQ(58, cookie.expires.tm_sec);
}

TEST(CookieHeader, AnUnreadableExpiryIsLoggedAndKeptAsAPair) {
    LogCapture log;
    CookieHeader cookie("s=1; expires=next tuesday");
    EXPECT_TRUE(log.contains("failed to parse cookie expiry time: next tuesday")) << log.text();
    EXPECT_FALSE(cookie.has_expires);
    EXPECT_EQ("s=1; expires=next tuesday", cookie.Build());
}

TEST(CookieHeader, TheEmptyValue) {
    CookieHeader cookie;
    EXPECT_TRUE(cookie.pairs.empty());
    EXPECT_TRUE(cookie.domain.empty());
    EXPECT_TRUE(cookie.path.empty());
    EXPECT_EQ(0, cookie.version);
    EXPECT_FALSE(cookie.has_expires);
    EXPECT_EQ("", cookie.Build());
}

}  // namespace
