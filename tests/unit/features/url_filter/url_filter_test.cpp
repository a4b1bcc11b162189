// The URL filter: what each condition of a rule looks at, the two-list
// policy over the allow and deny lists with its default rule, the switch and
// the bypass bit, the one look-up of the host's address, and the rows of the
// "filter" page.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>

#include "config/document.h"
#include "engine/http/header.h"
#include "engine/http/urlcommand.h"
#include "engine/net/connection.h"
#include "engine/net/socket.h"
#include "features/url_filter/url_filter.h"
#include "shipped_sections_support.h"

namespace {

// Host names the fake resolver knows; any other name does not resolve.
const std::map<std::string, std::string> ADDRESSES = {
    {"www.example.org", "192.0.2.10"},
    {"intranet.example.org", "10.1.2.3"},
};
int lookups = 0;

bool fake_lookup(const char* host, char* text, size_t size) {
    lookups++;
    auto found = ADDRESSES.find(host);
    if (found == ADDRESSES.end()) return false;
    snprintf(text, size, "%s", found->second.c_str());
    return true;
}

const ElementTexts RULE_DEFAULTS = {{"enabled", "true"}};

std::string rule(const char* list, const ElementTexts& values) {
    return xml_element(list, element_texts_merge(RULE_DEFAULTS, values));
}

struct Request {
    const char* host = "www.example.org";
    const char* file = "/index.html";
    StringList profiles;
    bool offline = false;
    unsigned bypass = 0;
};

Request with(std::function<void(Request&)> change) {
    Request request;
    change(request);
    return request;
}

class UrlFilterTest : public ::testing::Test {
protected:
    void load(const std::string& content) {
        auto doc = parse_xml(section_document("url-filtering", content));
        ASSERT_EQ(0, filter.load(doc.get(), LOAD_REPLACE));
    }
    // The deciding rule, with the address looked up between two passes
    // when a rule wants it, as the section's own decision does.
    const Filter* deciding(const Request& given) {
        FilterRequest request;
        request.host = given.host;
        request.file = given.file;
        request.profiles = &given.profiles;
        request.offline = given.offline;
        request.bypass = given.bypass;
        HostAddress address(given.host, fake_lookup);
        const Filter* rule = nullptr;
        for (int pass = 0; pass < 2; pass++) {
            {
                SectionReadLock lock(filter);
                rule = filter.check(request, &address);
            }
            if (!address.is_wanted()) break;
            EXPECT_EQ(0, pass) << "the address was wanted again once known";
            address.resolve();
        }
        return rule;
    }
    // The comment of the deciding rule, "default" for the default rule,
    // "passes" when the request passes.
    std::string decide(const Request& given) {
        const Filter* rule = deciding(given);
        if (rule == nullptr) return "passes";
        return rule->item == nullptr ? "default" : rule->head.comment;
    }

    ShippedSchema schema;
    FilterSection filter;
};

struct DecisionCase {
    const char* name;
    std::string section;  // the section's content
    Request request;
    const char* decided;
    int lookups;  // how many times the host was looked up
};

TEST_F(UrlFilterTest, DecisionsByRuleAndPolicy) {
    const std::string on = "<enabled>true</enabled>";
    const std::string deny_host = rule("deny", {{"comment", "by host"}, {"host", "^WWW\\.example"}});
    const std::string deny_file = rule("deny", {{"comment", "by path"}, {"file", "^/private/"}});
    const std::string deny_range =
        rule("deny", {{"comment", "by address"}, {"addresses", "10.0.0.0-10.255.255.255,192.0.2.10"}});
    const std::string allow_www = rule("allow", {{"comment", "www"}, {"host", "^www\\."}});
    const Request plain;
    const DecisionCase cases[] = {
        {"nothing configured passes", on, plain, "passes", 0},
        {"a deny rule on the host, case-insensitive", on + deny_host, plain, "by host", 0},
        {"a deny rule on the host, other host", on + deny_host,
         with([](Request& r) { r.host = "ftp.example.org"; }), "passes", 0},
        {"a deny rule on the path", on + deny_file, with([](Request& r) { r.file = "/private/x"; }), "by path", 0},
        {"a deny rule on the path, other path", on + deny_file, plain, "passes", 0},
        {"a range holding the address", on + deny_range, plain, "by address", 1},
        {"a range not holding the address", on + rule("deny", {{"comment", "r"}, {"addresses", "10.0.0.0-10.0.0.9"}}),
         plain, "passes", 1},
        {"a dotted-quad host in the range", on + deny_range,
         with([](Request& r) { r.host = "10.9.8.7"; }), "by address", 1},
        {"an unresolvable host counts as inside", on + deny_range,
         with([](Request& r) { r.host = "nowhere.invalid"; }), "by address", 1},
        {"offline: no look-up, inside", on + deny_range, with([](Request& r) { r.offline = true; }), "by address",
         0},
        {"the host is looked up once for two range rules",
         on + rule("deny", {{"comment", "first"}, {"addresses", "10.0.0.1"}}) +
             rule("deny", {{"comment", "second"}, {"addresses", "192.0.2.0-192.0.2.255"}}),
         plain, "second", 1},
        {"no look-up when a rule fails before its ranges",
         on + rule("deny", {{"comment", "r"}, {"host", "^ftp\\."}, {"addresses", "10.0.0.1"}}), plain, "passes", 0},
        {"the first matching deny rule counts", on + deny_file + deny_host + deny_range,
         with([](Request& r) { r.file = "/private/x"; }), "by path", 0},
        {"a disabled rule takes no part", on + rule("deny", {{"enabled", "false"}, {"comment", "off"}}), plain,
         "passes", 0},
        {"profiles carried", on + rule("deny", {{"comment", "staff"}, {"profiles", "staff"}}),
         with([](Request& r) { r.profiles = StringList("staff", ','); }), "staff", 0},
        {"profiles not carried", on + rule("deny", {{"comment", "staff"}, {"profiles", "staff"}}), plain, "passes",
         0},
        // policy 0: allow unless denied
        {"an allow rule overrides a deny rule", on + deny_host + allow_www, plain, "passes", 0},
        {"an allow rule alone changes nothing", on + allow_www,
         with([](Request& r) { r.host = "ftp.example.org"; }), "passes", 0},
        // policy 1: deny unless allowed
        {"policy on, no allow rule: the default rule", on + "<policy>1</policy>", plain, "default", 0},
        {"policy on, a matching allow rule", on + "<policy>1</policy>" + allow_www, plain, "passes", 0},
        {"policy on, allow and deny: the deny rule", on + "<policy>1</policy>" + allow_www + deny_host, plain,
         "by host", 0},
        {"policy on, allow rule not matching: the default rule", on + "<policy>1</policy>" + allow_www,
         with([](Request& r) { r.host = "ftp.example.org"; }), "default", 0},
        // the switch and the bypass bit
        {"switched off", "<enabled>false</enabled><policy>1</policy>" + deny_host, plain, "passes", 0},
        {"the bypass bit", on + deny_host, with([](Request& r) { r.bypass = BYPASS_URLFILTER; }), "passes", 0},
        {"other bypass bits", on + deny_host, with([](Request& r) { r.bypass = BYPASS_ALL & ~BYPASS_URLFILTER; }),
         "by host", 0},
    };
    for (const DecisionCase& c : cases) {
        SCOPED_TRACE(c.name);
        load(c.section);
        lookups = 0;
        EXPECT_EQ(c.decided, decide(c.request));
        EXPECT_EQ(c.lookups, lookups);
    }
}

TEST_F(UrlFilterTest, PageNamesTheDecidingRuleOrTheDefaultRule) {
    load("<enabled>true</enabled><policy>1</policy>" +
         rule("allow", {{"comment", "www only"}, {"host", "^www\\."}}) +
         rule("deny", {{"comment", "no ads"}, {"file", "^/ads/"}}));
    const Filter* deny = deciding(with([](Request& r) { r.file = "/ads/banner"; }));
    ASSERT_NE(nullptr, deny);
    std::string rows = filter_page_rows(deny, nullptr);
    EXPECT_NE(std::string::npos, rows.find("<td>Option</td><td>Value</td>"));
    EXPECT_NE(std::string::npos, rows.find("<td width=\"20%\">Comment</td><td>no ads</td>"));
    EXPECT_NE(std::string::npos, rows.find("^/ads/"));
    EXPECT_NE(std::string::npos, rows.find("config?section=url-filtering&amp;subsection=deny&amp;dialog=show&amp;id="));
    EXPECT_NE(std::string::npos, rows.find(">Delete</a>"));
    EXPECT_NE(std::string::npos, rows.find(">Clone</a>"));
    // Fields without a value take no row.
    EXPECT_EQ(std::string::npos, rows.find("Addresses"));

    const Filter* by_default = deciding(with([](Request& r) { r.host = "ftp.example.org"; }));
    ASSERT_NE(nullptr, by_default);
    EXPECT_EQ(nullptr, by_default->item);
    EXPECT_NE(std::string::npos, filter_page_rows(by_default, by_default).find("Default rule"));
    EXPECT_NE(std::string::npos, filter_page_rows(nullptr, by_default).find(">None<"));
}

TEST_F(UrlFilterTest, PageEscapesTheRuleValues) {
    load("<enabled>true</enabled>" + rule("deny", {{"comment", "a &lt;b&gt; rule"}, {"host", "www"}}));
    std::string rows = filter_page_rows(deciding(Request()), nullptr);
    EXPECT_NE(std::string::npos, rows.find("a &lt;b&gt; rule"));
    EXPECT_EQ(std::string::npos, rows.find("<b>"));
}

// A block on a connection of the test's making: its variable and log
// fields are set before the page goes out, with 404 for a tunnel.
TEST_F(UrlFilterTest, ABlockSetsItsVariableAndLogFieldsAndPageStatus) {
    load("<enabled>true</enabled>" + rule("deny", {{"comment", "ads"}, {"host", "^ads\\."}}));
    struct Case {
        const char* head;
        int status;
    } cases[] = {
        {"GET http://ads.example.org/x HTTP/1.1\r\n\r\n", 200},
        {"CONNECT ads.example.org:443 HTTP/1.1\r\n\r\n", 404},
        {"GET http://www.example.org/x HTTP/1.1\r\n\r\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.head);
        CONNECTION_T* connection = connection_new();
        connection->client = new Socket();
        connection->request = http_header_parse_request(c.head);
        ASSERT_NE(nullptr, connection->request);
        EXPECT_EQ(c.status != 0 ? 1 : 0, filter.check_and_block(connection));
        EXPECT_EQ(c.status, connection->logentry.status);
        EXPECT_EQ(c.status != 0 ? "URL Filter" : "", connection->variables.Get("FILTER"));
        EXPECT_EQ(c.status != 0 ? "url-filter" : "-", connection->logentry.filter_name);
        http_header_free(connection->request);
        delete connection->client;
        connection_free(connection);
    }
}

}  // namespace
