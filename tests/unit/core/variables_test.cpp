// Placeholder substitution over a byte buffer.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "core/filebuf.h"
#include "core/misc.h"
#include "test_support.h"

namespace {

using Variables = std::map<std::string, std::string>;

std::string parsed(Variables& variables, const std::string& text) {
    Filebuf buf;
    fill(buf, text);
    variables_parse(variables, &buf);
    return content(buf);
}

TEST(VariablesParse, Table) {
    const std::string name62(62, 'n'), name63(63, 'n');
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    } cases[] = {
        {"two at-signs give one", "mail@@example.org", "mail@example.org"},
        {"a known name is replaced", "go to @URL@ now", "go to http://example.org/ now"},
        {"names are case-sensitive", "@url@", ""},
        {"an unknown name disappears", "a@UNKNOWN@b", "ab"},
        {"a known name with an empty value disappears", "a@EMPTY@b", "ab"},
        {"a value is not read again", "@TRICK@", "@URL@"},
        {"a name of 62 bytes is closed", "<@" + name62 + "@>", "<long>"},
        {"without a closing at-sign the window is the name", "<@" + name63 + "tail", "<ail"},
        {"an over-long name takes its closing at-sign", "<@" + name63 + "@rest", "<rest"},
        {"a name cut by the end of the text still counts", "end@URL", "endhttp://example.org/"},
        {"a lone at-sign at the end", "end@", "end"},
        {"three at-signs", "@@@URL@", "@http://example.org/"},
        {"NUL bytes are text", std::string("a\0@URL@\0b", 9), std::string("a\0http://example.org/\0b", 23)},
        {"a NUL byte inside a name", std::string("[@A\0B@]", 7), "[nul]"},
        {"no placeholders", "plain text", "plain text"},
        {"empty text", "", ""},
    };
    for (const Case& c : cases) {
        Variables variables = {{"URL", "http://example.org/"},
                               {"EMPTY", ""},
                               {"TRICK", "@URL@"},
                               {name62, "long"},
                               {std::string("A\0B", 3), "nul"}};
        EXPECT_TRUE(parsed(variables, c.text) == c.expected) << c.name << ": " << parsed(variables, c.text);
    }
}

TEST(VariablesParse, EveryNameMetLandsInTheMap) {
    const std::string name63(63, 'w');
    Variables variables = {{"URL", "u"}};
    parsed(variables, "@URL@ @NEW@ @" + name63 + "xyz end@");
    Variables expected = {{"URL", "u"}, {"NEW", ""}, {name63, ""}, {"", ""}};
    EXPECT_EQ(variables, expected);
}

TEST(VariablesParse, KeepsTheMimeTypeAndToleratesAnEmptyBuffer) {
    Variables variables = {{"X", "y"}};
    Filebuf buf;
    buf.mimetype = strdup("text/html");
    buf.Add("@X@", 3);
    variables_parse(variables, &buf);
    EXPECT_EQ(content(buf), "y");
    EXPECT_STREQ(buf.mimetype, "text/html");

    Filebuf never_stored;
    variables_parse(variables, &never_stored);
    EXPECT_EQ(never_stored.size, 0);
    variables_parse(variables, NULL);
}

}  // namespace
