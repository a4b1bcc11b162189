// The body readers and senders over loopback peers: counted, chunked and
// until-close bodies, collected into a buffer or relayed to the other side,
// against each way a peer can end a body.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>

#include "core/filebuf.h"
#include "core/options.h"
#include "engine/http/header.h"
#include "engine/http/http_body.h"
#include "engine/http/proto_http.h"
#include "engine/net/connection.h"
#include "engine/net/net_test_peers.h"
#include "engine/net/network.h"
#include "engine/net/socket.h"
#include "test_support.h"

namespace {

// Counted and until-close reads, into a buffer and relayed to the client,
// against each way a server can end a body.
TEST(Relays, CountedAndUntilCloseReadsAgainstEveryEnding) {
    struct Case {
        PeerEnding ending;
        bool counted;
        int expected_result;  // of the collecting read
        bool failed;
    };
    const Case cases[] = {
        {PEER_COMPLETE, true, 1, false},  {PEER_EARLY_END, true, 0, true}, {PEER_STALL, true, 0, true},
        {PEER_RESET, true, 0, true},      {PEER_COMPLETE, false, 1, false}, {PEER_EARLY_END, false, 1, false},
        {PEER_STALL, false, 0, true},     {PEER_RESET, false, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(ending_name(c.ending)) + (c.counted ? ", counted" : ", until close"));
        int64_t len = c.counted ? static_cast<int64_t>(BODY.size()) : -1;
        std::string expected = c.ending == PEER_COMPLETE ? BODY : BODY.substr(0, BODY.size() / 2);
        {
            Relay relay;
            std::thread peer = serve_body(relay.server.far_end, BODY, c.ending, !c.counted);
            Filebuf buf;
            EXPECT_EQ(c.expected_result, body_collect(&buf, relay.connection, SIDE_SERVER, len));
            peer.join();
            EXPECT_EQ(c.failed, (relay.connection->flags & CONN_FAILED) != 0);
            if (c.ending != PEER_RESET) {
                EXPECT_EQ(expected, content(buf));
            }
        }
        {
            Relay relay;
            std::thread peer = serve_body(relay.server.far_end, BODY, c.ending, !c.counted);
            int64_t moved = body_relay(relay.connection, SIDE_SERVER, len);
            peer.join();
            EXPECT_EQ(c.failed, (relay.connection->flags & CONN_FAILED) != 0);
            std::string received = relay.ClientReceived();
            EXPECT_EQ(moved, static_cast<int64_t>(received.size()));
            if (c.ending != PEER_RESET) {
                EXPECT_EQ(expected, received);
            }
        }
    }
}

TEST(Relays, ASocketCountsItsTrafficWhenDestroyed) {
    uint64_t in = counter("network", "bytes in");
    uint64_t out = counter("network", "bytes out");
    {
        Relay relay;
        send_all(relay.server.far_end, "12345");
        char data[5];
        ASSERT_EQ(5, relay.connection->server->Read(data, 5, 1));
        ASSERT_EQ(3, relay.connection->client->Write("abc", 3));
    }
    EXPECT_EQ(in + 5, counter("network", "bytes in"));
    EXPECT_EQ(out + 3, counter("network", "bytes out"));
}

TEST(Relays, ZeroLengthAndDiscardingReads) {
    Relay relay;
    EXPECT_EQ(1, body_collect(NULL, relay.connection, SIDE_SERVER, 0));
    send_all(relay.server.far_end, "0123456789rest");
    EXPECT_EQ(1, body_collect(NULL, relay.connection, SIDE_SERVER, 10));
    char rest[4];
    EXPECT_EQ(4, relay.connection->server->Read(rest, 4, 1));
    EXPECT_EQ("rest", std::string(rest, 4));
    EXPECT_FALSE(relay.connection->flags & CONN_FAILED);
}

// A body longer than the limit is not held: collecting stops within a block
// past it, and a whole buffer is refused with the transfer failed.
TEST(Relays, BufferedReadsStopAtTheirLimit) {
    {
        Relay relay;
        std::thread peer = serve_body(relay.server.far_end, BODY, PEER_COMPLETE, true);
        Filebuf buf;
        BodyReader reader(relay.connection, SIDE_SERVER, BODY_UNTIL_CLOSE);
        EXPECT_EQ(COLLECT_OVER_LIMIT, http_collect_body(relay.connection, SIDE_SERVER, &reader, &buf, 50000));
        peer.join();
        EXPECT_GT(buf.size, 50000);
        EXPECT_LE(buf.size, 50000 + socket_block_size());
    }
    {
        Relay relay;
        relay.connection->response = http_header_parse_response("HTTP/1.1 200 OK\r\n\r\n");
        std::thread peer = serve_body(relay.server.far_end, BODY, PEER_COMPLETE, true);
        EXPECT_EQ(nullptr, http_transfer_filebuf(relay.connection, SIDE_SERVER, 50000));
        peer.join();
        EXPECT_TRUE(relay.connection->flags & CONN_FAILED);
        http_header_free(relay.connection->response);
        relay.connection->response = NULL;
    }
}

// While the server's body is read, bytes the client sends early are kept in
// the client socket's buffer, but only up to a block.
TEST(Relays, TheOtherSideIsBufferedOnlyUpToABlock) {
    Relay relay;
    std::string pipelined(BLOCKSIZE * 4, 'p');
    send_all(relay.client.far_end, pipelined);
    std::thread peer([&] {
        usleep(300000);
        send_all(relay.server.far_end, "done");
    });
    Filebuf buf;
    EXPECT_EQ(1, body_collect(&buf, relay.connection, SIDE_SERVER, 4));
    peer.join();
    EXPECT_GT(relay.connection->client->in_len, 0);
    EXPECT_LE(relay.connection->client->in_len, BLOCKSIZE + socket_block_size());
}

TEST(ChunkedBodies, ReadIntoABuffer) {
    struct Case {
        const char* name;
        std::string wire;
        int expected;
        std::string data;
    };
    const Case cases[] = {
        {"two chunks", "5\r\nhello\r\n3\r\nabc\r\n0\r\n\r\n", 1, "helloabc"},
        {"extension and trailer", "5;name=v\r\nhello\r\n0\r\nX-Sum: 1\r\n\r\n", 1, "hello"},
        {"upper-case hex, leading zeros", "00000000000000000A\r\nabcdefghij\r\n0\r\n\r\n", 1, "abcdefghij"},
        {"no size", "zz\r\n", 0, ""},
        {"a bare newline after the size", "A\nabcdefghij\r\n0\r\n\r\n", 0, ""},
        {"a blank after the size", "5 \r\nhello\r\n0\r\n\r\n", 0, ""},
        {"a tab after the size", "5\t\r\nhello\r\n0\r\n\r\n", 0, ""},
        {"a blank before an extension", "5 ;x\r\nhello\r\n0\r\n\r\n", 0, ""},
        {"a bare newline after an extension", "5;x\nhello\r\n0\r\n\r\n", 0, ""},
        {"a carriage return inside an extension", "5;a\rb\r\nhello\r\n0\r\n\r\n", 0, ""},
        {"a sign", "+5\r\nhello\r\n0\r\n\r\n", 0, ""},
        {"a blank after the last size", "5\r\nhello\r\n0 \r\n\r\n", 0, "hello"},
        {"cut inside a chunk", "5\r\nhel", 0, "hel"},
        {"no last chunk", "5\r\nhello\r\n", 0, "hello"},
        {"no end after the data", "5\r\nhelloXY0\r\n\r\n", 0, "hello"},
        {"size line too long", std::string(70, '0') + "5\r\nhello\r\n0\r\n\r\n", 0, ""},
        {"size too large", "fffffffffffffffff\r\n", 0, ""},
        {"size past 63 bits", "8000000000000000\r\n", 0, ""},
        {"size that wraps 64 bits to 5", "10000000000000005\r\nhello\r\n0\r\n\r\n", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Relay relay;
        relay.ServerSendsAndEnds(c.wire);
        Filebuf buf;
        BodyReader reader(relay.connection, SIDE_SERVER, BODY_CHUNKED);
        int whole = http_collect_body(relay.connection, SIDE_SERVER, &reader, &buf, HTTP_BUFFER_CEILING) == COLLECT_WHOLE;
        EXPECT_EQ(c.expected, whole ? 1 : 0);
        EXPECT_EQ(c.expected == 0, (relay.connection->flags & CONN_FAILED) != 0);
        EXPECT_EQ(c.data, content(buf));
    }
}

TEST(ChunkedBodies, RelayedAfreshAndNeverEndedWhenCut) {
    struct Case {
        const char* name;
        std::string wire;
        std::string relayed;
        bool failed;
    };
    const Case cases[] = {
        {"whole", "5;x\r\nhello\r\n3\r\nabc\r\n0\r\nT: 1\r\n\r\n", "5\r\nhello\r\n3\r\nabc\r\n0\r\n\r\n", false},
        // Each piece read goes out as a chunk of its own.
        {"cut in the data", "5\r\nhello\r\n3\r\nab", "5\r\nhello\r\n2\r\nab\r\n", true},
        {"unreadable size", "5\r\nhello\r\nxyz\r\n", "5\r\nhello\r\n", true},
        {"a blank after a size", "5\r\nhello\r\n6 \r\n world\r\n0\r\n\r\n", "5\r\nhello\r\n", true},
        {"a bare newline after a size", "5\r\nhello\r\n6\n world\r\n0\r\n\r\n", "5\r\nhello\r\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Relay relay;
        relay.ServerSendsAndEnds(c.wire);
        body_relay(relay.connection, SIDE_SERVER, 0, BODY_CHUNKED);
        EXPECT_EQ(c.failed, (relay.connection->flags & CONN_FAILED) != 0);
        EXPECT_EQ(c.relayed, relay.ClientReceived());
    }
}

// A body already held, handed to the relay as it asks for it.
class HeldBody : public BodySource {
public:
    explicit HeldBody(const std::string& text) : text(text) {}
    int Next(char* data, int max) override {
        size_t n = std::min(text.size() - offset, static_cast<size_t>(max));
        memcpy(data, text.data() + offset, n);
        offset += n;
        return static_cast<int>(n);
    }
    bool Ended() const override { return offset == text.size(); }

private:
    std::string text;
    size_t offset = 0;
};

// A body framed afresh as chunks goes out a block at a time.
int64_t send_chunked(const std::string& body, CONNECTION_T* connection) {
    HeldBody held(body);
    RelayPlan plan;
    plan.chunked = true;
    return http_relay_body(connection, SIDE_SERVER, &held, plan);
}

TEST(ChunkedBodies, SendingInBlocks) {
    int saved = BLOCKSIZE;
    BLOCKSIZE = 4;
    struct Case {
        std::string body;
        std::string wire;
    };
    const Case cases[] = {{"", "0\r\n\r\n"}, {"abcdefghij", "4\r\nabcd\r\n4\r\nefgh\r\n2\r\nij\r\n0\r\n\r\n"}};
    for (const Case& c : cases) {
        Relay relay;
        EXPECT_EQ(static_cast<int64_t>(c.body.size()), send_chunked(c.body, relay.connection));
        EXPECT_EQ(c.wire, relay.ClientReceived());
    }
    BLOCKSIZE = saved;

    Relay detached;
    detached.connection->flags |= CONN_NO_CLIENT;
    Filebuf buf;
    buf.Add("abc", 3);
    EXPECT_EQ(3, send_chunked("abc", detached.connection));
    EXPECT_EQ(3, net_filebuf_send(&buf, detached.connection, SIDE_CLIENT));
    EXPECT_EQ(3, net_filebuf_send(&buf, detached.connection, SIDE_SERVER));
    EXPECT_EQ("", detached.ClientReceived());
    close(detached.server.far_end);
    detached.server.far_end = -1;
}

}  // namespace
