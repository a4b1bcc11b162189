// The header record and its two parsers. Heads are hostile input: besides
// the normal forms, every refusal is listed.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/http/header.h"

namespace {

using HeaderPtr = std::unique_ptr<HEADER, decltype(&http_header_free)>;

HeaderPtr parse_request(const std::string& text) {
    return HeaderPtr(http_header_parse_request(text.c_str()), http_header_free);
}
HeaderPtr parse_response(const std::string& text) {
    return HeaderPtr(http_header_parse_response(text.c_str()), http_header_free);
}

// A head: the start line, the header lines, the blank line.
std::string head(const std::string& start_line, const std::vector<std::string>& lines = {}) {
    std::string text = start_line + "\r\n";
    for (const std::string& line : lines) text += line + "\r\n";
    return text + "\r\n";
}

std::string text(const char* field) { return field != NULL ? field : "(absent)"; }

// Request start lines

struct RequestCase {
    const char* line;
    unsigned type;
    int version;
    const char* protocol;
    const char* host;
    int port;
    bool default_port;
    const char* file;
    const char* url;
    const char* username;
    const char* password;
};

const RequestCase REQUEST_FORMS[] = {
    {"GET http://Jo%20e:Pa%73s@WWW.Example.COM/a HTTP/1.0", HEADER_PROXY_REQUEST, HTTP_VERSION_1_0, "http",
     "www.example.com", 80, true, "/a", "http://www.example.com:80/a", "Jo e", "Pass"},
    {"GET http://a.example:8080 HTTP/1.1", HEADER_PROXY_REQUEST, HTTP_VERSION_1_1, "http", "a.example", 8080, false,
     "/", "http://a.example:8080/", NULL, NULL},
    {"GET https://secure.example/x?y=1 http/1.1", HEADER_PROXY_REQUEST, HTTP_VERSION_1_1, "https", "secure.example", 0,
     true, "/x?y=1", "https://secure.example:0/x?y=1", NULL, NULL},
    {"GET FTP://ftp.example/pub/ HTTP/1.0", HEADER_PROXY_REQUEST, HTTP_VERSION_1_0, "ftp", "ftp.example", 21, true,
     "/pub/", "ftp://ftp.example:21/pub/", NULL, NULL},
    {"GET http://user@a.example/ HTTP/1.1", HEADER_PROXY_REQUEST, HTTP_VERSION_1_1, "http", "a.example", 80, true,
     "/", "http://a.example:80/", NULL, NULL},
    {"CONNECT mail.example:993 HTTP/1.1", HEADER_CONNECT, HTTP_VERSION_1_1, "connect", "mail.example", 993, false, "/",
     "connect://mail.example:993/", NULL, NULL},
    {"connect mail.example HTTP/1.0", HEADER_CONNECT, HTTP_VERSION_1_0, "connect", "mail.example", 443, true, "/",
     "connect://mail.example:443/", NULL, NULL},
    {"GET /index.html?q=1#top HTTP/1.1", HEADER_ORIGIN_REQUEST, HTTP_VERSION_1_1, "http", NULL, 80, false,
     "/index.html?q=1", NULL, NULL, NULL},
    {"GET /", HEADER_ORIGIN_REQUEST, HTTP_VERSION_1_0, "http", NULL, 80, false, "/", NULL, NULL, NULL},
    {"POST /form http/1.0", HEADER_ORIGIN_REQUEST, HTTP_VERSION_1_0, "http", NULL, 80, false, "/form", NULL, NULL,
     NULL},
};

TEST(HeaderParseRequest, NormalForms) {
    for (const RequestCase& c : REQUEST_FORMS) {
        SCOPED_TRACE(c.line);
        HeaderPtr header = parse_request(head(c.line, {"Host: h.example"}));
        ASSERT_NE(nullptr, header);
        EXPECT_EQ(c.type, header->type);
        EXPECT_EQ(c.version, header->version);
        EXPECT_EQ(text(c.protocol), text(header->protocol));
        EXPECT_EQ(text(c.host), text(header->host));
        EXPECT_EQ(c.port, header->port);
        EXPECT_EQ(c.default_port, (header->flags & HEADER_DEFAULT_PORT) != 0);
        EXPECT_EQ(text(c.file), text(header->file));
        EXPECT_EQ(text(c.url), text(header->url));
        EXPECT_EQ(text(c.username), text(header->username));
        EXPECT_EQ(text(c.password), text(header->password));
        EXPECT_EQ(-1, header->code);
    }
}

TEST(HeaderParseRequest, MethodAndRawBlockAsReceived) {
    std::string block = head("PoSt /submit HTTP/1.1", {"Host: h.example", "Content-Length: 2"});
    HeaderPtr header = parse_request(block + "ok");
    ASSERT_NE(nullptr, header);
    EXPECT_STREQ("PoSt", header->method);
    EXPECT_EQ(block, header->raw);
}

TEST(HeaderParseRequest, Refusals) {
    const std::string long_method(HEADER_METHOD_MAX + 1, 'G');
    const std::string long_target = "/" + std::string(HEADER_TARGET_MAX, 'a');
    const std::string long_path = "/" + std::string(2047, 'a');
    const std::string long_user(129, 'u');
    const std::vector<std::string> refused = {
        head("GET"),
        head(""),
        head("GET / HTTP/1.1 trailing"),
        head(long_method + " / HTTP/1.1"),
        head("GET " + long_target + " HTTP/1.1"),
        head("GET " + long_path + " HTTP/1.1"),
        head("GET / HTTP/1.1000"),
        head("GET a.example/index.html HTTP/1.1"),
        head("GET http: HTTP/1.1"),
        head("GET http:/ HTTP/1.1"),
        head("GET http:ab HTTP/1.1"),
        head("GET 1http://a.example/ HTTP/1.1"),
        head("GET ht_tp://a.example/ HTTP/1.1"),
        head("GET http:/// HTTP/1.1"),
        head("GET http://u:p@/x HTTP/1.1"),
        head("GET http://a.example:0/ HTTP/1.1"),
        head("GET http://a.example:65536/ HTTP/1.1"),
        head("GET http://a.example:80x/ HTTP/1.1"),
        head("GET http://a.example:+80/ HTTP/1.1"),
        head("GET http://a.example:/ HTTP/1.1"),
        head("CONNECT a.example:99999 HTTP/1.1"),
        head("CONNECT a.example:443:1 HTTP/1.1"),
        head("GET http://evil.example%0d%0aX-Injected:%20yes/ HTTP/1.1"),
        head("GET http://a.example%2fb/ HTTP/1.1"),
        head("GET http://a.example%40b.example/ HTTP/1.1"),
        head("GET http://a%2541.example/ HTTP/1.1"),
        head("CONNECT a%25.example:443 HTTP/1.1"),
        head("GET http://a%2bb.example/ HTTP/1.1"),
        head("CONNECT a%2Bb.example:443 HTTP/1.1"),
        head("GET http://" + long_user + ":pw@a.example/ HTTP/1.1"),
        head("GET http://user:" + long_user + "@a.example/ HTTP/1.1"),
        head("GET /\x01 HTTP/1.1"),
        "GET /\r HTTP/1.1\r\n\r\n",
    };
    for (const std::string& request : refused) {
        SCOPED_TRACE(request.substr(0, 80));
        EXPECT_EQ(nullptr, parse_request(request));
    }
}

// A version other than HTTP/1.0 and HTTP/1.1 is not taken for either: the
// road answers it with 505, other refusals with 400.
TEST(HeaderParseRequest, OutcomeTellsAnUnsupportedVersionFromAMalformedHead) {
    struct Case {
        std::string text;
        int outcome;
    };
    const Case cases[] = {
        {head("GET / HTTP/1.1"), REQUEST_PARSED},
        {head("GET / HTTP/1.0"), REQUEST_PARSED},
        {head("GET /"), REQUEST_PARSED},
        {head("GET / HTTP/2.0"), REQUEST_VERSION_UNSUPPORTED},
        {head("GET / HTTP/1.10"), REQUEST_VERSION_UNSUPPORTED},
        {head("GET / HTTP/1.2"), REQUEST_VERSION_UNSUPPORTED},
        {head("GET / HTTP/0.9"), REQUEST_VERSION_UNSUPPORTED},
        {head("GET / HTTP/1"), REQUEST_VERSION_UNSUPPORTED},
        {head("GET / FOO"), REQUEST_VERSION_UNSUPPORTED},
        {head("GET http: HTTP/1.1"), REQUEST_MALFORMED},
        {head("GET / HTTP/1.1000"), REQUEST_MALFORMED},
        {head("GET"), REQUEST_MALFORMED},
        {head("GET / HTTP/1.1", {"X Bad: 1"}), REQUEST_MALFORMED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        int outcome = -1;
        HeaderPtr header(http_header_parse_request(c.text.c_str(), &outcome), http_header_free);
        EXPECT_EQ(c.outcome, outcome);
        EXPECT_EQ(c.outcome == REQUEST_PARSED, header != nullptr);
    }
    int outcome = -1;
    EXPECT_EQ(nullptr, http_header_parse_request(NULL, &outcome));
    EXPECT_EQ(REQUEST_MALFORMED, outcome);
}

// Header lines

// A request line without a colon could be a header to the next reader
// ("Transfer-Encoding chunked"); in an answer, whose head the proxy writes
// afresh, it is dropped.
TEST(HeaderLines, ALineWithoutAColonRefusesARequestOnly) {
    for (const char* line : {"No colon here", "Transfer-Encoding chunked"}) {
        SCOPED_TRACE(line);
        EXPECT_EQ(nullptr, parse_request(head("POST / HTTP/1.1", {"Content-Length: 3", line})));
        HeaderPtr response = parse_response(head("HTTP/1.1 200 OK", {"Content-Length: 3", line}));
        ASSERT_NE(nullptr, response);
        EXPECT_EQ(0, response->chunked);
        EXPECT_EQ(1u, response->headers.size());
    }
}

TEST(HeaderLines, RecognisedFieldsAndPassthrough) {
    HeaderPtr header = parse_request(head("GET http://a.example/ HTTP/1.1", {
        "Host: a.example",
        "user-agent: Agent/1",
        "Referer: http://r.example/",
        "Cookie: a=1",
        "X-Cache: first",
        "X-Cache: second",
        "Keep-Alive: 300",
        "TE: trailers",
        "Content-Type: text/html; charset=utf-8",
        "Content-Type: text/plain",
        "Accept-Language:  two spaces",
        "X-Tight:value",
        "X-Empty:",
    }));
    ASSERT_NE(nullptr, header);
    EXPECT_STREQ("a.example", header->host_header);
    EXPECT_STREQ("Agent/1", header->user_agent);
    EXPECT_STREQ("http://r.example/", header->referer);
    EXPECT_STREQ("first", header->x_cache);
    EXPECT_STREQ("text/plain", header->content_type);
    EXPECT_STREQ("text/plain", header->mimetype);
    struct Line {
        int passthrough;
        std::string name;
        std::string value;
    };
    const std::vector<Line> expected = {
        {0, "Host", "a.example"},
        {0, "user-agent", "Agent/1"},
        {0, "Referer", "http://r.example/"},
        {1, "Cookie", "a=1"},
        {0, "X-Cache", "first"},
        {1, "X-Cache", "second"},
        {0, "Keep-Alive", "300"},
        {0, "TE", "trailers"},
        {0, "Content-Type", "text/html; charset=utf-8"},
        {0, "Content-Type", "text/plain"},
        {1, "Accept-Language", " two spaces"},
        {1, "X-Tight", "value"},
    };
    ASSERT_EQ(expected.size(), header->headers.size());
    for (size_t i = 0; i < expected.size(); i++) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(expected[i].passthrough, header->headers[i].passthrough);
        EXPECT_EQ(expected[i].name, header->headers[i].name);
        EXPECT_EQ(expected[i].value, header->headers[i].value);
    }
    EXPECT_TRUE(header->filtered.empty());
}

TEST(HeaderLines, MimeTypeIsTheTypeWithoutParameters) {
    HeaderPtr header = parse_response(head("HTTP/1.1 200 OK", {"Content-Type: text/html; charset=utf-8"}));
    ASSERT_NE(nullptr, header);
    EXPECT_STREQ("text/html; charset=utf-8", header->content_type);
    EXPECT_STREQ("text/html", header->mimetype);
}

TEST(HeaderLines, ParsingStopsAtTheBlankLine) {
    HeaderPtr header = parse_request(head("GET / HTTP/1.1", {"Host: a.example"}) + "Referer: body\r\n\r\n");
    ASSERT_NE(nullptr, header);
    EXPECT_EQ(nullptr, header->referer);
    EXPECT_EQ(1u, header->headers.size());
}

TEST(HeaderLines, ARepeatedListFieldContinuesItsListAnyOtherFieldIsReplaced) {
    struct Case {
        const char* first;
        const char* second;
        char* HEADER::*field;
        const char* value;
    } cases[] = {
        {"Cache-Control: no-cache", "cache-control: max-age=0", &HEADER::cache_control, "no-cache, max-age=0"},
        {"Accept-Encoding: gzip", "Accept-Encoding:  br ", &HEADER::accept_encoding, "gzip, br"},
        {"Content-Encoding: gzip", "Content-Encoding: x-rot", &HEADER::content_encoding, "gzip, x-rot"},
        {"Via: 1.0 a", "VIA: 1.1 b", &HEADER::via, "1.0 a, 1.1 b"},
        {"X-Forwarded-For: 192.0.2.1", "X-Forwarded-For: 192.0.2.2", &HEADER::x_forwarded_for,
         "192.0.2.1, 192.0.2.2"},
        {"Cache-Control: no-cache", "Cache-Control:  ", &HEADER::cache_control, "no-cache"},
        {"Cache-Control:  ", "Cache-Control: no-store", &HEADER::cache_control, " no-store"},  // no ", " after blanks
        {"Location: /a", "Location: /b", &HEADER::location, "/b"},
        {"Referer: http://r.example/1", "referer: http://r.example/2", &HEADER::referer, "http://r.example/2"},
        {"User-Agent: One", "User-Agent: Two", &HEADER::user_agent, "Two"},
        {"Range: bytes=0-1", "Range: bytes=2-3", &HEADER::range, "bytes=2-3"},
        {"Expires: 0", "Expires: 1", &HEADER::expires, "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.second);
        HeaderPtr header = parse_request(head("GET http://a.example/ HTTP/1.1", {c.first, c.second}));
        ASSERT_NE(nullptr, header);
        EXPECT_EQ(std::string(c.value), text(header.get()->*(c.field)));
        EXPECT_EQ(2u, header->headers.size());
    }
}

TEST(HeaderLines, ANameHoldsTokenBytesOnly) {
    const std::string token_bytes =
        "!#$%&'*+-.^_`|~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    for (int byte = 1; byte < 256; byte++) {
        char c = static_cast<char>(byte);
        if (c == ':') continue;  // it ends the name
        SCOPED_TRACE(byte);
        HeaderPtr header = parse_request(head("GET http://a.example/ HTTP/1.1", {std::string("X") + c + "Y: v"}));
        EXPECT_EQ(token_bytes.find(c) != std::string::npos, header != nullptr);
    }
}

TEST(HeaderLines, ConnectionValuesAreTokenLists) {
    struct Case {
        std::vector<std::string> lines;
        int connection;
        int proxy_connection;
    };
    const Case cases[] = {
        {{}, KEEPALIVE_ABSENT, KEEPALIVE_ABSENT},
        {{"Connection: Keep-Alive, Upgrade"}, KEEPALIVE_ON, KEEPALIVE_ABSENT},
        {{"Connection: Upgrade,  CLOSE"}, KEEPALIVE_CLOSE, KEEPALIVE_ABSENT},
        {{"Connection: Upgrade"}, KEEPALIVE_ABSENT, KEEPALIVE_ABSENT},
        {{"Connection: keep-alives"}, KEEPALIVE_ABSENT, KEEPALIVE_ABSENT},
        {{"Connection: close", "Connection: keep-alive"}, KEEPALIVE_CLOSE, KEEPALIVE_ABSENT},
        {{"Connection: keep-alive", "Connection: close"}, KEEPALIVE_CLOSE, KEEPALIVE_ABSENT},
        {{"Proxy-Connection: te, keep-alive"}, KEEPALIVE_ABSENT, KEEPALIVE_ON},
        {{"Proxy-Connection: close"}, KEEPALIVE_ABSENT, KEEPALIVE_CLOSE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines.empty() ? "none" : c.lines.front());
        HeaderPtr header = parse_request(head("GET / HTTP/1.1", c.lines));
        ASSERT_NE(nullptr, header);
        EXPECT_EQ(c.connection, header->connection);
        EXPECT_EQ(c.proxy_connection, header->proxy_connection);
    }
}

// Body framing, read one way only

struct FramingCase {
    std::vector<std::string> lines;
    bool has_length;
    uint64_t length;
    int chunked;
};

const FramingCase ACCEPTED_FRAMING[] = {
    {{}, false, 0, 0},
    {{"Content-Length: 0"}, true, 0, 0},
    {{"Content-Length: 3000000000"}, true, UINT64_C(3000000000), 0},
    {{"Content-Length: 9223372036854775807"}, true, UINT64_C(9223372036854775807), 0},
    {{"content-length:  007 "}, true, 7, 0},
    {{"Content-Length: 12", "Content-Length: 12"}, true, 12, 0},
    {{"Transfer-Encoding: chunked"}, false, 0, 1},
    {{"transfer-encoding: Chunked"}, false, 0, 1},
    {{"Transfer-Encoding: , chunked ,"}, false, 0, 1},
    {{"Content-Length: 12", "Transfer-Encoding: chunked"}, false, 0, 1},
    {{"Transfer-Encoding: chunked", "Content-Length: 12"}, false, 0, 1},
};

// Each refused in a request and makes a response a bad response.
const std::vector<std::string> REFUSED_FRAMING[] = {
    {"Content-Length: 5", "Content-Length: 6"},
    {"Content-Length: +5"},
    {"Content-Length: -1"},
    {"Content-Length: 5x"},
    {"Content-Length: 0x10"},
    {"Content-Length: 1, 1"},
    {"Content-Length: 9223372036854775808"},
    {"Content-Length: 18446744073709551617"},
    {"Content-Length: 18446744073709551621"},
    {"Content-Length: 1 2"},
    {"Content-Length: 99999999999999999999999"},
    {"Content-Length: "},
    {"Content-Length:"},
    {"Transfer-Encoding: gzip, chunked"},
    {"Transfer-Encoding: chunked, gzip"},
    {"Transfer-Encoding: gzip"},
    {"Transfer-Encoding: identity"},
    {"Transfer-Encoding: chunked", "Transfer-Encoding: chunked"},
    {"Transfer-Encoding: xchunked"},
    {"Transfer-Encoding: chunked\x0b"},
    {"Transfer-Encoding: \"chunked\""},
    {"Transfer-Encoding:"},
    {"Transfer-Encoding: ,"},
    {"Transfer-Encoding : chunked"},
    {"Content-Length : 5"},
    {" Transfer-Encoding: chunked"},
    {"X-Folded: a", " Transfer-Encoding: chunked"},
    {"X-Folded: a", "\tb"},
    {"Transfer\tEncoding: chunked"},
    {"X Y: z"},
    {": no name"},
    {"X-(bad): z"},
};

TEST(HeaderFraming, AcceptedForms) {
    for (const FramingCase& c : ACCEPTED_FRAMING) {
        SCOPED_TRACE(c.lines.empty() ? "none" : c.lines.front());
        for (bool request : {true, false}) {
            HeaderPtr header = request ? parse_request(head("POST / HTTP/1.1", c.lines))
                                       : parse_response(head("HTTP/1.1 200 OK", c.lines));
            ASSERT_NE(nullptr, header);
            EXPECT_EQ(c.has_length, (header->flags & HEADER_HAS_LENGTH) != 0);
            if (c.has_length) {
                EXPECT_EQ(c.length, header->content_length);
            }
            EXPECT_EQ(c.chunked, header->chunked);
        }
    }
}

TEST(HeaderFraming, Refusals) {
    for (const std::vector<std::string>& lines : REFUSED_FRAMING) {
        SCOPED_TRACE(lines.back());
        EXPECT_EQ(nullptr, parse_request(head("POST / HTTP/1.1", lines)));
        EXPECT_EQ(nullptr, parse_response(head("HTTP/1.1 200 OK", lines)));
    }
}

TEST(HeaderFraming, BareCarriageReturnAnywhereInTheHeadIsRefused) {
    const std::vector<std::string> heads = {
        "GET / HTTP/1.1\r\nHost: a\rX: b\r\n\r\n",
        "GET / HTTP/1.1\r\nX-A: 1\r\r\n\r\n",
        "GET / HTTP/1.1\r\nX-A: 1\r\n\r\r\n",
    };
    for (const std::string& text : heads) {
        SCOPED_TRACE(text);
        EXPECT_EQ(nullptr, parse_request(text));
    }
    const std::string response = "HTTP/1.1 200 OK\r\nX-A: \r1\r\n\r\n";
    EXPECT_EQ(nullptr, parse_response(response));
}

// Responses

TEST(HeaderParseResponse, StatusLines) {
    struct Case {
        const char* line;
        int version;
        int code;
    };
    const Case cases[] = {
        {"HTTP/1.1 200 OK", HTTP_VERSION_1_1, 200},
        {"HTTP/1.1 100 Continue", HTTP_VERSION_1_1, 100},
        {"HTTP/1.1 599 Last", HTTP_VERSION_1_1, 599},
        {"HTTP/1.0 404 Not Found", HTTP_VERSION_1_0, 404},
        {"http/1.1 301 Moved", HTTP_VERSION_1_1, 301},
        {"HTTP/1.1 204", HTTP_VERSION_1_1, 204},
        {"HTTP/1.1  503  Busy", HTTP_VERSION_1_1, 503},
        {"HTTP/2.0 200 OK", HTTP_VERSION_1_0, 200},
        {"ICAP/1.0 204 No modifications needed", HTTP_VERSION_1_0, 204},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::string block = head(c.line, {"Server: s"});
        HeaderPtr header = parse_response(block + "body");
        ASSERT_NE(nullptr, header);
        EXPECT_EQ(HEADER_RESPONSE, header->type);
        EXPECT_EQ(c.version, header->version);
        EXPECT_EQ(c.code, header->code);
        EXPECT_EQ(block, header->raw);
        ASSERT_EQ(1u, header->headers.size());
        EXPECT_EQ("Server", header->headers[0].name);
    }
}

TEST(HeaderParseResponse, WithoutStatusLineIsHttp09) {
    HeaderPtr header = parse_response("<html><body>old server</body></html>\nX-Not: a header\n\n");
    ASSERT_NE(nullptr, header);
    EXPECT_EQ(HEADER_RESPONSE, header->type);
    EXPECT_EQ(HTTP_VERSION_0_9, header->version);
    EXPECT_EQ(200, header->code);
    EXPECT_STREQ("HTTP/1.1 200 OK\r\n\r\n", header->raw);
    EXPECT_TRUE(header->headers.empty());
}

TEST(HeaderParseResponse, Refusals) {
    const std::string line_255 = "HTTP/1.1 200 " + std::string(255 - 15, 'x') + "\r\n";
    ASSERT_EQ(255u, line_255.size());
    EXPECT_NE(nullptr, parse_response(line_255 + "\r\n"));
    const std::vector<std::string> refused = {
        "HTTP/1.1 000 Zero\r\n\r\n",
        "HTTP/1.1 099 Low\r\n\r\n",
        "HTTP/1.1 600 High\r\n\r\n",
        "HTTP/1.1 999 High\r\n\r\n",
        "ICAP/1.0 600 High\r\n\r\n",
        "HTTP/1.1 2000 OK\r\n\r\n",
        "HTTP/1.1 abc OK\r\n\r\n",
        "HTTP/1.1200 OK\r\n\r\n",
        "HTTP/1.1\r\n\r\n",
        "HTTP/1 200 OK\r\n\r\n",
        "icap/1.0 -1 Bad\r\n\r\n",
        "HTTP/1.1 200 OK",
        "<html>no line feed",
        "HTTP/1.1 200 " + std::string(255 - 14, 'x') + "\r\n\r\n",
        std::string(300, 'b') + "\n",
    };
    for (const std::string& response : refused) {
        SCOPED_TRACE(response.substr(0, 40));
        EXPECT_EQ(nullptr, parse_response(response));
    }
}

// The record

TEST(HeaderRecord, NewRecordIsEmpty) {
    HeaderPtr header(header_new(), http_header_free);
    EXPECT_EQ(-1, header->code);
    EXPECT_EQ(KEEPALIVE_ABSENT, header->connection);
    EXPECT_EQ(KEEPALIVE_ABSENT, header->proxy_connection);
    EXPECT_EQ(0, header->chunked);
    EXPECT_EQ(0u, header->flags);
    EXPECT_EQ(nullptr, header->raw);
    EXPECT_EQ(nullptr, header->encapsulated);
    EXPECT_TRUE(header->headers.empty());
}

TEST(HeaderRecord, DuplicateIsDeepAndWhole) {
    HeaderPtr original = parse_request(head("GET http://u:p@a.example:81/x HTTP/1.1",
                                            {"Connection: close", "Content-Length: 3000000000", "X-A: 1"}));
    ASSERT_NE(nullptr, original);
    original->filtered.push_back({1, "X-Added", "v"});
    original->flags |= HEADER_FILTERED;
    header_field_set(&original->warning, "110 stale cache");
    HeaderPtr copy(http_header_dup(original.get()), http_header_free);
    ASSERT_NE(nullptr, copy);
    EXPECT_NE(original->url, copy->url);
    EXPECT_STREQ(original->url, copy->url);
    EXPECT_STREQ("u", copy->username);
    EXPECT_STREQ("110 stale cache", copy->warning);
    EXPECT_STREQ(original->raw, copy->raw);
    EXPECT_EQ(original->type, copy->type);
    EXPECT_EQ(81, copy->port);
    EXPECT_EQ(UINT64_C(3000000000), copy->content_length);
    EXPECT_EQ(KEEPALIVE_CLOSE, copy->connection);
    EXPECT_EQ(original->flags, copy->flags);
    ASSERT_EQ(3u, copy->headers.size());
    EXPECT_EQ("X-A", copy->headers[2].name);
    ASSERT_EQ(1u, copy->filtered.size());
    EXPECT_EQ("X-Added", copy->filtered[0].name);
    original.reset();
    EXPECT_STREQ("a.example", copy->host);
}

TEST(HeaderRecord, CompleteBuildsTheUrl) {
    HeaderPtr header(header_new(), http_header_free);
    header_field_set(&header->protocol, "icap");
    header_field_set(&header->host, "scanner.example");
    header_field_set(&header->file, "/respmod");
    header->port = 1344;
    header_complete(header.get());
    EXPECT_STREQ("icap://scanner.example:1344/respmod", header->url);
}

TEST(HeaderText, LengthRunsThroughTheBlankLine) {
    struct Case {
        const char* text;
        int64_t max;
        int64_t length;
    };
    const Case cases[] = {
        {"", -1, 0},
        {"A\n\nbody", -1, 3},
        {"A\r\nB: c\r\n\r\nbody", -1, 11},
        {"A\n\r\nbody", -1, 4},
        {"A\nB\n", -1, 4},
        {"A\nB\n", 2, 2},
        {"A\r\n\r\n", 100, 5},
        {"A\n\r\r\r\nbody", -1, 6},     // carriage returns alone keep the run
        {"A\n \nB\n\nbody", -1, 7},       // a blank is a byte of a line
        {"A\nB: c\n", -1, 7},             // no blank line: the whole text
        {"A\nB\n\0\n", 9, 4},            // a NUL ends the text before the limit
        {"A\n\nbody", 3, 3},
        {"A\n\nbody", 0, 0},
        {"\n\n", -1, 2},
        {"\r\n\r\n", 3, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.length, header_length(c.text, c.max));
    }
}

TEST(HeaderText, TypeFromTheFirstBytes) {
    EXPECT_EQ(HEADER_RESPONSE, header_type("HTTP/1.1 200 OK", 15));
    EXPECT_EQ(HEADER_RESPONSE, header_type("http/1.0 200 OK", -1));
    EXPECT_EQ(HEADER_ORIGIN_REQUEST, header_type("GET / HTTP/1.1", 14));
    EXPECT_EQ(HEADER_ORIGIN_REQUEST, header_type("ICAP/1.0 200 OK", 15));
    EXPECT_EQ(HEADER_RESPONSE, header_type("HTTX", 3));
}

}  // namespace
