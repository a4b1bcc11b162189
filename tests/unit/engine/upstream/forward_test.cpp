// The forwarding decision: which entries a request fits, the route and the
// credentials the winner gives the connection, the peer code, ties, and
// the CARP hash against a reference computation of its own.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "engine/http/urlcommand.h"
#include "forward_test_support.h"

namespace {

const char* const HTTP_GET = "GET http://origin.test/page HTTP/1.1";
const char* const CONNECT = "CONNECT origin.test:443 HTTP/1.1";

struct SelectionRow {
    const char* name;
    std::string entries;
    const char* request;
    const char* profiles;
    unsigned flags;
    unsigned bypass;
    const char* chosen;  // the upstream's host, or "direct"
};

TEST_F(ForwardTest, EntrySelection) {
    const std::string a = upstream({{"host", "a.test"}});
    const SelectionRow rows[] = {
        {"one fitting entry", a, HTTP_GET, "", 0, 0, "a.test"},
        {"a disabled entry", upstream({{"host", "a.test"}, {"enabled", "false"}}), HTTP_GET, "", 0, 0, "direct"},
        {"http needs its bit", upstream({{"host", "a.test"}, {"protocols", "ftp"}}) + upstream({{"host", "b.test"}, {"protocols", "http"}}),
         HTTP_GET, "", 0, 0, "b.test"},
        {"ftp needs its bit", upstream({{"host", "a.test"}, {"protocols", "http"}}) + upstream({{"host", "b.test"}, {"protocols", "ftp"}}),
         "GET ftp://origin.test/file HTTP/1.1", "", 0, 0, "b.test"},
        {"the scheme compares without case", upstream({{"host", "a.test"}, {"protocols", "http"}}),
         "GET HTTP://origin.test/page HTTP/1.1", "", 0, 0, "a.test"},
        {"another scheme passes any mask", upstream({{"host", "a.test"}, {"protocols", ""}}),
         "GET gopher://origin.test/menu HTTP/1.1", "", 0, 0, "a.test"},
        {"an empty mask serves no http", upstream({{"host", "a.test"}, {"protocols", ""}}), HTTP_GET, "", 0, 0, "direct"},
        {"CONNECT needs its bit", upstream({{"host", "a.test"}, {"protocols", "http,ftp"}}) + upstream({{"host", "b.test"}, {"protocols", "connect"}}),
         CONNECT, "", 0, 0, "b.test"},
        {"CONNECT never goes to an ICP peer", upstream({{"host", "10.0.0.1"}, {"icp", "parent"}, {"icpport", "3130"}}),
         CONNECT, "", 0, 0, "direct"},
        {"profiles that match", upstream({{"host", "a.test"}, {"profiles", "staff"}}), HTTP_GET, "guest,staff", 0, 0, "a.test"},
        {"profiles that do not", upstream({{"host", "a.test"}, {"profiles", "staff"}}), HTTP_GET, "guest", 0, 0, "direct"},
        {"an empty host ends the walk", upstream({}) + a, HTTP_GET, "", 0, 0, "direct"},
        {"an empty host that does not fit is passed", upstream({{"profiles", "stop"}}) + a, HTTP_GET, "", 0, 0, "a.test"},
        {"an empty host after the winner's place changes nothing", a + upstream({}), HTTP_GET, "", 0, 0, "a.test"},
        {"the proxy's own name", upstream({{"host", "proxy.test"}}), HTTP_GET, "", 0, 0, "direct"},
        {"the proxy's own name in capitals", upstream({{"host", "PROXY.Test"}}), HTTP_GET, "", 0, 0, "direct"},
        {"https never through an HTTP upstream", a, HTTP_GET, "", CONN_HTTPS, 0, "direct"},
        {"https through a CONNECT upstream", upstream({{"host", "a.test"}, {"type", "connect"}}), HTTP_GET, "",
         CONN_HTTPS, 0, "a.test"},
        {"a revalidation through a plain upstream", a, HTTP_GET, "", CONN_VALIDATING, 0, "a.test"},
        {"the bypass letter p", a, HTTP_GET, "", 0, BYPASS_FORWARDING, "direct"},
        {"another bypass letter", a, HTTP_GET, "", 0, BYPASS_ALL & ~BYPASS_FORWARDING, "a.test"},
    };
    for (const SelectionRow& row : rows) {
        SCOPED_TRACE(row.name);
        load(forward_document(row.entries));
        RequestConnection connection(row.request, row.profiles);
        connection->flags = row.flags;
        connection->bypass = row.bypass;
        EXPECT_EQ(row.chosen, decide(connection));
    }
}

TEST_F(ForwardTest, TheDisabledSectionGoesDirect) {
    RequestConnection connection(HTTP_GET);
    load(forward_document(upstream({{"host", "a.test"}})));
    EXPECT_EQ("a.test", decide(connection));
    load(section_document("forward", "<enabled>false</enabled><carp>false</carp><carp_modulus>0</carp_modulus>" +
                                         upstream({{"host", "a.test"}})));
    EXPECT_EQ("direct", decide(connection));
}

TEST_F(ForwardTest, TheOptionNameStandsForTheProxy) {
    load(forward_document(upstream({{"host", "proxy.test"}}) + upstream({{"host", "cache.test"}, {"profiles", "x"}})));
    snprintf(proxyhost, sizeof(proxyhost), "%s", "cache.test");
    RequestConnection connection(HTTP_GET, "x");
    std::string chosen = decide(connection);
    options_reset();
    EXPECT_EQ("proxy.test", chosen);
}

struct RouteRow {
    const char* type;
    const char* port;
    int route;
    int effective_port;
};

TEST_F(ForwardTest, TheRouteOfTheWinner) {
    const RouteRow rows[] = {
        {"http", "-1", FORWARD_HTTP, 3128},      {"socks4", "-1", FORWARD_SOCKS4, 3128},
        {"socks5", "-1", FORWARD_SOCKS5, 3128},  {"connect", "-1", FORWARD_CONNECT, 443},
        {"http", "8080", FORWARD_HTTP, 8080},    {"connect", "8443", FORWARD_CONNECT, 8443},
    };
    for (const RouteRow& row : rows) {
        SCOPED_TRACE(std::string(row.type) + " on " + row.port);
        load(forward_document(upstream({{"host", "a.test"}, {"type", row.type}, {"port", row.port}})));
        RequestConnection connection(HTTP_GET);
        LogCapture log;
        EXPECT_EQ("a.test", decide(connection));
        EXPECT_EQ(row.route, connection->forward_type);
        EXPECT_EQ(row.effective_port, connection->proxy_port);
        EXPECT_EQ(DEFAULT_PARENT, connection->logentry.peer_code);
        EXPECT_EQ(1, log.count("forwarding to a.test:" + std::to_string(row.effective_port))) << log.text();
    }
}

TEST_F(ForwardTest, AnEntryWithAPortNoConnectionCouldUseIsLeftOut) {
    LogCapture log;
    load(forward_document(upstream({{"host", "a.test"}, {"port", "70000"}}) +
                          upstream({{"host", "b.test"}, {"port", "0"}})));
    EXPECT_EQ(1, log.count("upstream a.test has the port 70000")) << log.text();
    EXPECT_EQ(1, log.count("upstream b.test has the port 0")) << log.text();
    RequestConnection connection(HTTP_GET);
    EXPECT_EQ("direct", decide(connection));
}

TEST_F(ForwardTest, OnlyTheChosenEntrysCredentialsReachTheConnection) {
    load(forward_document(upstream({{"host", "a.test"}, {"profiles", "a"}, {"username", "alice"}, {"password", "s3cret"},
                                    {"domain", "CORP"}}) +
                          upstream({{"host", "b.test"}, {"profiles", "b"}})));
    RequestConnection connection(HTTP_GET, "a");
    EXPECT_EQ("a.test", decide(connection));
    EXPECT_STREQ("alice", connection->proxy_user);
    EXPECT_STREQ("s3cret", connection->proxy_password);
    EXPECT_STREQ("CORP", connection->proxy_domain);

    // The next request on the same connection goes to an entry without
    // credentials: it must not carry the first one's.
    connection->profiles = StringList("b", ',');
    EXPECT_EQ("b.test", decide(connection));
    EXPECT_EQ(nullptr, connection->proxy_user);
    EXPECT_EQ(nullptr, connection->proxy_password);
    EXPECT_EQ(nullptr, connection->proxy_domain);

    // Nor does forward_do alone leave any behind.
    connection->proxy_user = xstrdup("mallory");
    connection->forward_type = FORWARD_DIRECT;
    forward.forward_do(connection.get());
    EXPECT_STREQ("b.test", connection->proxy_host);
    EXPECT_EQ(nullptr, connection->proxy_user);
}

TEST_F(ForwardTest, EqualScoresAreEachChosenAboutHalfOfTheTime) {
    load(forward_document(upstream({{"host", "a.test"}}) + upstream({{"host", "b.test"}})));
    std::map<std::string, int> chosen;
    const int rounds = 400;
    for (int i = 0; i < rounds; i++) {
        RequestConnection connection(HTTP_GET);
        chosen[decide(connection)]++;
    }
    EXPECT_EQ(2u, chosen.size());
    // Far outside these bounds only with a chance below one in ten million.
    EXPECT_GT(chosen["a.test"], rounds * 3 / 10);
    EXPECT_GT(chosen["b.test"], rounds * 3 / 10);
}

TEST_F(ForwardTest, TheHighestPriorityIsLogged) {
    load(forward_document(upstream({{"host", "a.test"}})));
    RequestConnection connection(HTTP_GET);
    DebugLog debug;
    decide(connection);
    EXPECT_NE(std::string::npos, debug.text().find("forwarding: highest peer priority: 1"));
}

// ---- CARP ----

// The CARP hash written out from its definition, in 64-bit arithmetic cut
// to 32 bits, each byte read as a value from -128 to 127.
uint64_t reference_rotate(uint64_t value, int bits) {
    value &= 0xffffffffu;
    return ((value << bits) | (value >> (32 - bits))) & 0xffffffffu;
}

uint64_t reference_text_hash(const std::string& text) {
    uint64_t hash = 0;
    for (unsigned char byte : text) {
        int64_t value = byte < 0x80 ? byte : static_cast<int64_t>(byte) - 256;
        hash = (hash + reference_rotate(hash, 19) + static_cast<uint64_t>(value)) & 0xffffffffu;
    }
    return hash;
}

unsigned reference_carp(const std::string& url, const std::string& member, unsigned modulus = 0) {
    uint64_t member_hash = reference_rotate((reference_text_hash(member) * 0x62531966u) & 0xffffffffu, 21);
    uint64_t combined = (reference_text_hash(url) ^ member_hash) & 0xffffffffu;
    uint64_t score = reference_rotate((combined * 0x62531966u) & 0xffffffffu, 21);
    return static_cast<unsigned>(modulus != 0 ? score % modulus : score);
}

TEST(CarpHash, MatchesTheReference) {
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"http://www.example.org:80/", "10.0.0.1"},
        {"http://www.example.org:80/", "10.0.0.2"},
        {"http://origin.test:8080/index.html?q=1", "cache-a.test"},
        {"", "cache-a.test"},
        {"http://origin.test:80/", ""},
        {"", ""},
        // Bytes from 0x80 count as negative values.
        {"http://b\xc3\xbc" "cher.test:80/", "cache-a.test"},
        {"http://\x80\xff\x7f.test:80/", "m\xe9mber"},
        {std::string(300, '\xff'), "cache-b.test"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.first + " for " + row.second);
        EXPECT_EQ(reference_carp(row.first, row.second), carp_score(row.first.c_str(), row.second.c_str(), 0));
        EXPECT_EQ(reference_carp(row.first, row.second, 100), carp_score(row.first.c_str(), row.second.c_str(), 100));
    }
}

TEST(CarpHash, AByteFrom0x80IsNotTakenAsItsUnsignedValue) {
    // The hash of the same text with its bytes read from 0 to 255 differs:
    // a plain char on a platform where it is unsigned would give it.
    std::string url = "http://b\xc3\xbc" "cher.test:80/";
    uint64_t unsigned_hash = 0;
    for (unsigned char byte : url) unsigned_hash = (unsigned_hash + reference_rotate(unsigned_hash, 19) + byte) & 0xffffffffu;
    EXPECT_NE(unsigned_hash, reference_text_hash(url));
    EXPECT_EQ(reference_carp(url, "m"), carp_score(url.c_str(), "m", 0));
}

class CarpTest : public ForwardTest {
protected:
    void SetUp() override {
        std::string entries;
        for (const char* member : MEMBERS) entries += upstream({{"host", member}});
        load(forward_document(entries, true));
    }
    // What the reference picks: the best member, or "direct" when the
    // proxy's own score is at least as high.
    std::string reference_pick(const std::string& url, unsigned modulus = 0) {
        unsigned best = 0;
        std::string pick;
        for (const char* member : MEMBERS) {
            unsigned score = reference_carp(url, member, modulus);
            if (pick.empty() || score > best) {
                best = score;
                pick = member;
            }
        }
        return reference_carp(url, "proxy.test", modulus) >= best ? "direct" : pick;
    }

    static constexpr const char* MEMBERS[] = {"10.0.0.2", "10.0.0.3", "10.0.0.4"};
};

TEST_F(CarpTest, EachUrlGoesWhereTheReferenceSendsIt) {
    std::map<std::string, int> seen;
    for (int i = 0; i < 60; i++) {
        std::string line = "GET http://origin.test/object-" + std::to_string(i) + " HTTP/1.1";
        RequestConnection connection(line);
        std::string url = connection->request->url;
        std::string expected = reference_pick(url);
        SCOPED_TRACE(url);
        EXPECT_EQ(expected, decide(connection));
        bool through_peer = expected != "direct";
        EXPECT_EQ(through_peer, (connection->flags & CONN_CARP_PEER) != 0);
        EXPECT_EQ(through_peer ? FORWARD_CARP_PEERCODE : PEER_NONE, connection->logentry.peer_code);
        // The same URL, again and again, to the same place.
        for (int again = 0; again < 3; again++) EXPECT_EQ(expected, decide(connection));
        seen[expected]++;
    }
    // Sixty URLs spread over all four places.
    EXPECT_EQ(4u, seen.size());
}

TEST_F(CarpTest, TheModulusKeepsEveryScoreBelowIt) {
    load(forward_document(upstream({{"host", "10.0.0.2"}}) + upstream({{"host", "10.0.0.3"}}), true, 100));
    for (int i = 0; i < 200; i++) {
        std::string url = "http://origin.test:80/object-" + std::to_string(i);
        for (const char* member : {"10.0.0.2", "10.0.0.3", "proxy.test"}) {
            unsigned score = forward.carp_hash(url.c_str(), member);
            EXPECT_LT(score, 100u);
            EXPECT_EQ(reference_carp(url, member) % 100, score);
        }
    }
}

TEST_F(CarpTest, ACarpConnectGoesDirect) {
    RequestConnection connection(CONNECT);
    EXPECT_EQ("direct", decide(connection));
    EXPECT_FALSE(connection->flags & CONN_CARP_PEER);
}

TEST_F(CarpTest, ADirectDecisionLeavesNoCarpMarkBehind) {
    // Find one URL for a peer and one for the proxy itself.
    std::string peer_line, own_line;
    for (int i = 0; peer_line.empty() || own_line.empty(); i++) {
        std::string line = "GET http://origin.test/o" + std::to_string(i) + " HTTP/1.1";
        RequestConnection probe(line);
        (reference_pick(probe->request->url) == "direct" ? own_line : peer_line) = line;
    }
    RequestConnection connection(peer_line);
    decide(connection);
    ASSERT_TRUE(connection->flags & CONN_CARP_PEER);
    http_header_free(connection->request);
    connection->request = http_header_parse_request((own_line + "\r\n\r\n").c_str());
    EXPECT_EQ("direct", decide(connection));
    EXPECT_FALSE(connection->flags & CONN_CARP_PEER);
}

}  // namespace
