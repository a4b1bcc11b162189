// Reading heads from a connection's sockets, over socket pairs: the test
// holds the peer ends and writes what a client or a server would send.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "engine/http/header.h"
#include "engine/net/connection.h"
#include "engine/net/network.h"
#include "engine/net/socket.h"

namespace {

class HeaderGet : public ::testing::Test {
protected:
    HeaderGet() : connection(connection_new()) {
        connection->client = new Socket(pair(&client_peer));
        connection->server = new Socket(pair(&server_peer));
    }
    ~HeaderGet() override {
        delete connection->client;
        delete connection->server;
        connection_free(connection);
        close_peer(&client_peer);
        close_peer(&server_peer);
    }

    // One end for the connection's socket, the other for the test.
    static int pair(int* peer) {
        int ends[2];
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends));
        *peer = ends[1];
        return ends[0];
    }
    static void close_peer(int* peer) {
        if (*peer >= 0) close(*peer);
        *peer = -1;
    }
    static void send_all(int peer, const std::string& bytes) {
        ASSERT_EQ(static_cast<ssize_t>(bytes.size()), write(peer, bytes.data(), bytes.size()));
    }

    // Reads a head and returns it ("" for none) with the outcome.
    std::string read_head(int side, int timeout, int* outcome) {
        char* text = header_get(connection, side, timeout, outcome);
        std::string head = text != NULL ? text : "";
        free(text);
        return head;
    }

    static std::string buffered(const Socket* socket) {
        return socket->in_len > 0 ? std::string(socket->in_buf, static_cast<size_t>(socket->in_len)) : "";
    }

    CONNECTION_T* connection;
    int client_peer = -1;
    int server_peer = -1;
};

TEST_F(HeaderGet, PipelinedRequestsAreKeptForTheirTurn) {
    const std::string first = "GET /1 HTTP/1.1\r\nHost: a.example\r\n\r\n";
    const std::string second = "POST /2 HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody";
    const std::string third = "GET /3 HTTP/1.1\r\n\r\n";
    send_all(client_peer, first + second + third);
    int outcome = -1;
    EXPECT_EQ(first, read_head(SIDE_CLIENT, 5, &outcome));
    EXPECT_EQ(HEADER_GET_COMPLETE, outcome);
    EXPECT_EQ(second + third, buffered(connection->client));
    EXPECT_EQ("POST /2 HTTP/1.1\r\nContent-Length: 4\r\n\r\n", read_head(SIDE_CLIENT, 5, &outcome));
    EXPECT_EQ("body" + third, buffered(connection->client));
}

TEST_F(HeaderGet, LeadingBlankLinesAreSkippedAndTheEndIsCrLf) {
    send_all(client_peer, "\r\n\n\r\nGET / HTTP/1.0\nHost: a.example\n\n");
    int outcome = -1;
    EXPECT_EQ("GET / HTTP/1.0\nHost: a.example\n\r\n", read_head(SIDE_CLIENT, 5, &outcome));
    EXPECT_EQ(HEADER_GET_COMPLETE, outcome);
}

TEST_F(HeaderGet, NothingBeforeTheTimeOutIsNoHead) {
    send_all(client_peer, "\r\n");
    int outcome = -1;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ("", read_head(SIDE_CLIENT, 1, &outcome));
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(HEADER_GET_NONE, outcome);
    EXPECT_GE(waited, std::chrono::milliseconds(900));
    EXPECT_LT(waited, std::chrono::seconds(4));
}

TEST_F(HeaderGet, AHeadCutShortIsNoHead) {
    send_all(client_peer, "GET / HTTP/1.1\r\nHost: a.exa");
    int outcome = -1;
    EXPECT_EQ("", read_head(SIDE_CLIENT, 1, &outcome));
    EXPECT_EQ(HEADER_GET_CUT, outcome);

    send_all(client_peer, "mple\r\nUser-Agent: UA\r\n");
    close_peer(&client_peer);
    EXPECT_EQ("", read_head(SIDE_CLIENT, 5, &outcome));
    EXPECT_EQ(HEADER_GET_CUT, outcome);
}

TEST_F(HeaderGet, AClosedClientIsNoHead) {
    close_peer(&client_peer);
    int outcome = -1;
    EXPECT_EQ("", read_head(SIDE_CLIENT, 5, &outcome));
    EXPECT_EQ(HEADER_GET_NONE, outcome);
}

// A line trickling in byte by byte cannot hold the read past its deadline.
TEST_F(HeaderGet, TheDeadlineCoversALineAlreadyBegun) {
    std::atomic<bool> done{false};
    std::thread trickle([&]() {
        send_all(client_peer, "GET /");
        while (!done.load()) {
            send_all(client_peer, "a");
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    int outcome = -1;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ("", read_head(SIDE_CLIENT, 1, &outcome));
    auto waited = std::chrono::steady_clock::now() - start;
    done = true;
    trickle.join();
    EXPECT_EQ(HEADER_GET_CUT, outcome);
    EXPECT_LT(waited, std::chrono::seconds(4));
}

TEST_F(HeaderGet, HeadSizeLimit) {
    // Start line, filler lines and the blank line make exactly the limit.
    const std::string start = "GET / HTTP/1.1\r\n";
    std::string filler;
    size_t room = HEADER_MAX_SIZE - start.size() - 2;
    while (filler.size() + 1000 <= room) filler += "X-Fill: " + std::string(990, 'f') + "\r\n";
    filler += "X-Last: " + std::string(room - filler.size() - 10, 'l') + "\r\n";
    const std::string at_limit = start + filler + "\r\n";
    ASSERT_EQ(static_cast<size_t>(HEADER_MAX_SIZE), at_limit.size());

    std::thread writer([&]() { send_all(client_peer, at_limit); });
    int outcome = -1;
    EXPECT_EQ(at_limit, read_head(SIDE_CLIENT, 5, &outcome));
    EXPECT_EQ(HEADER_GET_COMPLETE, outcome);
    writer.join();

    const std::string over_limit = start + "X-Extra: 1\r\n" + filler + "\r\n";
    std::thread second_writer([&]() { send_all(client_peer, over_limit); });
    EXPECT_EQ("", read_head(SIDE_CLIENT, 5, &outcome));
    EXPECT_EQ(HEADER_GET_REFUSED, outcome);
    second_writer.join();
}

TEST_F(HeaderGet, ALineLongerThanTheLimitIsRefusedWithoutItsEnd) {
    std::thread writer([&]() { send_all(client_peer, "GET /" + std::string(HEADER_MAX_SIZE + 10, 'a')); });
    int outcome = -1;
    EXPECT_EQ("", read_head(SIDE_CLIENT, 5, &outcome));
    EXPECT_EQ(HEADER_GET_REFUSED, outcome);
    writer.join();
}

TEST_F(HeaderGet, ANulByteRefusesTheHead) {
    send_all(client_peer, std::string("GET / HTTP/1.1\r\nX-A: a\0b\r\n\r\n", 28));
    int outcome = -1;
    EXPECT_EQ("", read_head(SIDE_CLIENT, 5, &outcome));
    EXPECT_EQ(HEADER_GET_REFUSED, outcome);
}

TEST_F(HeaderGet, WhatTheClientSendsMeanwhileIsBuffered) {
    send_all(client_peer, "GET /next HTTP/1.1\r\n");
    std::thread server([&]() {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        send_all(server_peer, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    });
    int outcome = -1;
    EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", read_head(SIDE_SERVER, 5, &outcome));
    server.join();
    EXPECT_EQ(HEADER_GET_COMPLETE, outcome);
    EXPECT_EQ("GET /next HTTP/1.1\r\n", buffered(connection->client));
}

TEST_F(HeaderGet, AClientGoneEndsTheWaitForTheServer) {
    close_peer(&client_peer);
    int outcome = -1;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ("", read_head(SIDE_SERVER, 5, &outcome));
    EXPECT_EQ(HEADER_GET_NONE, outcome);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST_F(HeaderGet, AServerGoneIsDroppedWhileTheClientIsRead) {
    close_peer(&server_peer);
    std::thread client([&]() {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        send_all(client_peer, "GET / HTTP/1.1\r\n\r\n");
    });
    int outcome = -1;
    EXPECT_EQ("GET / HTTP/1.1\r\n\r\n", read_head(SIDE_CLIENT, 5, &outcome));
    client.join();
    EXPECT_EQ(HEADER_GET_COMPLETE, outcome);
    EXPECT_EQ(nullptr, connection->server);
}

// A server that answers without a status line sends a body: its first line
// is returned at once, the rest stays for the relay.
TEST_F(HeaderGet, AHeaderlessAnswerIsReturnedByItsFirstLine) {
    send_all(server_peer, "<html>\n\n<body>old</body>\n");
    int outcome = -1;
    EXPECT_EQ("<html>\n", read_head(SIDE_SERVER, 5, &outcome));
    EXPECT_EQ(HEADER_GET_COMPLETE, outcome);
    EXPECT_EQ("\n<body>old</body>\n", buffered(connection->server));
}

TEST_F(HeaderGet, AServerMaySendARequestHead) {
    send_all(server_peer, "GET http://a.example/ HTTP/1.1\r\nHost: a.example\r\n\r\n");
    int outcome = -1;
    EXPECT_EQ("GET http://a.example/ HTTP/1.1\r\nHost: a.example\r\n\r\n", read_head(SIDE_SERVER, 5, &outcome));
    EXPECT_EQ(HEADER_GET_COMPLETE, outcome);
}

TEST_F(HeaderGet, NoSocketNoHead) {
    delete connection->server;
    connection->server = NULL;
    int outcome = -1;
    EXPECT_EQ("", read_head(SIDE_SERVER, 1, &outcome));
    EXPECT_EQ(HEADER_GET_NONE, outcome);
}

// header_send writes through the socket of the side; a detached client gets
// nothing.
TEST_F(HeaderGet, SendWritesTheHeadToItsSide) {
    HEADER* response = http_header_parse_response("HTTP/1.1 204 No Content\r\n\r\n");
    ASSERT_NE(nullptr, response);
    connection->keepalive_client = 0;
    const std::string expected = "HTTP/1.1 204 No Content\r\nConnection: close\r\nProxy-Connection: close\r\n\r\n";
    EXPECT_EQ(static_cast<int64_t>(expected.size()),
              header_send(response, connection, SIDE_CLIENT, HEADER_SEND_CLIENT));
    char received[256] = {0};
    EXPECT_EQ(static_cast<ssize_t>(expected.size()), read(client_peer, received, sizeof(received)));
    EXPECT_EQ(expected, std::string(received));

    connection->flags |= CONN_NO_CLIENT;
    EXPECT_EQ(0, header_send(response, connection, SIDE_CLIENT, HEADER_SEND_CLIENT));
    http_header_free(response);
}

}  // namespace
