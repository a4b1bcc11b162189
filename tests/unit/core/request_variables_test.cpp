// A request's template variables: the last value set under a name is the one
// found, a name never set reads as empty, and a page comes out of a template
// the same whether its variables are a request's or a plain map.

#include "core/request_variables.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/filebuf.h"
#include "core/misc.h"
#include "test_support.h"

namespace {

using namespace std::string_literals;

struct Setting {
    std::string name;
    std::string value;
    std::string family = "";  // non-empty: set as family[name]
};

struct Lookup {
    std::string name;
    std::optional<std::string> value;  // nothing: never set
};

struct VariablesCase {
    const char* title;
    std::vector<Setting> settings;
    std::vector<Lookup> lookups;
};

void set_all(RequestVariables& variables, const std::vector<Setting>& settings) {
    for (const Setting& s : settings) {
        if (s.family.empty())
            variables.Set(s.name, s.value);
        else
            variables.SetIndexed(s.family, s.name, s.value);
    }
}

TEST(RequestVariables, Table) {
    const std::string big(100000, 'b');
    const VariablesCase cases[] = {
        {"a value set is found", {{"URL", "http://a/"}}, {{"URL", "http://a/"}}},
        {"the later of two values wins",
         {{"HTTP_HOST", "first.example"}, {"URL", "u"}, {"HTTP_HOST", "second.example"}},
         {{"HTTP_HOST", "second.example"}, {"URL", "u"}}},
        {"an empty value is set, not missing", {{"USERNAME", "bob"}, {"USERNAME", ""}}, {{"USERNAME", ""}}},
        {"a name never set is missing", {{"URL", "u"}}, {{"HOST", std::nullopt}, {"", std::nullopt}}},
        {"names differing in length or case are other names",
         {{"UR", "1"}, {"URL", "2"}, {"URL2", "3"}, {"url", "4"}},
         {{"UR", "1"}, {"URL", "2"}, {"URL2", "3"}, {"url", "4"}, {"U", std::nullopt}}},
        {"NUL bytes belong to names and values",
         {{"A\0B"s, "x\0y"s}, {"A", "plain"}},
         {{"A\0B"s, "x\0y"s}, {"A", "plain"}, {"A\0C"s, std::nullopt}}},
        {"a nameless variable", {{"", "nameless"}}, {{"", "nameless"}}},
        {"a head line is named family[lower-cased name]",
         {{"Content-Type", "text/html", "SERVER"}},
         {{"SERVER[content-type]", "text/html"}, {"SERVER[Content-Type]", std::nullopt},
          {"server[content-type]", std::nullopt}}},
        {"a head line given twice: the later wins whatever its case",
         {{"X-Twice", "one", "CLIENT"}, {"Host", "h", "CLIENT"}, {"x-TWICE", "two", "CLIENT"}},
         {{"CLIENT[x-twice]", "two"}, {"CLIENT[host]", "h"}}},
        {"the same line name in two families",
         {{"Date", "asked", "CLIENT"}, {"Date", "answered", "SERVER"}},
         {{"CLIENT[date]", "asked"}, {"SERVER[date]", "answered"}}},
        {"values past any reserve stay whole",
         {{"FIRST", "f"}, {"BIG", big}, {"LAST", "l"}},
         {{"FIRST", "f"}, {"BIG", big}, {"LAST", "l"}}},
    };
    for (const VariablesCase& c : cases) {
        SCOPED_TRACE(c.title);
        RequestVariables variables;
        set_all(variables, c.settings);
        EXPECT_FALSE(variables.Empty());
        for (const Lookup& lookup : c.lookups) {
            std::optional<std::string_view> found = variables.Find(lookup.name);
            ASSERT_EQ(lookup.value.has_value(), found.has_value()) << lookup.name;
            std::string expected = lookup.value.value_or("");
            EXPECT_TRUE(std::string(variables.Get(lookup.name)) == expected) << lookup.name;
            if (found) {
                EXPECT_TRUE(std::string(*found) == expected) << lookup.name;
            }
        }
    }
}

TEST(RequestVariables, ManyVariablesAllStayFound) {
    RequestVariables variables;
    for (int i = 0; i < 1000; i++) variables.Set("V" + std::to_string(i), std::string(static_cast<size_t>(i), 'v'));
    for (int i = 0; i < 1000; i++)
        EXPECT_EQ(std::string(static_cast<size_t>(i), 'v'), variables.Get("V" + std::to_string(i))) << i;
    EXPECT_EQ(1000u, variables.Names().size());
}

TEST(RequestVariables, NamesListsEachNameOnceInTheOrderFirstSet) {
    RequestVariables variables;
    EXPECT_TRUE(variables.Names().empty());
    set_all(variables, {{"IP", "1"}, {"Host", "a", "CLIENT"}, {"IP", "2"}, {"HOST", "b", "CLIENT"}, {"URL", "u"}});
    std::vector<std::string_view> expected = {"IP", "CLIENT[host]", "URL"};
    EXPECT_EQ(expected, variables.Names());
}

// An idle keep-alive connection holds its record for as long as the client
// likes: the variables of its last request must not stay with it.
TEST(RequestVariables, ClearForgetsEverythingAndGivesTheStorageBack) {
    const size_t empty_storage = RequestVariables().StorageBytes();
    RequestVariables variables;
    EXPECT_TRUE(variables.Empty());
    variables.Set("URL", std::string(5000, 'u'));
    variables.SetIndexed("CLIENT", "Host", "h");
    EXPECT_GT(variables.StorageBytes(), empty_storage + 5000);

    variables.Clear();
    EXPECT_TRUE(variables.Empty());
    EXPECT_EQ(empty_storage, variables.StorageBytes());
    EXPECT_FALSE(variables.Find("URL").has_value());
    EXPECT_FALSE(variables.Find("CLIENT[host]").has_value());

    variables.Set("URL", "again");
    EXPECT_EQ("again", variables.Get("URL"));
    variables.Clear();
    EXPECT_EQ(empty_storage, variables.StorageBytes());
}

std::string page_from_map(std::map<std::string, std::string> map, const std::string& text, VariableValues values) {
    Filebuf page;
    fill(page, text);
    variables_parse(map, &page, values);
    return content(page);
}

std::string page_from_request(const RequestVariables& variables, const std::string& text, VariableValues values) {
    Filebuf page;
    fill(page, text);
    variables_parse(variables, &page, values);
    return content(page);
}

// The same settings made both ways: in order into a request's variables, by
// overwriting into a map.
TEST(RequestVariables, APageComesOutAsItDoesFromAMap) {
    const std::string name62(62, 'n'), name63(63, 'n');
    const std::vector<Setting> settings = {
        {"URL", "http://a/?q=<script>alert(\"x\")</script>&y='z'"},
        {"HTTP_HOST", "first.example"},
        {"EMPTY", ""},
        {"TRICK", "@URL@"},
        {name62, "long"},
        {"A\0B"s, "nul"},
        {"HTTP_HOST", "second.example"},
        {"User-Agent", "agent <1>", "CLIENT"},
        {"X-Twice", "one", "SERVER"},
        {"x-twice", "two", "SERVER"},
    };
    const std::string templates[] = {
        "<p>@URL@ on @HTTP_HOST@</p>",
        "[@EMPTY@] [@UNKNOWN@] [@TRICK@] [@@] [@@@URL@]",
        "@CLIENT[user-agent]@ @SERVER[x-twice]@ @SERVER[X-Twice]@",
        "<@" + name62 + "@> <@" + name63 + "tail",
        "[@A\0B@] a\0@URL@\0b"s,
        "cut at the end: @HTTP_HOST",
        "end@",
        "no placeholders",
        "",
    };
    std::map<std::string, std::string> map;
    RequestVariables variables;
    set_all(variables, settings);
    for (const Setting& s : settings) {
        std::string name = s.family.empty() ? s.name : s.family + "[" + s.name + "]";
        if (!s.family.empty()) string_tolower(&name[s.family.size() + 1]);
        map[name] = s.value;
    }
    for (VariableValues values : {VALUES_AS_GIVEN, VALUES_HTML_ESCAPED}) {
        for (const std::string& text : templates) {
            SCOPED_TRACE(text);
            EXPECT_EQ(page_from_map(map, text, values), page_from_request(variables, text, values));
        }
    }
    EXPECT_EQ("<p>http://a/?q=&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;&amp;y=&#39;z&#39; on "
              "second.example</p>",
              page_from_request(variables, templates[0], VALUES_HTML_ESCAPED));
    EXPECT_EQ("agent <1> two ", page_from_request(variables, templates[2], VALUES_AS_GIVEN));
}

}  // namespace
