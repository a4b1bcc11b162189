#include "core/encode.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

std::string take(char* text) {
    std::string copy(text);
    free(text);
    return copy;
}

constexpr size_t NO_LIMIT = static_cast<size_t>(-1);

TEST(UrlEncode, Table) {
    const struct {
        const char* text;
        size_t n;
        const char* encoded;
    } cases[] = {
        {"a b+c&d", NO_LIMIT, "a+b%2bc%26d"},
        {"AZaz09,-./", NO_LIMIT, "AZaz09,-./"},
        {"_~:@[`{\x7f\x01", NO_LIMIT, "%5f%7e%3a%40%5b%60%7b%7f%01"},
        {"caf\xc3\xa9", NO_LIMIT, "caf%c3%a9"},
        {"\r\n\"'<>", NO_LIMIT, "%0d%0a%22%27%3c%3e"},
        {"abc def", 4, "abc+"},
        {"abc", 0, ""},
        {"", NO_LIMIT, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(take(url_encode(c.text, c.n)), c.encoded);
    }
}

TEST(UrlDecode, Table) {
    const struct {
        const char* text;
        size_t n;
        const char* decoded;
    } cases[] = {
        {"a+b%2bc%26d", NO_LIMIT, "a b+c&d"},
        {"a+b+c%26d", NO_LIMIT, "a b c&d"},
        {"100%", NO_LIMIT, "100%"},
        {"%41%42", NO_LIMIT, "AB"},
        {"%4a%4A", NO_LIMIT, "JJ"},
        {"%zz%4", NO_LIMIT, "%zz%4"},
        {"%4g", NO_LIMIT, "%4g"},
        {"a%00b", NO_LIMIT, "a%00b"},
        {"%c3%a9", NO_LIMIT, "\xc3\xa9"},
        {"%0d%0a", NO_LIMIT, "\r\n"},
        {"%41%42", 5, "A%4"},
        {"%41", 2, "%4"},
        {"", NO_LIMIT, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(take(url_decode(c.text, c.n)), c.decoded);
    }
}

TEST(UrlEncode, DecodeUndoesEncodeForEveryNonZeroByte) {
    std::string all;
    for (int c = 1; c < 256; c++) all += static_cast<char>(c);
    char* encoded = url_encode(all.c_str(), NO_LIMIT);
    EXPECT_EQ(take(url_decode(encoded, NO_LIMIT)), all);
    free(encoded);
}

TEST(IsIp, Table) {
    const struct {
        const char* text;
        int result;
    } cases[] = {
        {"10.0.0.1", 1},     {"255.255.255.255", 1}, {"0.0.0.0", 1},    {"999.1.1.1", 0}, {"256.0.0.1", 0},
        {"10.0.0", 0},       {"10.0.0.1.2", 0},      {"", 0},           {"...", 0},       {"10.0.0.1 ", 0},
        {"a.b.c.d", 0},      {"::1", 0},             {"1.2.3.-4", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(isip(c.text), c.result);
    }
    EXPECT_EQ(isip(NULL), 0);
}

int line_length_four() { return 4; }
int line_length_zero() { return 0; }

class StringToHtml : public ::testing::Test {
protected:
    void TearDown() override { string_to_html_linelength_source(nullptr); }
};

TEST_F(StringToHtml, Table) {
    string_to_html_linelength_source(line_length_four);
    const struct {
        const char* text;
        int flags;
        const char* html;
    } cases[] = {
        {"<a href=\"x\">", 0, "&lt;a href=&quot;x&quot;&gt;"},
        {"Tom & Jerry's", 0, "Tom &amp; Jerry&#39;s"},
        {"a\nb c", 0, "a\nb c"},
        {"a\nb", HTML_LINE_BREAKS, "a<br>b"},
        {"a b", HTML_SPACES, "a&nbsp;b"},
        {"a b\n", HTML_LINE_BREAKS | HTML_SPACES, "a&nbsp;b<br>"},
        {"it's (a+b)*c; 1.5?$x|[y]{z}/\\", HTML_SCRIPT_QUOTE,
         "it\\'s \\(a\\+b\\)\\*c\\; 1\\.5\\?\\$x\\|\\[y\\]\\{z\\}\\/\\\\"},
        {"'\"<\n", HTML_LINE_BREAKS | HTML_SCRIPT_QUOTE, "\\'&quot;&lt;<br>"},
        {"", 0, ""},
        // Words are wrapped every 4 characters only in pure line-break mode;
        // a blank starts the count again.
        {"abcdefghij", HTML_LINE_BREAKS, "abcd<br>efgh<br>ij"},
        {"abc defg hi", HTML_LINE_BREAKS, "abc defg<br> hi"},
        {"abcdefghij", HTML_LINE_BREAKS | HTML_SPACES, "abcdefghij"},
        {"abcdefghij", 0, "abcdefghij"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(take(string_to_html(c.text, c.flags)), c.html);
    }
}

TEST_F(StringToHtml, NoLineLengthMeansNoWrapping) {
    EXPECT_EQ(take(string_to_html("abcdefghij", HTML_LINE_BREAKS)), "abcdefghij");
    string_to_html_linelength_source(line_length_zero);
    EXPECT_EQ(take(string_to_html("abcdefghij", HTML_LINE_BREAKS)), "abcdefghij");
}

TEST(PathToUrl, Table) {
    const char* root = "<a href=\"/\">/</a>";
    const struct {
        const char* path;
        std::string html;
    } cases[] = {
        {"", root},
        {"/", root},
        {"/a/b", std::string(root) + "<a href=\"/a/\">a/</a><a href=\"/a/b/\">b/</a>"},
        {"//a//b/", std::string(root) + "<a href=\"/a/\">a/</a><a href=\"/a/b/\">b/</a>"},
        {"/x\"><script>/y'z",
         std::string(root) + "<a href=\"/x&quot;&gt;&lt;script&gt;/\">x&quot;&gt;&lt;script&gt;/</a>" +
             "<a href=\"/x&quot;&gt;&lt;script&gt;/y&#39;z/\">y&#39;z/</a>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(take(path_to_url(c.path)), c.html);
    }
}

TEST(FtpPort, CreateWritesAddressThenPortBytes) {
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, "192.168.1.2", &address.sin_addr);
    address.sin_port = htons(1025);
    EXPECT_EQ(take(ftpport_create(&address)), "192,168,1,2,4,1");
    address.sin_port = htons(65535);
    inet_pton(AF_INET, "0.0.0.255", &address.sin_addr);
    EXPECT_EQ(take(ftpport_create(&address)), "0,0,0,255,255,255");
}

TEST(FtpPort, ParseTable) {
    const struct {
        const char* text;
        const char* address;
        int port;
    } cases[] = {
        {"192,168,1,2,4,1", "192.168.1.2", 1025},
        {"10,0,0,1,255,255", "10.0.0.1", 65535},
        {"0,0,0,0,0,0", "0.0.0.0", 0},
        {"127,0,0,1,195,80).", "127.0.0.1", 50000},
        {"127,0,0,1,4,1)\r\n", "127.0.0.1", 1025},
        {" 127, 0, 0, 1, 4, 1", "127.0.0.1", 1025},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        struct sockaddr_in* address = ftpport_parse(c.text);
        ASSERT_NE(address, nullptr);
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &address->sin_addr, text, sizeof(text));
        EXPECT_STREQ(text, c.address);
        EXPECT_EQ(ntohs(address->sin_port), c.port);
        EXPECT_EQ(address->sin_family, AF_INET);
        free(address);
    }
}

TEST(FtpPort, ParseRefusals) {
    const char* const cases[] = {
        "192,168,1,2,4",    "192,168,1,2,4,1,7", "256,0,0,1,4,1",   "1,2,3,4,5,256", "1,2,3,4,-5,6",
        "1,2,3,4,99999999999999999999,6", "a,2,3,4,5,6", "1,2x,3,4,5,6", "", ",,,,,",
        "1,2,3,4,5,)",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(ftpport_parse(text), nullptr);
    }
    EXPECT_EQ(ftpport_parse(NULL), nullptr);
}

}  // namespace
