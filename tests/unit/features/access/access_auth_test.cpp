// The authentication stage: challenges, the "noaccess" answer, Basic
// credentials compared with the rule or verified by PAM (a counting
// stand-in here; the real PAM stack runs in pam_test.cpp), the credential
// cache in front of PAM, and what the log may show.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "access_test_support.h"
#include "core/global.h"
#include "core/options.h"
#include "features/access/pam.h"
#include "features/access/password_cache.h"

namespace {

const char BASIC_REALM[] = "Basic realm=\"proxy.example.org\"";
const char ORIGIN_REQUEST[] = "GET /index.html HTTP/1.1\r\nHost: www.example.org\r\n";

TEST_F(AccessTest, PolicyOneWithoutAMatchingRuleAnswersAccessDenied) {
    rules(1, allow_rule({{"clients", "192.0.2.0-192.0.2.255"}}));
    connection->keepalive_client = 1;
    LogCapture log;
    EXPECT_EQ(1, access_auth(connection, nullptr));
    ASSERT_NE(nullptr, connection->response);
    EXPECT_EQ(200, connection->response->code);  // the page carries no status of its own
    std::string page = content(*connection->body);
    EXPECT_NE(std::string::npos, page.find("Access denied")) << page;
    EXPECT_EQ(static_cast<uint64_t>(page.size()), connection->response->content_length);
    EXPECT_STREQ("text/html", connection->response->content_type);
    EXPECT_EQ(0, connection->keepalive_client);
    EXPECT_EQ(1, log.count("security: [IP:10.0.0.5] Access Denied by Access Restrictions")) << log.text();
}

// A "noaccess" template of the administrator's carries its own status; when
// its file cannot be read a plain page of that status goes out instead.
TEST_F(AccessTest, TheNoaccessTemplateMayCarryItsOwnStatus) {
    auto doc = parse_xml(section_document(
        "templates", xml_element("template", {{"enabled", "true"}, {"name", "noaccess"}, {"file", "/nonexistent/page"},
                                              {"code", "403"}, {"type", "file"}, {"parse", "false"}})));
    ASSERT_EQ(0, templates.load(doc.get(), LOAD_REPLACE));
    rules(1, "");
    EXPECT_EQ(1, access_auth(connection, nullptr));
    EXPECT_EQ(403, connection->response->code);
    std::string page = content(*connection->body);
    EXPECT_NE(std::string::npos, page.find("403")) << page;
    EXPECT_EQ(static_cast<uint64_t>(page.size()), connection->response->content_length);
}

TEST_F(AccessTest, TheFirstChallengeOffersNtlmThenBasic) {
    rules(1, allow_rule({{"user", "bob"}, {"password", "secret"}}));
    fill(*connection->body, "a request body that must not come back");
    EXPECT_EQ(1, access_auth(connection, nullptr));
    EXPECT_EQ(std::string("HTTP/1.1 407 Authentication required\r\n"
                          "Proxy-Authenticate: NTLM\r\n"
                          "Proxy-Authenticate: ") +
                  BASIC_REALM +
                  "\r\n"
                  "Content-Length: 0\r\n"
                  "Connection: keep-alive\r\n"
                  "Proxy-Connection: keep-alive\r\n\r\n",
              response_text());
    EXPECT_EQ(0, connection->body->size);
    EXPECT_EQ(1, connection->keepalive_client);
}

TEST_F(AccessTest, AnOriginFormRequestIsChallengedAsByAServer) {
    rules(1, allow_rule({{"user", "bob"}, {"password", "secret"}}));
    header_field_set(&connection->ntlm_challenge, "TlRMTVNTUAACAAAA");
    request(std::string(ORIGIN_REQUEST) + "\r\n");
    EXPECT_EQ(1, access_auth(connection, nullptr));
    std::string head = response_text();
    EXPECT_EQ(0u, head.find("HTTP/1.1 401 "));
    EXPECT_NE(std::string::npos, head.find(std::string("\r\nWWW-Authenticate: NTLM TlRMTVNTUAACAAAA\r\n"
                                                       "WWW-Authenticate: ") +
                                           BASIC_REALM + "\r\n"))
        << head;
    EXPECT_EQ(std::string::npos, head.find("Proxy-Authenticate"));
}

TEST_F(AccessTest, BasicCredentialsOfTheRuleAdmit) {
    rules(1, allow_rule({{"user", "bob"}, {"password", "secret"}, {"rights", "proxy_request"}}));
    ASSERT_EQ(1, access_auth(connection, nullptr));  // challenged first
    EXPECT_EQ(0, attempt("bob:secret"));
    EXPECT_EQ(nullptr, connection->response);
    EXPECT_FALSE(connection->auth_flags & AUTH_REQUIRED);
    EXPECT_EQ(ACCESS_PROXY_REQUEST, connection->access_flags);
    EXPECT_EQ("bob@10.0.0.5", label());
    // The credentials were this proxy's: they are not passed on.
    EXPECT_TRUE(connection->request->flags & HEADER_PROXY_CREDENTIALS_USED);
}

// Wrong credentials are challenged again; the daemon that would make the
// NTLM offer cannot be reached, so Basic alone is offered.
TEST_F(AccessTest, WrongCredentialsAreChallengedAgainWithBasicOnly) {
    rules(1, allow_rule({{"user", "bob"}, {"password", "secret"}}));
    LogCapture log;
    EXPECT_EQ(1, attempt("bob:guess"));
    std::string head = response_text();
    EXPECT_EQ(0u, head.find("HTTP/1.1 407 "));
    EXPECT_NE(std::string::npos, head.find(std::string("\r\nProxy-Authenticate: ") + BASIC_REALM + "\r\n")) << head;
    EXPECT_EQ(std::string::npos, head.find("NTLM"));
    EXPECT_EQ("", label());
    EXPECT_EQ(std::string::npos, log.text().find("guess")) << log.text();
}

// Proxy credentials no rule knows may be meant for a proxy further on: the
// request is judged as anonymous, keeps its header, and is never labelled
// with the name it claimed.
TEST_F(AccessTest, UnknownProxyCredentialsAreJudgedAsAnonymous) {
    rules(1, allow_rule({{"clients", "10.0.0.5"}}));
    EXPECT_EQ(0, attempt("root:x"));
    EXPECT_EQ("anonymous@10.0.0.5", label());
    EXPECT_FALSE(connection->request->flags & HEADER_PROXY_CREDENTIALS_USED);
}

// The default rule admits credentials it never looked at: the name they
// claim is not the label, and they stay in the request.
TEST_F(AccessTest, TheDefaultRuleVerifiesNobody) {
    rules(0, "");
    EXPECT_EQ(0, attempt("root:x"));
    EXPECT_EQ(0xffffffffu, connection->access_flags);
    EXPECT_EQ("anonymous@10.0.0.5", label());
    EXPECT_FALSE(connection->request->flags & HEADER_PROXY_CREDENTIALS_USED);
}

TEST_F(AccessTest, UnknownServerCredentialsAreChallengedAgain) {
    rules(1, allow_rule({}));
    request(std::string(ORIGIN_REQUEST) + "Authorization: " + basic_credentials("alice:pw") + "\r\n\r\n");
    LogCapture log;
    EXPECT_EQ(1, access_auth(connection, nullptr));
    std::string head = response_text();
    EXPECT_EQ(0u, head.find("HTTP/1.1 401 "));
    EXPECT_NE(std::string::npos, head.find(std::string("\r\nWWW-Authenticate: ") + BASIC_REALM + "\r\n")) << head;
    EXPECT_EQ(1, log.count("warning: security: [IP:10.0.0.5] authentication failed for alice@10.0.0.5"))
        << log.text();
}

// A header the handler cannot read leaves the decision to the state the
// connection has: a fresh one goes on without rights, and the road refuses it.
TEST_F(AccessTest, UnreadableCredentialsDecideNothing) {
    rules(1, allow_rule({{"user", "bob"}, {"password", "secret"}}));
    const std::string values[] = {"Basic", "Basic !!!!", basic_credentials("no colon"),
                                  "Extraordinary " + basic_credentials("bob:secret").substr(6),
                                  "Basic " + std::string(12000, 'A')};
    for (const std::string& value : values) {
        SCOPED_TRACE(value.substr(0, 40));
        connection->auth_flags = 0;
        request_with_credentials(value);
        EXPECT_EQ(0, access_auth(connection, nullptr));
        EXPECT_EQ(0u, connection->access_flags);
        EXPECT_EQ(nullptr, connection->username);
    }
    connection->auth_flags = AUTH_REQUIRED;
    request_with_credentials("Basic !!!!");
    EXPECT_EQ(1, access_auth(connection, nullptr));
}

TEST_F(AccessTest, NtlmWithoutItsDaemonFallsBackToBasic) {
    rules(1, allow_rule({{"user", "bob"}, {"password", "secret"}}));
    // A type-1 message: "NTLMSSP\0" then the type 1.
    request_with_credentials("NTLM TlRMTVNTUAABAAAAB4IIAAAAAAAAAAAAAAAAAAAAAAA=");
    LogCapture log;
    EXPECT_EQ(1, access_auth(connection, nullptr));
    EXPECT_EQ(1, log.count("security: error: httpauthd:-1 [IP:10.0.0.5] failed to initialize authentication "))
        << log.text();
    std::string head = response_text();
    EXPECT_NE(std::string::npos, head.find(std::string("\r\nProxy-Authenticate: ") + BASIC_REALM + "\r\n")) << head;
    EXPECT_EQ(std::string::npos, head.find("NTLM"));
    EXPECT_EQ(1, connection->keepalive_client);
}

// PAM rules, with a stand-in for PAM that counts its calls.
class PamAccessTest : public AccessTest {
protected:
    PamAccessTest() : cache(17) {
        calls = 0;
        outcomes.clear();
        pam_verifier = verify;
        rules(1, allow_rule({{"auth_type", "1"}, {"user", "^(bob|carol)$"}, {"rights", "proxy_request"}}));
    }
    ~PamAccessTest() override { pam_verifier = auth_pam; }

    static int verify(const char* user, const char* password) {
        calls++;
        auto found = outcomes.find(std::string(user) + ":" + password);
        return found != outcomes.end() ? found->second : 7;  // PAM_AUTH_ERR
    }

    static int calls;
    static std::map<std::string, int> outcomes;  // "user:password" to the PAM result
    ScopedPasswordCache cache;
};
int PamAccessTest::calls = 0;
std::map<std::string, int> PamAccessTest::outcomes;

TEST_F(PamAccessTest, AcceptedCredentialsAreAnsweredByTheCacheNextTime) {
    outcomes["bob:right"] = 0;
    LogCapture log;
    EXPECT_EQ(0, attempt("bob:right"));
    EXPECT_EQ(1, calls);
    EXPECT_EQ("bob@10.0.0.5", label());
    EXPECT_EQ(ACCESS_PROXY_REQUEST, connection->access_flags);
    EXPECT_EQ(1, log.count("security: PAM authentication succeeded for bob")) << log.text();
    EXPECT_EQ(PASSWORD_ACCEPTED, check_password_cache("bob:right"));

    EXPECT_EQ(0, attempt("bob:right"));
    EXPECT_EQ(1, calls);
    EXPECT_EQ(ACCESS_PROXY_REQUEST, connection->access_flags);
}

TEST_F(PamAccessTest, ARejectionIsChallengedThenAnsweredByTheCache) {
    LogCapture log;
    EXPECT_EQ(1, attempt("bob:wrong-secret"));
    EXPECT_EQ(1, calls);
    EXPECT_EQ(407, connection->response->code);
    EXPECT_EQ(1, log.count("error: security: system: [pam: 7: PAM_AUTH_ERR] Authentication failure")) << log.text();
    EXPECT_EQ(1, log.count("security: [IP:10.0.0.5] PAM authentication failed for bob@10.0.0.5"));
    EXPECT_EQ(std::string::npos, log.text().find("wrong-secret"));

    // The second try never reaches PAM, and goes on without rights.
    EXPECT_EQ(0, attempt("bob:wrong-secret"));
    EXPECT_EQ(1, calls);
    EXPECT_EQ(0u, connection->access_flags);
    EXPECT_EQ(1, log.count("warning: security: [IP:10.0.0.5] authentication failed for bob@10.0.0.5 by cache"));
    EXPECT_EQ("", label());
    EXPECT_EQ(std::string::npos, log.text().find("wrong-secret"));
}

TEST_F(PamAccessTest, OnlyFailuresOfTheCredentialsAreRemembered) {
    const struct {
        int code;
        bool remembered;
    } cases[] = {{6, true}, {7, true}, {9, false}, {10, true}, {11, true}, {12, true}, {4, false}, {13, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        std::string key = "carol:try" + std::to_string(c.code);
        outcomes[key] = c.code;
        calls = 0;
        attempt(key);
        attempt(key);
        EXPECT_EQ(c.remembered ? 1 : 2, calls);
    }
}

TEST_F(PamAccessTest, WithTheCacheBypassedEveryCheckAsksPam) {
    outcomes["bob:right"] = 0;
    authflag = 1;
    attempt("bob:right");
    attempt("bob:right");
    EXPECT_EQ(2, calls);
    EXPECT_EQ(PASSWORD_ACCEPTED, check_password_cache("bob:right"));  // still stored
}

TEST_F(PamAccessTest, WithTheCacheOffEveryCheckAsksPam) {
    outcomes["bob:right"] = 0;
    ScopedPasswordCache off(0);  // -P 0:600
    EXPECT_EQ(nullptr, global->password_cache);
    EXPECT_EQ(0, attempt("bob:right"));
    EXPECT_EQ(0, attempt("bob:right"));
    EXPECT_EQ(2, calls);
}

TEST_F(PamAccessTest, AUserThePatternRefusesNeverReachesPam) {
    EXPECT_EQ(1, attempt("mallory:x"));
    EXPECT_EQ(0, calls);
}

TEST_F(PamAccessTest, OnlyTheUserNtlmAuthenticatedSkipsPam) {
    connection->ntlm_state = NTLM_AUTHENTICATED;
    header_field_set(&connection->ntlm_user, "bob");
    EXPECT_EQ(0, attempt("bob:anything"));
    EXPECT_EQ(0, calls);
    EXPECT_EQ("bob@10.0.0.5", label());
    EXPECT_EQ(1, attempt("carol:anything"));
    EXPECT_EQ(1, calls);
}

}  // namespace
