// The server side of a request against loopback peers: when a request is
// sent again on a new connection (only after a pooled connection ended
// before answering), and the tunnel through an HTTP proxy's CONNECT with
// its 407 answered by Basic or NTLM credentials.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/mem.h"
#include "engine/http/header.h"
#include "engine/http/proto_http.h"
#include "engine/http/protocol.h"
#include "engine/net/connection.h"
#include "engine/net/network.h"
#include "engine/net/socket.h"
#include "engine/upstream/server_connect.h"
#include "http_double.h"
#include "test_support.h"

namespace {

// A connection without a client carrying one parsed request.
class Exchange {
public:
    explicit Exchange(const std::string& request_text) : connection(connection_new()) {
        connection->flags = CONN_NO_CLIENT;
        connection->client_ip = xstrdup("127.0.0.1");
        connection->request = http_header_parse_request(request_text.c_str());
        EXPECT_NE(nullptr, connection->request) << request_text;
    }
    ~Exchange() {
        delete connection->server;
        delete connection->client;
        http_header_free(connection->request);
        http_header_free(connection->response);
        connection_free(connection);
        for (int fd : held) close(fd);
    }
    // A server socket whose peer the test holds: closed at once when asked
    // (a pooled connection the server has dropped), else left silent.
    void server_socket(bool peer_closed, bool pooled) {
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) abort();
        connection->server = new Socket(ends[0]);
        if (peer_closed) close(ends[1]);
        else held.push_back(ends[1]);
        if (pooled) connection->flags |= CONN_SERVER_REUSED;
    }
    // A client that has gone away.
    void gone_client() {
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) abort();
        connection->client = new Socket(ends[0]);
        close(ends[1]);
        connection->flags &= ~CONN_NO_CLIENT;
    }

    CONNECTION_T* connection;

private:
    std::vector<int> held;
};

std::string get_for(int port, const char* method = "GET") {
    return std::string(method) + " http://127.0.0.1:" + std::to_string(port) + "/page HTTP/1.1\r\nHost: x\r\n\r\n";
}

TEST(HeaderGetReconnect, APooledConnectionThatEndedIsReplaced) {
    HttpDouble server([](const HttpDouble::Request&) { return http_answer(200, "fresh"); });
    Exchange exchange(get_for(server.port));
    exchange.server_socket(true, true);
    char* head = header_get_reconnect(exchange.connection, 5);
    ASSERT_NE(nullptr, head);
    EXPECT_EQ(0, strncmp(head, "HTTP/1.1 200", 12)) << head;
    free(head);
    ASSERT_EQ(1u, server.requests().size());
    EXPECT_EQ(0u, server.requests()[0].head.rfind("GET /page HTTP/1.1\r\n", 0));
}

TEST(HeaderGetReconnect, NoSecondSendUnlessAPooledConnectionEnded) {
    HttpDouble server([](const HttpDouble::Request&) { return http_answer(200, "fresh"); });
    const struct {
        const char* name;
        bool pooled;
        bool peer_closed;
        const char* method;
        unsigned flags;
        bool client_gone;
    } cases[] = {
        {"a new connection that ended", false, true, "GET", 0, false},
        {"a pooled connection that stayed silent", true, false, "GET", 0, false},
        {"a POST on a pooled connection", true, true, "POST", 0, false},
        {"a streamed body", true, true, "GET", CONN_STREAMED_BODY, false},
        {"a client that has gone", true, true, "GET", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Exchange exchange(get_for(server.port, c.method));
        exchange.server_socket(c.peer_closed, c.pooled);
        exchange.connection->flags |= c.flags;
        exchange.connection->keepalive_client = 1;
        if (c.client_gone) exchange.gone_client();
        LogCapture log;
        EXPECT_EQ(nullptr, header_get_reconnect(exchange.connection, 1));
        if (c.flags & CONN_STREAMED_BODY) {
            EXPECT_EQ(0, exchange.connection->keepalive_client);
            EXPECT_TRUE(log.contains("request: server dropped connection during direct POST")) << log.text();
        }
    }
    EXPECT_EQ(0, server.accepted());
}

// ---- a tunnel through an HTTP proxy ----

const char NTLM_CHALLENGE[] = "TlRMTVNTUAACAAAACAAIADAAAAABggAAAQIDBAUGBwgAAAAAAAAAAAAAAAAAAAAAQwBPAFIAUAA=";

std::string header_value(const std::string& head, const std::string& name) {
    size_t at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    at += name.size() + 4;
    return head.substr(at, head.find("\r\n", at) - at);
}

// A CONNECT proxy that wants `scheme` ("", "Basic" or "NTLM") before it
// opens the tunnel, and then answers the tunnelled request itself.
HttpDouble::Answerer tunnel_proxy(const std::string& scheme, int refusal = 0) {
    return [scheme, refusal](const HttpDouble::Request& request) {
        if (request.head.rfind("CONNECT ", 0) != 0) return http_answer(200, "tunnelled");
        if (refusal != 0) return http_answer(refusal, "refused");
        std::string credentials = header_value(request.head, "Proxy-Authorization");
        if (scheme.empty() || (scheme == "Basic" && credentials == "Basic YWxpY2U6czNjcmV0") ||
            (scheme == "NTLM" && credentials.size() > 100))
            return std::string("HTTP/1.1 200 Connection established\r\n\r\n");
        if (scheme == "NTLM" && !credentials.empty())
            return http_answer(407, "challenge", "Proxy-Authenticate: NTLM " + std::string(NTLM_CHALLENGE) + "\r\n");
        return http_answer(407, "who?", "Proxy-Authenticate: " + scheme + (scheme == "Basic" ? " realm=\"x\"" : "") +
                                            "\r\n");
    };
}

void route_through(CONNECTION_T* connection, int port, const char* user, const char* password) {
    connection->forward_type = FORWARD_CONNECT;
    connection->proxy_host = xstrdup("127.0.0.1");
    connection->proxy_port = port;
    connection->proxy_user = user != NULL ? xstrdup(user) : NULL;
    connection->proxy_password = password != NULL ? xstrdup(password) : NULL;
}

const char ORIGIN_REQUEST[] = "GET http://origin.test:8080/page HTTP/1.1\r\nHost: origin.test:8080\r\n\r\n";

// The tunnelled answer's status, after protocol_start opened the tunnel.
int through_tunnel(Exchange* exchange) {
    if (protocol_start(exchange->connection) < 0) return -1;
    request_send(exchange->connection);
    char* head = header_get_reconnect(exchange->connection, 5);
    if (head == NULL) return 0;
    HEADER* response = http_header_parse_response(head);
    free(head);
    int code = response != NULL ? response->code : 0;
    http_header_free(response);
    return code;
}

TEST(ProxyConnect, TunnelsTheRequestThroughTheProxy) {
    HttpDouble proxy(tunnel_proxy(""));
    Exchange exchange(ORIGIN_REQUEST);
    route_through(exchange.connection, proxy.port, NULL, NULL);
    EXPECT_EQ(200, through_tunnel(&exchange));
    std::vector<HttpDouble::Request> seen = proxy.requests();
    ASSERT_EQ(2u, seen.size());
    EXPECT_EQ(0u, seen[0].head.rfind("CONNECT origin.test:8080 HTTP/1.1\r\n", 0)) << seen[0].head;
    EXPECT_EQ("origin.test:8080", header_value(seen[0].head, "Host"));
    EXPECT_EQ(0u, seen[1].head.rfind("GET /page HTTP/1.1\r\n", 0)) << seen[1].head;
    EXPECT_EQ(seen[0].connection, seen[1].connection);
    // The request itself is untouched by the handshake.
    EXPECT_STREQ("GET", exchange.connection->request->method);
}

TEST(ProxyConnect, AnswersA407Once) {
    for (const char* scheme : {"Basic", "NTLM"}) {
        SCOPED_TRACE(scheme);
        HttpDouble proxy(tunnel_proxy(scheme));
        Exchange exchange(ORIGIN_REQUEST);
        route_through(exchange.connection, proxy.port, "alice", "s3cret");
        EXPECT_EQ(200, through_tunnel(&exchange));
        std::vector<HttpDouble::Request> seen = proxy.requests();
        size_t connects = std::string(scheme) == "NTLM" ? 3 : 2;
        ASSERT_EQ(connects + 1, seen.size());
        for (size_t i = 0; i < seen.size(); i++) {
            EXPECT_EQ(1, seen[i].connection);
            EXPECT_EQ(i < connects ? 0u : std::string::npos, seen[i].head.rfind("CONNECT ", 0));
        }
        EXPECT_EQ(nullptr, exchange.connection->proxy_authorization);
    }
}

TEST(ProxyConnect, OnlyATwoHundredOpensTheTunnel) {
    const struct {
        const char* name;
        const char* scheme;
        int refusal;
        const char* user;
    } cases[] = {
        {"forbidden", "", 403, NULL},
        {"a challenge without credentials", "Basic", 0, NULL},
        {"wrong credentials", "Basic", 0, "mallory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpDouble proxy(tunnel_proxy(c.scheme, c.refusal));
        Exchange exchange(ORIGIN_REQUEST);
        route_through(exchange.connection, proxy.port, c.user, c.user != NULL ? "guess" : NULL);
        EXPECT_EQ(NET_ERR_ADDRESS, protocol_start(exchange.connection));
        EXPECT_EQ(nullptr, exchange.connection->server);
        for (const HttpDouble::Request& request : proxy.requests())
            EXPECT_EQ(0u, request.head.rfind("CONNECT ", 0)) << request.head;
    }
}

TEST(ProtocolStart, AnHttpsRequestNeverGoesToAnHttpUpstream) {
    HttpDouble proxy([](const HttpDouble::Request&) { return http_answer(200, "plain"); });
    Exchange exchange(ORIGIN_REQUEST);
    route_through(exchange.connection, proxy.port, NULL, NULL);
    exchange.connection->forward_type = FORWARD_HTTP;
    exchange.connection->flags |= CONN_ENCRYPT;
    EXPECT_EQ(NET_ERR_ADDRESS, protocol_start(exchange.connection));
    EXPECT_EQ(0, proxy.accepted());
}

}  // namespace
