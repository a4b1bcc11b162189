#include "core/cgimap.h"

#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <string>

namespace {

typedef std::map<std::string, std::string> Arguments;

Arguments parsed(const char* text) {
    CGIMap map(text);
    return Arguments(map.begin(), map.end());
}

TEST(CGIMap, ParsesArgumentTexts) {
    const struct {
        const char* text;
        Arguments expected;
    } cases[] = {
        {"a=1&b=2&a=3", {{"a", "3"}, {"b", "2"}}},
        {"x=1=2", {{"x=1", "2"}}},
        {"a&b=c", {{"a&b", "c"}}},
        {"a=1&b", {{"a", "1"}}},
        {"%41+b=c%20d", {{"A b", "c d"}}},
        {"name=", {{"name", ""}}},
        {"=value", {{"", "value"}}},
        {"a=1&&b=2", {{"a", "1"}, {"&b", "2"}}},
        {"section=access&subsection=allow&dialog=show&id=12",
         {{"section", "access"}, {"subsection", "allow"}, {"dialog", "show"}, {"id", "12"}}},
        {"text=%3Cb%3E%26%22", {{"text", "<b>&\""}}},
        // An escaped zero byte is kept as written, so nothing is cut short.
        {"a%00b=c%00d", {{"a%00b", "c%00d"}}},
        {"plain", {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.expected, parsed(c.text));
    }
}

TEST(CGIMap, NullAddsNothingAndParsesAddToTheMap) {
    CGIMap map;
    map.parse(NULL);
    EXPECT_TRUE(map.empty());
    map.parse("a=1");
    map.parse("b=2&a=4");
    EXPECT_EQ(2u, map.size());
    EXPECT_EQ("4", map.value("a"));
    EXPECT_EQ("2", map.value("b"));
    EXPECT_EQ("", map.value("missing"));
    EXPECT_EQ(0u, map.count("missing"));
}

TEST(Xatoi, Table) {
    const struct {
        const char* text;
        int expected;
    } cases[] = {
        {"", -1}, {"0", 0}, {"12", 12}, {"12abc", 12}, {"abc", 0}, {" 7", 7}, {"-3", -3}, {"+5", 5},
        {"99999999999999999999", INT_MAX}, {"-99999999999999999999", INT_MIN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.expected, xatoi(c.text));
    }
}

TEST(Xatoll, ReadsIdsWiderThanInt) {
    EXPECT_EQ(-1, xatoll(""));
    EXPECT_EQ(INT64_C(12345678901), xatoll("12345678901"));
    EXPECT_EQ(7, xatoll("7x"));
    EXPECT_EQ(0, xatoll("x"));
}

}  // namespace
