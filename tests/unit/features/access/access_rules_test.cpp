// Access rules: what each condition of a rule looks at, the two-list policy
// over the allow and deny lists, and what an admitting rule gives the
// connection.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "access_test_support.h"
#include "core/stats.h"
#include "engine/http/urlcommand.h"
#include "engine/road/processors.h"
#include "features/profiles/profiles.h"

namespace {

// The comment of the rule that admits, "default" for the default rule,
// "denied" when none does.
std::string admitting(AccessSection& access, CONNECTION_T* connection, const char* user = nullptr,
                      const char* password = nullptr) {
    access.read_lock();
    const Access* rule = access.check(connection, user, password);
    std::string name = rule == nullptr ? "denied" : rule->comment.empty() ? "default" : rule->comment;
    access.unlock();
    return name;
}

struct MatchCase {
    const char* name;
    ElementTexts rule;
    std::function<void(CONNECTION_T*)> change;  // from the sample connection to the one tested
    const char* user;                           // NULL: no credentials given
    const char* password;
    bool matches;
};

void unchanged(CONNECTION_T*) {}

void set_text(char** field, const char* value) {
    free(*field);
    *field = xstrdup(value);
}

TEST_F(AccessTest, EachConditionOfARule) {
    auto on_port = [](int port) { return [port](CONNECTION_T* c) { c->interface_port = port; }; };
    auto from = [](const char* ip) { return [ip](CONNECTION_T* c) { set_text(&c->client_ip, ip); }; };
    auto forwarded_for = [](const char* ip) {
        return [ip](CONNECTION_T* c) { header_field_set(&c->request->x_forwarded_for, ip); };
    };
    const ElementTexts bob = {{"user", "bob"}, {"password", "secret"}};
    const ElementTexts pam_b = {{"auth_type", "1"}, {"user", "^B"}};
    const MatchCase cases[] = {
        {"no condition", {}, unchanged, nullptr, nullptr, true},
        {"disabled", {{"enabled", "false"}}, unchanged, nullptr, nullptr, false},
        {"profiles are not a condition", {{"profiles", "staff"}}, unchanged, nullptr, nullptr, true},
        // listening endpoint
        {"any address on the port", {{"interfaces", "*:8080"}}, unchanged, nullptr, nullptr, true},
        {"any address, other port", {{"interfaces", "*:8080"}}, on_port(3128), nullptr, nullptr, false},
        {"named address", {{"interfaces", "127.0.0.1:8080"}}, unchanged, nullptr, nullptr, true},
        {"other local address", {{"interfaces", "127.0.0.2:8080"}}, unchanged, nullptr, nullptr, false},
        {"second entry", {{"interfaces", "*:3128,*:8080"}}, unchanged, nullptr, nullptr, true},
        {"entry without colon", {{"interfaces", "8080"}}, unchanged, nullptr, nullptr, false},
        {"address of 16 characters", {{"interfaces", "127.000.000.001:8080"}}, unchanged, nullptr, nullptr, false},
        {"port that is no number", {{"interfaces", "*:80x"}}, unchanged, nullptr, nullptr, false},
        // client address
        {"client in the range", {{"clients", "10.0.0.0-10.0.0.255"}}, unchanged, nullptr, nullptr, true},
        {"client outside", {{"clients", "10.0.0.0-10.0.0.255"}}, from("10.0.1.5"), nullptr, nullptr, false},
        {"X-Forwarded-For never admits", {{"clients", "127.0.0.1"}}, forwarded_for("127.0.0.1"), nullptr, nullptr,
         false},
        {"X-Forwarded-For outside, address inside", {{"clients", "10.0.0.5"}}, forwarded_for("192.0.2.1"), nullptr,
         nullptr, true},
        // credentials compared with the rule
        {"user and password, anonymous", bob, unchanged, nullptr, nullptr, true},
        {"user and password given", bob, unchanged, "bob", "secret", true},
        {"wrong password", bob, unchanged, "bob", "secret2", false},
        {"empty password", bob, unchanged, "bob", "", false},
        {"other user", bob, unchanged, "alice", "secret", false},
        {"user names keep their case", bob, unchanged, "Bob", "secret", false},
        {"no user in the rule, credentials given", {}, unchanged, "bob", "secret", false},
        {"password not compared", element_texts_merge(bob, {{"auth_type", "2"}}), unchanged, "bob", "anything",
         true},
        // PAM rules: the user is a pattern, the password is PAM's
        {"PAM pattern, case ignored", pam_b, unchanged, "bob", "anything", true},
        {"PAM pattern, other user", pam_b, unchanged, "alice", "anything", false},
        {"PAM pattern, anonymous", pam_b, unchanged, nullptr, nullptr, true},
        {"PAM without pattern", {{"auth_type", "1"}}, unchanged, "alice", "x", true},
    };
    for (const MatchCase& c : cases) {
        SCOPED_TRACE(c.name);
        rules(1, allow_rule(element_texts_merge(c.rule, {{"comment", "rule"}})));
        request("GET http://www.example.org/ HTTP/1.1\r\nHost: www.example.org\r\n\r\n");
        set_text(&connection->client_ip, "10.0.0.5");
        connection->interface_port = 8080;
        c.change(connection);
        EXPECT_EQ(c.matches ? "rule" : "denied", admitting(access, connection, c.user, c.password));
    }
}

TEST_F(AccessTest, TheTwoListPolicy) {
    const std::string here = "10.0.0.5";
    const std::string elsewhere = "192.0.2.9";
    auto allow = [](const char* name, const std::string& clients) {
        return allow_rule({{"comment", name}, {"clients", clients}});
    };
    auto deny = [](const char* name, const std::string& clients) {
        return deny_rule({{"comment", name}, {"clients", clients}});
    };
    const struct {
        const char* name;
        int policy;
        std::string items;
        const char* admitted_by;
    } cases[] = {
        {"deny unless allowed, no rule", 1, "", "denied"},
        {"deny unless allowed, allowed", 1, allow("A", here), "A"},
        {"deny unless allowed, allowed and denied", 1, allow("A", here) + deny("D", here), "denied"},
        {"deny unless allowed, only denied", 1, allow("A", elsewhere) + deny("D", here), "denied"},
        {"first allow rule counts", 1, allow("A1", here) + allow("A2", here), "A1"},
        {"disabled rules are skipped", 1,
         allow_rule({{"comment", "off"}, {"enabled", "false"}}) + allow("A2", here), "A2"},
        {"allow unless denied, no rule", 0, "", "default"},
        {"allow unless denied, not denied", 0, allow("A", here) + deny("D", elsewhere), "default"},
        {"allow unless denied, denied", 0, allow("A", elsewhere) + deny("D", here), "denied"},
        {"allow unless denied, denied but allowed", 0, allow("A", here) + deny("D", here), "A"},
        {"any non-zero policy denies unless allowed", 7, allow("A", elsewhere), "denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rules(c.policy, c.items);
        EXPECT_EQ(c.admitted_by, admitting(access, connection));
    }
}

// A deny rule without a user refuses everybody it names, whatever
// credentials they send; one with a user refuses that user.
TEST_F(AccessTest, CredentialsNeverPassADenyRule) {
    const std::string bob = allow_rule({{"comment", "bob"}, {"user", "bob"}, {"password", "secret"}});
    const struct {
        const char* name;
        int policy;
        std::string items;
        const char* user;
        const char* password;
        const char* admitted_by;
    } cases[] = {
        {"allow unless denied", 0, deny_rule({{"clients", "10.0.0.5"}}), "bob", "secret", "denied"},
        {"deny unless allowed", 1, bob + deny_rule({{"clients", "10.0.0.5"}}), "bob", "secret", "denied"},
        {"elsewhere", 1, bob + deny_rule({{"clients", "192.0.2.1"}}), "bob", "secret", "bob"},
        {"a deny rule for another user", 1, bob + deny_rule({{"user", "mallory"}}), "bob", "secret", "bob"},
        {"a deny rule for this user", 1, bob + deny_rule({{"user", "bob"}}), "bob", "secret", "denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rules(c.policy, c.items);
        EXPECT_EQ(c.admitted_by, admitting(access, connection, c.user, c.password));
    }
}

TEST_F(AccessTest, TheDefaultRuleGivesEveryRightAndNoBypass) {
    rules(0, "");
    EXPECT_TRUE(access.check_and_setup(connection));
    EXPECT_EQ(0xffffffffu, connection->access_flags);
    EXPECT_EQ(0u, connection->bypass);
    EXPECT_EQ("anonymous@10.0.0.5", label());
    EXPECT_FALSE(connection->auth_flags & AUTH_REQUIRED);
}

TEST_F(AccessTest, AnAdmittingRuleGivesItsSettings) {
    rules(1, allow_rule({{"rights", "proxy_request,connect"},
                         {"bypass_mask", "urlfilter,limits"},
                         {"add_profiles", "staff,web,staff"},
                         {"verbose", "true"},
                         {"interface_user", "admin"},
                         {"interface_password", "pw"}}));
    connection->bypass = 0x100;  // left by an earlier request
    connection->profiles = StringList("old", ',');
    LogCapture log;
    EXPECT_TRUE(access.check_and_setup(connection));
    EXPECT_EQ(ACCESS_PROXY_REQUEST | ACCESS_CONNECT, connection->access_flags);
    EXPECT_EQ(0x1u | 0x400u | 0x100u, connection->bypass);
    EXPECT_EQ(StringList("staff,web", ','), connection->profiles);
    EXPECT_EQ(1, log.count("profiles: Added Profile: staff")) << log.text();
    EXPECT_EQ(1, log.count("profiles: Added Profile: web"));
    EXPECT_EQ("admin", connection->interface_user);
    EXPECT_EQ("pw", connection->interface_password);
    EXPECT_EQ("anonymous@10.0.0.5", label());
}

// The choices of the schema give the bits the rest of the proxy reads.
TEST_F(AccessTest, EachChoiceHasItsBit) {
    const struct {
        const char* field;
        const char* choice;
        unsigned bit;
    } choices[] = {
        {"rights", "interface", ACCESS_INTERFACE},
        {"rights", "proxy_request", ACCESS_PROXY_REQUEST},
        {"rights", "origin_request", ACCESS_ORIGIN_REQUEST},
        {"rights", "host_header", ACCESS_HOST_HEADER},
        {"rights", "connect", ACCESS_CONNECT},
        {"rights", "bypass", ACCESS_BYPASS},
        {"rights", "url_commands", ACCESS_URL_COMMANDS},
        {"bypass_mask", "urlfilter", BYPASS_URLFILTER},
        {"bypass_mask", "headerfilter", BYPASS_HEADER},
        {"bypass_mask", "mimefilter", BYPASS_MIMEFILTER},
        {"bypass_mask", "redirect", BYPASS_REDIRECT},
        {"bypass_mask", "cookiefilter", BYPASS_COOKIEFILTER},
        {"bypass_mask", "rewrite", BYPASS_REWRITE},
        {"bypass_mask", "external", BYPASS_EXTERNAL},
        {"bypass_mask", "forwarding", BYPASS_FORWARDING},
        {"bypass_mask", "keywordfilter", BYPASS_KEYWORDFILTER},
        {"bypass_mask", "dnsbl", BYPASS_DNSBL},
        {"bypass_mask", "limits", BYPASS_LIMITS},
        {"bypass_mask", "antivirus", BYPASS_ANTIVIRUS},
        {"bypass_mask", "icap", BYPASS_ICAP},
        {"bypass_mask", "urlblacklist", BYPASS_URLBLACKLIST},
    };
    for (const auto& c : choices) {
        SCOPED_TRACE(c.choice);
        bool right = std::string(c.field) == "rights";
        rules(1, allow_rule({{c.field, c.choice}}));
        connection->bypass = 0;
        ASSERT_TRUE(access.check_and_setup(connection));
        EXPECT_EQ(c.bit, right ? connection->access_flags : connection->bypass);
    }
}

TEST_F(AccessTest, TheLabelNamesTheForwardedAddress) {
    rules(1, allow_rule({}));
    request("GET http://www.example.org/ HTTP/1.1\r\nHost: www.example.org\r\nX-Forwarded-For: 192.0.2.7\r\n\r\n");
    EXPECT_TRUE(access.check_and_setup(connection));
    EXPECT_EQ("anonymous@192.0.2.7", label());
    EXPECT_EQ(ACCESS_LABEL_MAX, access_user_label(connection, std::string(600, 'u').c_str()).size());
}

TEST_F(AccessTest, ARuleThatNeedsCredentialsAsksForThem) {
    rules(1, allow_rule({{"user", "bob"}, {"password", "secret"}}) );
    EXPECT_TRUE(access.check_and_setup(connection));
    EXPECT_TRUE(connection->auth_flags & AUTH_REQUIRED);
    EXPECT_EQ("", label());
}

TEST_F(AccessTest, ARefusalIsLoggedWithTheListeningPort) {
    rules(1, "");
    LogCapture log;
    EXPECT_FALSE(access.check_and_setup(connection));
    EXPECT_EQ(1, log.count("security: [IP:10.0.0.5] access policy has refused connection on port 8080")) << log.text();
    EXPECT_EQ(0u, connection->access_flags);
}

// Connections share their rule's statistics; a rebuild of the rules starts
// new ones, and a connection admitted earlier keeps the old object alive.
TEST_F(AccessTest, PerRuleStatisticsAreShared) {
    rules(1, allow_rule({}));
    ASSERT_TRUE(access.check_and_setup(connection));
    Stats* first = connection->userstats;
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(2, first->count);  // the rule and the connection
    ASSERT_TRUE(access.check_and_setup(connection));
    EXPECT_EQ(first, connection->userstats);
    EXPECT_EQ(2, first->count);

    rules(1, allow_rule({}));
    EXPECT_EQ(1, first->count);  // only the connection holds it now
    statincr_httprequests(connection->userstats);
    ASSERT_TRUE(access.check_and_setup(connection));
    EXPECT_NE(first, connection->userstats);  // the old object went with its last reference
}

TEST_F(AccessTest, TheHandlerIsRegisteredForTheAuthenticationStage) {
    rules(1, "");
    EXPECT_EQ(1, processors.Execute(PROCESS_AUTH, connection, nullptr));
    ASSERT_NE(nullptr, connection->response);
    EXPECT_EQ(0, processors.Add(access_auth, PROCESS_AUTH));  // registered once
}

// After a credentialed admission the profile rules run over the profiles
// the rule gave.
TEST_F(AccessTest, ProfilesArePassedAfterACredentialedAdmission) {
    ProfileSection profiles;
    auto doc = parse_xml(section_document(
        "profiles", xml_element("profile", {{"enabled", "true"}, {"verbose", "false"}, {"profiles", "staff"}, {"add", "checked"}})));
    ASSERT_EQ(0, profiles.load(doc.get(), LOAD_REPLACE));
    profile_section = &profiles;
    rules(1, allow_rule({{"user", "bob"}, {"password", "secret"}, {"add_profiles", "staff"}}));
    EXPECT_TRUE(access.check_and_setup(connection, "bob", "secret"));
    profile_section = NULL;
    EXPECT_EQ(StringList("staff,checked", ','), connection->profiles);
    EXPECT_EQ("bob@10.0.0.5", label());
}

// The shipped sample admits this machine only, with a proxy's rights.
TEST(AccessShipped, TheSampleAdmitsThisMachineOnly) {
    ShippedSchema schema;
    AccessSection access;
    LogCapture log;
    ASSERT_EQ(1, config_load(LOAD_STARTUP, CORVADINE_SOURCE_DIR "conf/corvadine.xml")) << log.text();
    EXPECT_EQ(0, log.count("flawed")) << log.text();
    CONNECTION_T* connection = connection_new();
    connection->interface_port = 8080;
    for (const char* ip : {"127.0.0.1", "127.0.0.2", "10.0.0.5"}) {
        SCOPED_TRACE(ip);
        free(connection->client_ip);
        connection->client_ip = xstrdup(ip);
        connection->access_flags = 0;
        bool local = std::string(ip) == "127.0.0.1";
        EXPECT_EQ(local, access.check_and_setup(connection));
        EXPECT_EQ(local ? ACCESS_INTERFACE | ACCESS_PROXY_REQUEST | ACCESS_CONNECT | ACCESS_URL_COMMANDS : 0u,
                  connection->access_flags);
        EXPECT_FALSE(connection->auth_flags & AUTH_REQUIRED);
    }
    connection_free(connection);
    pthread_mutex_lock(&documentlock);
    delete document;
    document = NULL;
    pthread_mutex_unlock(&documentlock);
}

}  // namespace
