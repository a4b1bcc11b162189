#include "core/url.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

struct ParseCase {
    const char* text;
    const char* protocol;
    const char* host;
    int port;
    const char* file;
    const char* username;
    const char* password;
};

const ParseCase VALID_URLS[] = {
    {"HTTP://WWW.Example.COM/a b#frag", "http", "www.example.com", 80, "/ab", NULL, NULL},
    {"ftp://user:pass@ftp.example.org:2121", "ftp", "ftp.example.org", 2121, "/", "user", "pass"},
    {"http://host/path:1", "http", "host", 80, "/path:1", NULL, NULL},
    {"gopher://host", "gopher", "host", 0, "/", NULL, NULL},
    {"http://host:8080/x?q=1&r=2", "http", "host", 8080, "/x?q=1&r=2", NULL, NULL},
    {"http://host:65535/", "http", "host", 65535, "/", NULL, NULL},
    {"http://host:1", "http", "host", 1, "/", NULL, NULL},
    {"FTP://h", "ftp", "h", 21, "/", NULL, NULL},
    {"http://u:p:q@h/", "http", "h", 80, "/", "u", "p:q"},
    {"http://ho\tst\x01\xc3\xa9/p\xc3\xa9\x7f/", "http", "host", 80, "/p\x7f/", NULL, NULL},
    {"http://h/a@b", "http", "h", 80, "/a@b", NULL, NULL},
};

const char* const INVALID_URLS[] = {
    "",
    "no-colon-here",
    "http:",
    "http:/",
    "http:x//host/",
    "://host/",
    "http:///path",
    "http://:80/",
    "http://user:pass@/",
    "http:// \t/",
    "http://host:80x/",
    "http://host:/",
    "http://host:0/",
    "http://host:65536/",
    "http://host:99999999999999999999/",
    "http://host:-1/",
    "http://host:+80/",
    "http://useronly@host/",
    "http://:pass@host/",
    "http://user:@host/",
    "http://a@b@c/",
};

TEST(UrlParse, ValidTable) {
    for (const ParseCase& c : VALID_URLS) {
        SCOPED_TRACE(c.text);
        URL* url = url_parse(c.text);
        ASSERT_NE(url, nullptr);
        EXPECT_STREQ(url->protocol, c.protocol);
        EXPECT_STREQ(url->host, c.host);
        EXPECT_EQ(url->port, c.port);
        EXPECT_STREQ(url->file, c.file);
        EXPECT_STREQ(url->username, c.username);
        EXPECT_STREQ(url->password, c.password);
        url_free(url);
    }
}

TEST(UrlParse, InvalidTable) {
    for (const char* text : INVALID_URLS) {
        SCOPED_TRACE(text);
        EXPECT_EQ(url_parse(text), nullptr);
    }
    EXPECT_EQ(url_parse(NULL), nullptr);
}

TEST(UrlParse, CredentialsAtTheLimitAreKeptAndLongerOnesRefused) {
    std::string longest(URL_CREDENTIAL_MAX, 'u');
    URL* url = url_parse(("ftp://" + longest + ":" + longest + "@h/").c_str());
    ASSERT_NE(url, nullptr);
    EXPECT_EQ(std::string(url->username), longest);
    EXPECT_EQ(std::string(url->password), longest);
    url_free(url);
    // A longer password is not cut to some other password.
    EXPECT_EQ(url_parse(("ftp://u:" + longest + "x@h/").c_str()), nullptr);
    EXPECT_EQ(url_parse(("ftp://" + longest + "x:p@h/").c_str()), nullptr);
}

TEST(UrlParse, OverLongTextIsRefusedNotCut) {
    const std::string head = "http://host:8080/";
    std::string fits = head + std::string(URL_MAX_LENGTH - head.size(), 'a');
    URL* url = url_parse(fits.c_str());
    ASSERT_NE(url, nullptr);
    char* text = url_create(url);
    EXPECT_EQ(std::string(text), fits);
    free(text);
    url_free(url);

    EXPECT_EQ(url_parse((fits + "a").c_str()), nullptr);
    EXPECT_EQ(url_parse((fits + std::string(100000, 'a')).c_str()), nullptr);
}

TEST(UrlParse, TextThatWouldPrintTooLongWithItsDefaultPortIsRefused) {
    const std::string head = "http://host/";
    std::string text = head + std::string(URL_MAX_LENGTH - head.size(), 'a');
    // Fits as written, but "http://host:80/..." would not.
    EXPECT_EQ(url_parse(text.c_str()), nullptr);
    std::string shorter = head + std::string(URL_MAX_LENGTH - head.size() - 3, 'a');
    URL* url = url_parse(shorter.c_str());
    ASSERT_NE(url, nullptr);
    char* printed = url_create(url);
    EXPECT_EQ(strlen(printed), URL_MAX_LENGTH);
    free(printed);
    url_free(url);
}

TEST(UrlCreate, AlwaysWritesThePort) {
    const struct {
        const char* text;
        const char* printed;
    } cases[] = {
        {"http://Example.com", "http://example.com:80/"},
        {"ftp://u:p@h:2121/d/f", "ftp://h:2121/d/f"},
        {"news://server/group", "news://server:0/group"},
    };
    for (const auto& c : cases) {
        URL* url = url_parse(c.text);
        ASSERT_NE(url, nullptr) << c.text;
        char* printed = url_create(url);
        EXPECT_STREQ(printed, c.printed);
        free(printed);
        url_free(url);
    }
}

TEST(UrlCompare, Table) {
    const struct {
        const char* a;
        const char* b;
        int same;
    } cases[] = {
        {"http://Host/x", "HTTP://host:80/x", 1},
        {"http://host/x", "http://host/X", 0},
        {"http://host/x", "http://host:81/x", 0},
        {"http://host/x", "ftp://host:80/x", 0},
        {"http://u:p@host/x", "http://host/x", 1},
        {"http://u:p@host/x", "http://v:p@host/x", 0},
        {"http://u:p@host/x", "http://u:q@host/x", 0},
        {"http://u:p@host/x", "http://u:p@host/x", 1},
        {"http://host/x#a", "http://host/x#b", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        URL* a = url_parse(c.a);
        URL* b = url_parse(c.b);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(urlcmp(a, b), c.same);
        EXPECT_EQ(urlcmp(b, a), c.same);
        url_free(a);
        url_free(b);
    }
}

TEST(UrlHelpers, ProtocolPort) {
    EXPECT_EQ(protocol_port("http"), 80);
    EXPECT_EQ(protocol_port("HTTP"), 80);
    EXPECT_EQ(protocol_port("Ftp"), 21);
    EXPECT_EQ(protocol_port("https"), 0);
    EXPECT_EQ(protocol_port(""), 0);
}

TEST(UrlHelpers, StripRemovesBlanksControlAndHighBytes) {
    char text[] = " a\tb\r\nc\x01\x7f\x80\xff~d ";
    url_strip(text);
    EXPECT_STREQ(text, "abc\x7f~d");
}

TEST(UrlHelpers, PathFixCutsAtFragmentAndLimit) {
    char* fixed = url_path_fix("/a b/c#d e");
    EXPECT_STREQ(fixed, "/ab/c");
    free(fixed);

    std::string long_path = "/" + std::string(URL_PATH_MAX + 50, 'p');
    fixed = url_path_fix(long_path.c_str());
    EXPECT_EQ(strlen(fixed), URL_PATH_MAX);
    free(fixed);
}

}  // namespace
