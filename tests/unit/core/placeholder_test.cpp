#include "core/placeholder.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

struct PlaceholderCase {
    const char* name;
    std::string text;  // starts with "@"
    size_t taken;
    std::string out;
    const char* registered;  // a name that must be in the map afterwards, or NULL
};

void PrintTo(const PlaceholderCase& c, std::ostream* os) { *os << c.name; }

class Placeholder : public ::testing::TestWithParam<PlaceholderCase> {};

TEST_P(Placeholder, Table) {
    const PlaceholderCase& c = GetParam();
    std::map<std::string, std::string> variables = {{"HOST", "example.org"}, {"AT", "a@b@"}, {"EMPTY", ""}};
    std::string out = "<";
    EXPECT_EQ(placeholder_expand(c.text.data(), c.text.size(), variables, out), c.taken);
    EXPECT_EQ(out, "<" + c.out);
    if (c.registered != NULL) {
        ASSERT_EQ(variables.count(c.registered), 1u);
        EXPECT_EQ(variables[c.registered], "");
    }
}

const std::string LONG_NAME(PLACEHOLDER_NAME_MAX, 'n');
const std::string WINDOW_NAME = LONG_NAME + "z";

INSTANTIATE_TEST_SUITE_P(
    Rules, Placeholder,
    ::testing::Values(PlaceholderCase{"double_at", "@@HOST@", 2, "@", NULL},
                      PlaceholderCase{"known", "@HOST@/path", 6, "example.org", NULL},
                      PlaceholderCase{"value_not_read_again", "@AT@HOST@", 4, "a@b@", NULL},
                      PlaceholderCase{"empty_value", "@EMPTY@x", 7, "", NULL},
                      PlaceholderCase{"unknown_is_registered", "@NOPE@x", 6, "", "NOPE"},
                      PlaceholderCase{"case_matters", "@host@", 6, "", "host"},
                      PlaceholderCase{"unclosed_at_end", "@HOST", 5, "example.org", NULL},
                      PlaceholderCase{"unclosed_unknown", "@NOPE", 5, "", "NOPE"},
                      PlaceholderCase{"lone_at", "@", 1, "", ""},
                      PlaceholderCase{"longest_name", "@" + LONG_NAME + "@x", 64, "", LONG_NAME.c_str()},
                      PlaceholderCase{"unclosed_window_is_the_name", "@" + LONG_NAME + "zz@", 65, "",
                                      WINDOW_NAME.c_str()}),
    [](const ::testing::TestParamInfo<PlaceholderCase>& info) { return std::string(info.param.name); });

}  // namespace
