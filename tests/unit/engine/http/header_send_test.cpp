// The serialiser in its three modes and for ICAP heads, the cookie filter's
// seam, and the routines that stamp heads on their way through.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/filebuf.h"
#include "core/mem.h"
#include "engine/http/header.h"
#include "engine/net/connection.h"
#include "test_support.h"

namespace {

using HeaderPtr = std::unique_ptr<HEADER, decltype(&http_header_free)>;

HeaderPtr parsed_request(const std::string& text) {
    HeaderPtr header(http_header_parse_request(text.c_str()), http_header_free);
    EXPECT_NE(nullptr, header) << text;
    return header;
}

HeaderPtr parsed_response(const std::string& text) {
    HeaderPtr header(http_header_parse_response(text.c_str()), http_header_free);
    EXPECT_NE(nullptr, header) << text;
    return header;
}

std::string lines(const std::vector<std::string>& all) {
    std::string text;
    for (const std::string& line : all) text += line + "\r\n";
    return text + "\r\n";
}

class HeaderSend : public ::testing::Test {
protected:
    HeaderSend() : connection(connection_new()) {}
    ~HeaderSend() override {
        header_cookie_filter_register(nullptr);
        connection_free(connection);
    }

    std::string serialised(const HEADER* header, int mode) {
        Filebuf buf;
        header_send_filebuf(&buf, header, connection, mode);
        return content(buf);
    }

    CONNECTION_T* connection;
};

const std::string BROWSER_REQUEST = lines({
    "POST http://WWW.Example.com/a?b=1 HTTP/1.1",
    "Host: www.example.com",
    "User-Agent: UA/1",
    "Accept: */*",
    "Cookie: session=1",
    "Proxy-Connection: keep-alive",
    "Connection: keep-alive",
    "Keep-Alive: 300",
    "Proxy-Authorization: Basic Y2xpZW50OnB3",
    "Accept-Encoding: gzip",
    "Referer: http://r.example/",
    "Content-Type: application/x-www-form-urlencoded",
    "Content-Length: 3000000000",
    "Cache-Control: no-cache",
    "X-Forwarded-For: 10.1.2.3",
});

// The client's Cache-Control reaches the origin: a reload goes through
// every cache on the way.
TEST_F(HeaderSend, OriginMode) {
    HeaderPtr request = parsed_request(BROWSER_REQUEST);
    EXPECT_EQ(lines({
                  "POST /a?b=1 HTTP/1.1",
                  "Accept: */*",
                  "Cookie: session=1",
                  "Content-Type: application/x-www-form-urlencoded",
                  "Content-Length: 3000000000",
                  "Cache-Control: no-cache",
                  "Referer: http://r.example/",
                  "User-Agent: UA/1",
                  "Accept-Encoding: gzip",
                  "Host: www.example.com",
                  "Connection: keep-alive",
                  "X-Forwarded-For: 10.1.2.3",
              }),
              serialised(request.get(), HEADER_SEND_ORIGIN));
}

TEST_F(HeaderSend, ProxyModePassesTheClientsCredentialsOn) {
    HeaderPtr request = parsed_request(BROWSER_REQUEST);
    EXPECT_EQ(lines({
                  "POST http://www.example.com:80/a?b=1 HTTP/1.1",
                  "Accept: */*",
                  "Cookie: session=1",
                  "Content-Type: application/x-www-form-urlencoded",
                  "Content-Length: 3000000000",
                  "Proxy-Connection: keep-alive",
                  "Proxy-Authorization: Basic Y2xpZW50OnB3",
                  "Cache-Control: no-cache",
                  "Referer: http://r.example/",
                  "User-Agent: UA/1",
                  "Accept-Encoding: gzip",
                  "Host: www.example.com",
                  "Connection: keep-alive",
                  "X-Forwarded-For: 10.1.2.3",
              }),
              serialised(request.get(), HEADER_SEND_PROXY));
}

// The upstream credentials of the connection replace the client's; the
// client's are never passed on when this proxy used them itself, and no
// line is written without credentials.
TEST_F(HeaderSend, ProxyModeCredentials) {
    HeaderPtr request = parsed_request(lines({"GET http://a.example/ HTTP/1.1", "Proxy-Authorization: Basic Y2xp"}));
    connection->proxy_authorization = xstrdup("NTLM dXBzdHJlYW0=");
    std::string text = serialised(request.get(), HEADER_SEND_PROXY);
    EXPECT_NE(std::string::npos, text.find("\r\nProxy-Authorization: NTLM dXBzdHJlYW0=\r\n")) << text;
    EXPECT_EQ(std::string::npos, text.find("Y2xp")) << text;

    free(connection->proxy_authorization);
    connection->proxy_authorization = NULL;
    request->flags |= HEADER_PROXY_CREDENTIALS_USED;
    text = serialised(request.get(), HEADER_SEND_PROXY);
    EXPECT_EQ(std::string::npos, text.find("Proxy-Authorization")) << text;

    HeaderPtr anonymous = parsed_request(lines({"GET http://a.example/ HTTP/1.1"}));
    text = serialised(anonymous.get(), HEADER_SEND_PROXY);
    EXPECT_EQ(std::string::npos, text.find("Proxy-Authorization")) << text;
    EXPECT_EQ(std::string::npos, text.find("(null)")) << text;
}

TEST_F(HeaderSend, ProxyModeStartLines) {
    struct Case {
        const char* request_line;
        const char* start_line;
        const char* host_line;
    };
    const Case cases[] = {
        {"GET http://jo%20e:s%40cret@a.example:8080/x HTTP/1.0", "GET http://jo+e:s%40cret@a.example:8080/x HTTP/1.1",
         "Host: a.example:8080"},
        {"GET https://secure.example/ HTTP/1.1", "GET https://secure.example:0/ HTTP/1.1", "Host: secure.example"},
        {"HEAD ftp://ftp.example/pub HTTP/1.1", "HEAD ftp://ftp.example:21/pub HTTP/1.1", "Host: ftp.example"},
        {"CONNECT mail.example HTTP/1.1", "CONNECT mail.example:443 HTTP/1.1", "Host: mail.example:443"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request_line);
        HeaderPtr request = parsed_request(lines({c.request_line}));
        std::string text = serialised(request.get(), HEADER_SEND_PROXY);
        EXPECT_EQ(std::string(c.start_line) + "\r\n", text.substr(0, text.find("\r\n") + 2));
        EXPECT_NE(std::string::npos, text.find(std::string("\r\n") + c.host_line + "\r\n")) << text;
    }
}

TEST_F(HeaderSend, ConnectThroughAnUpstreamProxy) {
    HeaderPtr request = parsed_request(lines({"CONNECT mail.example:993 HTTP/1.1", "Host: mail.example:993"}));
    connection->proxy_authorization = xstrdup("Basic dTpw");
    EXPECT_EQ(lines({
                  "CONNECT mail.example:993 HTTP/1.1",
                  "Proxy-Connection: keep-alive",
                  "Proxy-Authorization: Basic dTpw",
                  "Host: mail.example:993",
                  "Connection: keep-alive",
              }),
              serialised(request.get(), HEADER_SEND_PROXY));
}

const std::string SERVER_RESPONSE = lines({
    "HTTP/1.0 200 Fine",
    "Server: s/1",
    "Content-Type: text/html",
    "Content-Length: 10",
    "Transfer-Encoding: chunked",
    "Set-Cookie: id=7; path=/",
    "Cache-Control: private",
    "Expires: Thu, 01 Jan 2037 00:00:00 GMT",
    "Last-Modified: Mon, 01 Jan 2024 00:00:00 GMT",
    "Content-Encoding: gzip",
    "X-Cache: MISS from upstream",
    "Connection: close",
    "Keep-Alive: timeout=5",
    "Via: 1.1 upstream",
});

TEST_F(HeaderSend, ClientMode) {
    HeaderPtr response = parsed_response(SERVER_RESPONSE);
    header_field_set(&response->age, "30");
    header_field_set(&response->warning, "110 stale cache");
    connection->keepalive_client = 1;
    EXPECT_EQ(lines({
                  "HTTP/1.1 200 OK",
                  "Server: s/1",
                  "Set-Cookie: id=7; path=/",
                  "Content-Type: text/html",
                  "Transfer-Encoding: chunked",
                  "Cache-Control: private",
                  "Expires: Thu, 01 Jan 2037 00:00:00 GMT",
                  "Last-Modified: Mon, 01 Jan 2024 00:00:00 GMT",
                  "Content-Encoding: gzip",
                  "Connection: keep-alive",
                  "Proxy-Connection: keep-alive",
                  "X-Cache: MISS from upstream",
                  "Age: 30",
                  "Warning: 110 stale cache",
              }),
              serialised(response.get(), HEADER_SEND_CLIENT));
}

TEST_F(HeaderSend, ClientModeClosingWithALength) {
    HeaderPtr response = parsed_response(lines({"HTTP/1.1 404 Nope", "Location: /elsewhere", "Content-Length: 5"}));
    connection->keepalive_client = 0;
    EXPECT_EQ(lines({
                  "HTTP/1.1 404 Not Found",
                  "Content-Length: 5",
                  "Location: /elsewhere",
                  "Connection: close",
                  "Proxy-Connection: close",
              }),
              serialised(response.get(), HEADER_SEND_CLIENT));
}

// A length and chunking are never written side by side, whoever set them.
TEST_F(HeaderSend, ChunkingSuppressesTheLength) {
    HeaderPtr response = parsed_response(lines({"HTTP/1.1 200 OK"}));
    response->flags |= HEADER_HAS_LENGTH;
    response->content_length = 12;
    response->chunked = 1;
    std::string text = serialised(response.get(), 99);
    EXPECT_EQ(lines({"HTTP/1.1 200 OK", "Transfer-Encoding: chunked"}), text);
}

// An answer whose status has no body goes out without a length or
// chunking, whatever its server said.
TEST_F(HeaderSend, AnswersWithoutABodyCarryNoLength) {
    for (const char* line : {"HTTP/1.1 204 X", "HTTP/1.1 304 X", "HTTP/1.1 103 X"}) {
        SCOPED_TRACE(line);
        HeaderPtr response = parsed_response(lines({line, "Content-Type: text/plain", "Content-Length: 5"}));
        std::string text = serialised(response.get(), 99);
        EXPECT_EQ(std::string::npos, text.find("Content-Length")) << text;
        EXPECT_NE(std::string::npos, text.find("Content-Type: text/plain")) << text;
        response->chunked = 1;
        EXPECT_EQ(std::string::npos, serialised(response.get(), HEADER_SEND_CLIENT).find("Transfer-Encoding"));
    }
    HeaderPtr ok = parsed_response(lines({"HTTP/1.1 200 OK", "Content-Length: 5"}));
    EXPECT_NE(std::string::npos, serialised(ok.get(), HEADER_SEND_CLIENT).find("Content-Length: 5"));
}

TEST_F(HeaderSend, OtherModesWriteOnlyTheFraming) {
    HeaderPtr request = parsed_request(BROWSER_REQUEST);
    EXPECT_EQ(lines({
                  "POST http://www.example.com:80/a?b=1 HTTP/1.1",
                  "Accept: */*",
                  "Cookie: session=1",
                  "Content-Type: application/x-www-form-urlencoded",
                  "Content-Length: 3000000000",
              }),
              serialised(request.get(), 7));
}

TEST_F(HeaderSend, IcapHeads) {
    HeaderPtr icap(header_new(), http_header_free);
    icap->type = HEADER_ICAP_REQUEST;
    header_field_set(&icap->method, "RESPMOD");
    header_field_set(&icap->protocol, "icap");
    header_field_set(&icap->host, "scanner.example");
    header_field_set(&icap->file, "/respmod");
    icap->port = 1344;
    header_complete(icap.get());
    icap->headers.push_back({1, "X-Client-IP", "10.0.0.1"});
    icap->headers.push_back({1, "Cookie", "not=filtered"});
    header_field_set(&icap->encapsulated, "req-hdr=0, res-hdr=120, res-body=300");
    header_cookie_filter_register([](int, CONNECTION_T*, const char*, std::string*) { return 0; });
    EXPECT_EQ(lines({
                  "RESPMOD icap://scanner.example:1344/respmod ICAP/1.0",
                  "X-Client-IP: 10.0.0.1",
                  "Cookie: not=filtered",
                  "Host: scanner.example:1344",
                  "Connection: keep-alive",
                  "Encapsulated: req-hdr=0, res-hdr=120, res-body=300",
              }),
              serialised(icap.get(), HEADER_SEND_ORIGIN));

    HeaderPtr answer(header_new(), http_header_free);
    answer->type = HEADER_ICAP_RESPONSE;
    answer->code = 204;
    EXPECT_EQ(lines({"ICAP/1.0 204 No Content"}), serialised(answer.get(), 99));
}

TEST_F(HeaderSend, FilteredLinesReplaceTheReceivedOnes) {
    HeaderPtr request = parsed_request(lines({"GET /x HTTP/1.1", "Accept: */*", "X-Secret: 1", "User-Agent: UA"}));
    request->filtered.push_back({1, "Accept", "*/*"});
    request->filtered.push_back({0, "User-Agent", "UA"});
    request->filtered.push_back({1, "X-Added", "yes"});
    request->flags |= HEADER_FILTERED;
    header_field_set(&request->host, "a.example");
    EXPECT_EQ(lines({
                  "GET /x HTTP/1.1",
                  "Accept: */*",
                  "X-Added: yes",
                  "User-Agent: UA",
                  "Host: a.example",
                  "Connection: keep-alive",
              }),
              serialised(request.get(), HEADER_SEND_ORIGIN));
}

// Text the proxy was given from elsewhere ends at its first line break.
TEST_F(HeaderSend, ValuesCannotStartLinesOfTheirOwn) {
    HeaderPtr response = parsed_response(lines({"HTTP/1.1 302 Found"}));
    header_field_set(&response->location, "http://a.example/\r\nSet-Cookie: evil=1");
    response->headers.push_back({1, "X-Inserted\r\nX-Evil", "v\nX-Evil: 2"});
    std::string text = serialised(response.get(), HEADER_SEND_CLIENT);
    EXPECT_EQ(std::string::npos, text.find("evil")) << text;
    EXPECT_EQ(std::string::npos, text.find("Evil")) << text;
    EXPECT_NE(std::string::npos, text.find("\r\nLocation: http://a.example/\r\n")) << text;
    EXPECT_NE(std::string::npos, text.find("\r\nX-Inserted: v\r\n")) << text;
}

// The cookie filter, while registered, decides on every cookie line of an
// HTTP head: dropped, rebuilt, or written as it came.
int test_cookie_filter(int direction, CONNECTION_T*, const char* value, std::string* rebuilt) {
    std::string text = value;
    if (text.find("tracker") != std::string::npos) return 0;
    if (text.find("$Version") != std::string::npos) *rebuilt = "a=1; version=1";
    if (direction == 0) *rebuilt = text + "; seen-incoming";
    return 1;
}

TEST_F(HeaderSend, CookieLinesGoThroughTheCookieFilter) {
    header_cookie_filter_register(test_cookie_filter);
    HeaderPtr request = parsed_request(lines({"GET http://a.example/ HTTP/1.1", "Cookie: tracker=1",
                                              "Cookie2: $Version=1; a=1", "cookie: plain=2", "Cookies: plural=3",
                                              "X-Cookie: other=4"}));
    HeaderPtr response = parsed_response(lines({"HTTP/1.1 200 OK", "Set-Cookie: id=7", "set-cookie2: tracker=9"}));
    header_field_set(&response->host, "a.example");
    LogCapture log;
    std::string sent = serialised(request.get(), HEADER_SEND_ORIGIN);
    std::string received = serialised(response.get(), HEADER_SEND_CLIENT);

    EXPECT_EQ(std::string::npos, sent.find("tracker")) << sent;
    EXPECT_NE(std::string::npos, sent.find("\r\nCookie2: a=1; version=1\r\n")) << sent;
    EXPECT_NE(std::string::npos, sent.find("\r\ncookie: plain=2\r\n")) << sent;
    EXPECT_NE(std::string::npos, sent.find("\r\nCookies: plural=3\r\n")) << sent;
    EXPECT_NE(std::string::npos, sent.find("\r\nX-Cookie: other=4\r\n")) << sent;
    EXPECT_NE(std::string::npos, received.find("\r\nSet-Cookie: id=7; seen-incoming\r\n")) << received;
    EXPECT_EQ(std::string::npos, received.find("tracker")) << received;
    EXPECT_EQ(1, log.count("blocked: outgoing to a.example")) << log.text();
    EXPECT_EQ(1, log.count("blocked: incoming from a.example")) << log.text();

    header_cookie_filter_register(nullptr);
    std::string unfiltered = serialised(request.get(), HEADER_SEND_ORIGIN);
    EXPECT_NE(std::string::npos, unfiltered.find("\r\nCookie: tracker=1\r\n")) << unfiltered;
}

// Stamps

TEST_F(HeaderSend, ViaAndXCacheAddThisProxy) {
    connection->interface_ip = xstrdup("192.0.2.1");
    connection->interface_port = 8080;
    connection->request = parsed_request(lines({"GET / HTTP/1.1"})).release();
    via_header_update(connection);
    EXPECT_STREQ("192.0.2.1:8080 (Corvadine ntlm.RC1.0)", connection->request->via);
    via_header_update(connection);
    EXPECT_STREQ("192.0.2.1:8080 (Corvadine ntlm.RC1.0), 192.0.2.1:8080 (Corvadine ntlm.RC1.0)",
                 connection->request->via);

    connection->response = parsed_response(lines({"HTTP/1.1 200 OK", "X-Cache: HIT from peer"})).release();
    xcache_header_update(connection, 1);
    EXPECT_STREQ("HIT from peer, MISS from Corvadine ntlm.RC1.0", connection->response->x_cache);
    header_field_set(&connection->response->x_cache, NULL);
    xcache_header_update(connection, 0);
    EXPECT_STREQ("HIT from Corvadine ntlm.RC1.0", connection->response->x_cache);
    http_header_free(connection->request);
    http_header_free(connection->response);
    connection->request = connection->response = NULL;
}

TEST_F(HeaderSend, HeaderLinesBecomeTemplateVariables) {
    HeaderPtr request =
        parsed_request(lines({"GET / HTTP/1.1", "Host: a.example", "X-Twice: one", "x-twice: two", "Cookie: c=1"}));
    header_variables(connection, "CLIENT", request->headers);
    EXPECT_EQ("a.example", connection->variables.Get("CLIENT[host]"));
    EXPECT_EQ("two", connection->variables.Get("CLIENT[x-twice]"));
    EXPECT_EQ("c=1", connection->variables.Get("CLIENT[cookie]"));
    std::vector<std::string_view> names = {"CLIENT[host]", "CLIENT[x-twice]", "CLIENT[cookie]"};
    EXPECT_EQ(names, connection->variables.Names());
}

// A stored time is kept in the clock shifted to GMT, so the stamp names
// the GMT time in every zone.
TEST(HeaderStamps, IfModifiedSinceNamesTheStoredGmtTime) {
    struct Case {
        time_t moment;
        const char* date;
    };
    const Case cases[] = {
        {1700000000, "Tue, 14 Nov 2023 22:13:20 GMT"},
        {1689000000, "Mon, 10 Jul 2023 14:40:00 GMT"},
    };
    for (const std::string& zone : test_time_zones()) {
        ScopedTimeZone scoped(zone);
        for (const Case& c : cases) {
            SCOPED_TRACE(zone + " " + c.date);
            struct tm local;
            localtime_r(&c.moment, &local);
            time_t stored = c.moment - local.tm_gmtoff;
            HeaderPtr request(header_new(), http_header_free);
            conditional_header(request.get(), stored);
            EXPECT_STREQ(c.date, request->if_modified_since);
        }
    }
}

}  // namespace
