#include "core/base64.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

std::string encode(const std::string& bytes) {
    std::vector<unsigned char> out(4 * ((bytes.size() + 2) / 3) + 1, 0xAA);
    to64frombits(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    EXPECT_EQ(out.back(), '\0');
    return std::string(reinterpret_cast<const char*>(out.data()));
}

// The decoded bytes, or "<invalid>".
std::string decode(const char* text, size_t capacity = 256) {
    std::vector<char> out(capacity + 1, '#');
    long n = from64tobits(out.data(), text, capacity);
    EXPECT_EQ(out[capacity], '#') << "wrote past the capacity";
    return n < 0 ? "<invalid>" : std::string(out.data(), n);
}

TEST(Base64, EncodeTable) {
    const struct {
        std::string bytes;
        const char* text;
    } cases[] = {
        {"", ""},
        {"a", "YQ=="},
        {"ab", "YWI="},
        {"abc", "YWJj"},
        {"user:pass", "dXNlcjpwYXNz"},
        {std::string("\0\xff\xfe\x80", 4), "AP/+gA=="},
        {"\xfb\xff\xbf", "+/+/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(encode(c.bytes), c.text);
    }
}

TEST(Base64, DecodeTable) {
    const struct {
        const char* text;
        std::string bytes;
    } cases[] = {
        {"YWJj", "abc"},
        {"YWI=", "ab"},
        {"YQ==", "a"},
        {"+ YWJj", "abc"},
        {"\r", ""},
        {"+ \r", ""},
        {"YWJj\r\n", "abc"},
        {"YWJjZGVm", "abcdef"},
        {"YQ==ignored", "a"},
        {"YWI=ignored", "ab"},
        {"AP/+gA==", std::string("\0\xff\xfe\x80", 4)},
        {"dXNlcjpwYXNz", "user:pass"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(decode(c.text), c.bytes);
    }
}

TEST(Base64, DecodeRefusals) {
    const char* const cases[] = {
        "",          // no group at all
        "YW*j",      // character outside the alphabet
        "Y",         // short groups
        "YW",
        "YWJ",
        "YWJjY",
        "=WJj",      // padding where a digit must stand
        "Y=Jj",
        "YQ=j",      // a digit after padding
        "YWJj\n",    // only a carriage return ends early
        "YWJ\xc3\xa9", // bytes from 0x80
        "\x80\x80\x80\x80",
        "\xff\xff==",
        "YW-j",      // URL-safe alphabet is not this one
        "YW_j",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(decode(text), "<invalid>");
    }
}

TEST(Base64, DecodeRespectsCapacity) {
    EXPECT_EQ(decode("YWJjZGVm", 6), "abcdef");
    EXPECT_EQ(decode("YWJjZGVm", 5), "<invalid>");
    EXPECT_EQ(decode("YWJjZGVm", 3), "<invalid>");
    EXPECT_EQ(decode("YWI=", 2), "ab");
    EXPECT_EQ(decode("YWI=", 1), "<invalid>");
    EXPECT_EQ(decode("YQ==", 0), "<invalid>");
    EXPECT_EQ(decode("\r", 0), "");
}

TEST(Base64, RandomBytesRoundTrip) {
    std::mt19937 random(12345);
    for (size_t length = 0; length < 200; length++) {
        std::string bytes;
        for (size_t i = 0; i < length; i++) bytes += static_cast<char>(random() & 0xff);
        std::string text = encode(bytes);
        EXPECT_EQ(text.size(), 4 * ((length + 2) / 3));
        if (length == 0) continue;  // the empty text is not a valid encoding
        EXPECT_EQ(decode(text.c_str(), length), bytes) << length;
    }
}

}  // namespace
