// The HTTP relay's decisions and body handling: what Accept-Encoding
// admits, the streaming decoder, the keep-alive and buffer decisions as
// tables, body framing, chunked bodies that break off, the download
// allowance, and local answers of the request stages.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <climits>
#include <string>

#include "core/filebuf.h"
#include "engine/cache/cache_relay.h"
#include "engine/http/content_coding.h"
#include "engine/http/header.h"
#include "engine/http/http_body.h"
#include "engine/http/proto_http.h"
#include "engine/net/connection.h"
#include "engine/net/network.h"
#include "engine/road/processors.h"
#include "engine/road/road.h"
#include "templates_test_support.h"
#include "test_support.h"

namespace {

// ---- Accept-Encoding and Content-Encoding ----

TEST(AcceptEncoding, TokensWithQualities) {
    struct Case {
        const char* accept;
        const char* coding;
        bool allowed;
    } cases[] = {
        {"gzip", "gzip", true},
        {"GZip", "gzip", true},
        {"deflate, gzip", "gzip", true},
        {"gzip;q=0", "gzip", false},
        {"gzip; q=0.000", "gzip", false},
        {"gzip ; q=0.001", "gzip", true},
        {"gzip;q=1.5", "gzip", false},
        {"gzip;q=x", "gzip", false},
        {"deflate;q=0.5, gzip;q=0", "deflate", true},
        {"*", "gzip", true},
        {"*;q=0", "gzip", false},
        {"*, gzip;q=0", "gzip", false},
        {"gzip;q=0, *", "gzip", false},
        {"identity", "gzip", false},
        {"x-gzip", "gzip", false},
        {"gzipped", "gzip", false},
        {"", "gzip", false},
        {NULL, "gzip", false},
        {",,gzip,,", "gzip", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.allowed, accept_encoding_allows(c.accept, c.coding)) << (c.accept ? c.accept : "NULL");
}

TEST(AcceptEncoding, ContentCodingNames) {
    struct Case {
        const char* value;
        int coding;
    } cases[] = {{"gzip", ENCODING_GZIP}, {" X-GZIP ", ENCODING_GZIP}, {"deflate", ENCODING_DEFLATE},
                 {"br", -1},          {"gzip, gzip", -1},         {NULL, -1}};
    for (const Case& c : cases) EXPECT_EQ(c.coding, content_coding_of(c.value)) << (c.value ? c.value : "NULL");
}

// ---- the streaming decoder ----

std::string sample_text() {
    std::string text;
    for (int i = 0; i < 5000; i++) text += "line " + std::to_string(i) + " of the sample\n";
    return text;
}

std::string coded(const std::string& plain, int coding) {
    Filebuf buf;
    fill(buf, plain);
    EXPECT_EQ(1, buf.Compress(coding));
    return content(buf);
}

std::string raw_deflate(const std::string& plain) {
    z_stream stream{};
    deflateInit2(&stream, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string out(plain.size() + 1024, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    stream.avail_in = static_cast<uInt>(plain.size());
    stream.next_out = reinterpret_cast<Bytef*>(&out[0]);
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// Feeds the coded bytes in pieces of `piece` bytes.
std::string inflate_in_pieces(Inflater& inflater, const std::string& bytes, size_t piece, bool* fed) {
    Filebuf out;
    *fed = true;
    for (size_t at = 0; at < bytes.size() && *fed; at += piece)
        *fed = inflater.Feed(bytes.data() + at, static_cast<int64_t>(std::min(piece, bytes.size() - at)), &out);
    return content(out);
}

TEST(Inflater, DecodesWhateverThePieces) {
    std::string plain = sample_text();
    struct Case {
        const char* name;
        int coding;
        std::string bytes;
        std::string expected;
    } cases[] = {
        {"gzip", ENCODING_GZIP, coded(plain, ENCODING_GZIP), plain},
        {"two gzip members", ENCODING_GZIP, coded("first ", ENCODING_GZIP) + coded("second", ENCODING_GZIP),
         "first second"},
        {"zlib-wrapped deflate", ENCODING_DEFLATE, coded(plain, ENCODING_DEFLATE), plain},
        {"raw deflate", ENCODING_DEFLATE, raw_deflate(plain), plain},
    };
    for (const Case& c : cases) {
        for (size_t piece : {size_t(1), size_t(7), size_t(65536)}) {
            Inflater inflater(c.coding, INT64_MAX);
            bool fed;
            std::string out = inflate_in_pieces(inflater, c.bytes, piece, &fed);
            EXPECT_TRUE(fed && inflater.Complete()) << c.name << " in pieces of " << piece;
            EXPECT_TRUE(out == c.expected) << c.name << " in pieces of " << piece;
        }
    }
}

TEST(Inflater, RefusesCutBrokenAndOversizedBodies) {
    std::string plain = sample_text();
    std::string gz = coded(plain, ENCODING_GZIP);
    bool fed;
    Inflater cut(ENCODING_GZIP, INT64_MAX);
    inflate_in_pieces(cut, gz.substr(0, gz.size() / 2), 100, &fed);
    EXPECT_TRUE(fed);
    EXPECT_FALSE(cut.Complete());

    Inflater trailing(ENCODING_DEFLATE, INT64_MAX);
    inflate_in_pieces(trailing, coded(plain, ENCODING_DEFLATE) + "junk", 100, &fed);
    EXPECT_FALSE(fed);

    Inflater garbage(ENCODING_GZIP, INT64_MAX);
    inflate_in_pieces(garbage, "this is not gzip at all", 5, &fed);
    EXPECT_FALSE(fed);

    Inflater capped(ENCODING_GZIP, 1000);
    inflate_in_pieces(capped, gz, 4096, &fed);
    EXPECT_FALSE(fed);
    EXPECT_TRUE(capped.TooLarge());
}

// ---- decisions ----

struct Exchange {
    Exchange() : connection(connection_new()) {
        connection->request = header_new();
        connection->request->type = HEADER_PROXY_REQUEST;
        connection->response = header_new();
        connection->response->type = HEADER_RESPONSE;
        connection->response->code = 200;
    }
    ~Exchange() {
        http_header_free(connection->request);
        http_header_free(connection->response);
        connection_free(connection);
    }
    CONNECTION_T* connection;
};

TEST(KeepAlive, ClientDecision) {
    struct Case {
        unsigned type;
        int version;
        int connection_header;
        int proxy_connection;
        int kept;
    } cases[] = {
        {HEADER_PROXY_REQUEST, HTTP_VERSION_1_1, KEEPALIVE_ABSENT, KEEPALIVE_ABSENT, 1},
        {HEADER_PROXY_REQUEST, HTTP_VERSION_1_0, KEEPALIVE_ABSENT, KEEPALIVE_ABSENT, 0},
        {HEADER_PROXY_REQUEST, HTTP_VERSION_1_0, KEEPALIVE_ABSENT, KEEPALIVE_ON, 1},
        {HEADER_PROXY_REQUEST, HTTP_VERSION_1_1, KEEPALIVE_CLOSE, KEEPALIVE_ON, 0},
        {HEADER_PROXY_REQUEST, HTTP_VERSION_1_1, KEEPALIVE_ON, KEEPALIVE_CLOSE, 0},
        {HEADER_ORIGIN_REQUEST, HTTP_VERSION_1_0, KEEPALIVE_ON, KEEPALIVE_ABSENT, 1},
        {HEADER_CONNECT, HTTP_VERSION_1_1, KEEPALIVE_ON, KEEPALIVE_ON, 0},
    };
    for (const Case& c : cases) {
        Exchange exchange;
        HEADER* request = exchange.connection->request;
        request->type = c.type;
        request->version = c.version;
        request->connection = c.connection_header;
        request->proxy_connection = c.proxy_connection;
        keepalive_check_client(exchange.connection);
        EXPECT_EQ(c.kept, exchange.connection->keepalive_client)
            << c.type << " " << c.version << " " << c.connection_header << " " << c.proxy_connection;
    }
}

TEST(KeepAlive, ServerDecision) {
    enum Framing { NONE, LENGTH, CHUNKED };
    struct Case {
        int code;
        bool head_request;
        int version;
        Framing framing;
        int connection_header;
        int server_kept;
        int client_kept;
    } cases[] = {
        {200, false, HTTP_VERSION_1_1, LENGTH, KEEPALIVE_ABSENT, 1, 1},
        {200, false, HTTP_VERSION_1_1, CHUNKED, KEEPALIVE_CLOSE, 0, 1},
        {200, false, HTTP_VERSION_1_0, LENGTH, KEEPALIVE_ABSENT, 0, 1},
        {200, false, HTTP_VERSION_1_0, LENGTH, KEEPALIVE_ON, 1, 1},
        // A body that ends with the connection keeps neither side...
        {200, false, HTTP_VERSION_1_1, NONE, KEEPALIVE_ON, 0, 0},
        // ...but answers that never have a body are not such bodies.
        {204, false, HTTP_VERSION_1_1, NONE, KEEPALIVE_ABSENT, 1, 1},
        {304, false, HTTP_VERSION_1_1, NONE, KEEPALIVE_ABSENT, 1, 1},
        {100, false, HTTP_VERSION_1_1, NONE, KEEPALIVE_ABSENT, 1, 1},
        {200, true, HTTP_VERSION_1_1, NONE, KEEPALIVE_ABSENT, 1, 1},
    };
    for (const Case& c : cases) {
        Exchange exchange;
        CONNECTION_T* connection = exchange.connection;
        connection->keepalive_client = 1;
        if (c.head_request) connection->flags |= CONN_HEAD;
        HEADER* response = connection->response;
        response->code = c.code;
        response->version = c.version;
        response->connection = c.connection_header;
        if (c.framing == LENGTH) response->flags |= HEADER_HAS_LENGTH;
        if (c.framing == CHUNKED) response->chunked = 1;
        keepalive_check_server(connection);
        EXPECT_EQ(c.server_kept, connection->keepalive_server) << c.code << " " << c.version << " " << c.framing;
        EXPECT_EQ(c.client_kept, connection->keepalive_client) << c.code << " " << c.version << " " << c.framing;
    }
}

int needs_the_body(CONNECTION_T*, Filebuf*) { return 1; }

TEST(BufferDecision, WhenTheWholeBodyIsNeeded) {
    struct Case {
        const char* name;
        int version;
        bool chunked;
        const char* content_encoding;
        const char* accept_encoding;
        unsigned flags;
        bool stage4;
        int buffered;
    } cases[] = {
        {"plain chunked to HTTP/1.1", HTTP_VERSION_1_1, true, NULL, NULL, 0, false, 0},
        {"chunked to HTTP/1.0", HTTP_VERSION_1_0, true, NULL, NULL, 0, false, 1},
        {"gzip the client takes", HTTP_VERSION_1_1, true, "gzip", "gzip, deflate", 0, false, 0},
        {"gzip the client refuses", HTTP_VERSION_1_1, true, "gzip", "gzip;q=0, deflate", 0, false, 1},
        {"gzip without Accept-Encoding", HTTP_VERSION_1_1, true, "gzip", NULL, 0, false, 1},
        {"gzip the proxy asked for", HTTP_VERSION_1_1, true, "gzip", "gzip", CONN_ENCODING_ASKED, false, 1},
        {"a stage-4 handler", HTTP_VERSION_1_1, true, NULL, NULL, 0, true, 1},
    };
    for (const Case& c : cases) {
        Exchange exchange;
        CONNECTION_T* connection = exchange.connection;
        connection->flags |= c.flags | CONN_PROCESS;
        connection->request->version = c.version;
        header_field_set(&connection->request->accept_encoding, c.accept_encoding);
        connection->response->chunked = c.chunked ? 1 : 0;
        header_field_set(&connection->response->content_encoding, c.content_encoding);
        if (c.stage4) processors.Add(needs_the_body, PROCESS_BUFFCHECK);
        EXPECT_EQ(c.buffered, buffer_check(connection)) << c.name;
        if (c.stage4) processors.Remove(needs_the_body);
        EXPECT_EQ(c.buffered == 0, (connection->flags & CONN_PROCESS) == 0) << c.name;
    }
}

TEST(BufferDecision, ABodyLongerThanTheDownloadBufferStreams) {
    Exchange exchange;
    exchange.connection->request->version = HTTP_VERSION_1_0;
    exchange.connection->response->flags |= HEADER_HAS_LENGTH;
    exchange.connection->response->content_length = 10;
    header_field_set(&exchange.connection->response->content_encoding, "gzip");
    // Without a general section the download buffer holds nothing.
    EXPECT_EQ(0, buffer_check(exchange.connection));
}

TEST(BodyFraming, FromTheHeadOfEitherSide) {
    struct Case {
        bool length;
        uint64_t content_length;
        bool chunked;
        int side;
        BodyFraming framing;
    } cases[] = {
        {true, 10, false, SIDE_CLIENT, BODY_LENGTH},   {true, 0, false, SIDE_SERVER, BODY_NONE},
        {false, 0, true, SIDE_CLIENT, BODY_CHUNKED},   {false, 0, true, SIDE_SERVER, BODY_CHUNKED},
        {false, 0, false, SIDE_CLIENT, BODY_NONE},     {false, 0, false, SIDE_SERVER, BODY_UNTIL_CLOSE},
    };
    for (const Case& c : cases) {
        HEADER* head = header_new();
        if (c.length) head->flags |= HEADER_HAS_LENGTH;
        head->content_length = c.content_length;
        head->chunked = c.chunked ? 1 : 0;
        EXPECT_EQ(c.framing, body_framing(head, c.side));
        http_header_free(head);
    }
}

// ---- bodies over sockets ----

// A connection with a client and a server socket, each one end of a
// socketpair; the test plays both peers.
class Peers {
public:
    Peers() : connection(connection_new()) {
        connection->client = new Socket(pair(&client_peer));
        connection->server = new Socket(pair(&server_peer));
        connection->client->SetTimeout(1);
        connection->server->SetTimeout(1);
        connection->request = header_new();
        connection->request->version = HTTP_VERSION_1_1;
        connection->response = header_new();
        connection->response->code = 200;
    }
    ~Peers() {
        delete connection->server;
        connection->server = NULL;
        http_header_free(connection->request);
        http_header_free(connection->response);
        connection->request = connection->response = NULL;
        net_close(connection);
        close(client_peer);
        if (server_peer >= 0) close(server_peer);
    }
    void server_sends(const std::string& bytes, bool end) {
        ASSERT_EQ(static_cast<ssize_t>(bytes.size()), write(server_peer, bytes.data(), bytes.size()));
        if (end) {
            close(server_peer);
            server_peer = -1;
        }
    }
    std::string client_received() {
        std::string bytes;
        char block[65536];
        ssize_t got;
        while ((got = recv(client_peer, block, sizeof(block), MSG_DONTWAIT)) > 0) bytes.append(block, got);
        return bytes;
    }

    CONNECTION_T* connection;
    int client_peer = -1;
    int server_peer = -1;

private:
    static int pair(int* peer) {
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) abort();
        *peer = ends[1];
        return ends[0];
    }
};

TEST(ChunkedRelay, AWholeBodyIsFramedAfreshAndTrailersAreRead) {
    Peers peers;
    peers.connection->response->chunked = 1;
    peers.server_sends("5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: t\r\n\r\nNEXT", false);
    EXPECT_EQ(11, http_transfer(peers.connection, SIDE_SERVER));
    EXPECT_FALSE(peers.connection->flags & CONN_FAILED);
    EXPECT_EQ("5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", peers.client_received());
    // What follows the trailer stays for the next answer.
    char next[5] = {0};
    EXPECT_EQ(4, peers.connection->server->Read(next, 4, 1));
    EXPECT_STREQ("NEXT", next);
}

TEST(ChunkedRelay, ABodyThatBreaksOffGetsNoLastChunk) {
    const char* cut_bodies[] = {"5\r\nhel", "5\r\nhello\r\nzz\r\n", "5\r\nhello\r\n"};
    for (const char* body : cut_bodies) {
        Peers peers;
        peers.connection->response->chunked = 1;
        peers.server_sends(body, true);
        http_transfer(peers.connection, SIDE_SERVER);
        EXPECT_TRUE(peers.connection->flags & CONN_FAILED) << body;
        EXPECT_EQ(std::string::npos, peers.client_received().find("0\r\n\r\n")) << body;
    }
}

TEST(BodyCollection, StopsPastTheLimitAndKeepsWhatItRead) {
    Peers peers;
    peers.connection->response->flags |= HEADER_HAS_LENGTH;
    peers.connection->response->content_length = 100000;
    peers.server_sends(std::string(100000, 'b'), false);
    BodyReader reader = body_reader_for(peers.connection, SIDE_SERVER);
    Filebuf buf;
    EXPECT_EQ(COLLECT_OVER_LIMIT, http_collect_body(peers.connection, SIDE_SERVER, &reader, &buf, 1000));
    EXPECT_GT(buf.size, 1000);
    RelayPlan plan;
    plan.prefix = &buf;
    http_relay_body(peers.connection, SIDE_SERVER, &reader, plan);
    EXPECT_FALSE(peers.connection->flags & CONN_FAILED);
    EXPECT_EQ(std::string(100000, 'b'), peers.client_received());
}

TEST(DownloadAllowance, OnlyABlockLargerThanTheRestIsRefused) {
    struct Case {
        uint64_t allowance;
        int block;
        int result;
        uint64_t left;
    } cases[] = {
        {100, 99, 0, 1},
        {100, 100, 0, 0},
        {100, 101, -1, 0},
        {CONN_UNLIMITED, 1 << 30, 0, CONN_UNLIMITED},
    };
    for (const Case& c : cases) {
        Exchange exchange;
        CONNECTION_T* connection = exchange.connection;
        connection->keepalive_client = 1;
        connection->download_limit = c.allowance;
        EXPECT_EQ(c.result, protocol_http_read_callback(connection, c.block, NULL));
        EXPECT_EQ(c.left, connection->download_limit);
        EXPECT_EQ(c.result == -1, (connection->flags & CONN_FAILED) != 0);
        EXPECT_EQ(c.result == -1 ? 0 : 1, connection->keepalive_client);
        EXPECT_EQ(static_cast<uint64_t>(c.block), connection->download_bytes);
    }
}

// ---- the request stages ----

int empties_the_body(CONNECTION_T* connection, Filebuf*) {
    connection->body->Resize(0);
    return 0;
}

int challenges(CONNECTION_T* connection, Filebuf*) {
    connection->response = header_new();
    connection->response->type = HEADER_RESPONSE;
    connection->response->code = 407;
    header_field_set(&connection->response->proxy_authenticate, "Basic realm=\"test\"");
    return 1;
}

int keeps_the_client(CONNECTION_T* connection, Filebuf*) {
    connection->keepalive_client = 1;
    return 0;
}

// A POST with its body buffered, from a client that is a socketpair.
class BufferedPost : public testing::Test {
protected:
    void SetUp() override {
        connection = client.connection;
        connection->request =
            http_header_parse_request("POST http://example.org/ HTTP/1.1\r\nContent-Length: 6\r\n\r\n");
        connection->body = new Filebuf;
        connection->body->Add("secret", 6);
    }
    void TearDown() override {
        delete connection->body;
        connection->body = NULL;
    }
    // process_request with the handler registered for the stage meanwhile.
    int process_with(processor_handler_t handler, int stage) {
        processors.Add(handler, stage);
        int result = process_request(connection, connection->body);
        processors.Remove(handler);
        return result;
    }

    ClientConnection client;
    CONNECTION_T* connection = NULL;
};

TEST_F(BufferedPost, ABodyEmptiedByStageOneGoesOnWithLengthZero) {
    EXPECT_EQ(1, process_with(empties_the_body, PROCESS_REQMOD));
    EXPECT_TRUE(connection->request->flags & HEADER_HAS_LENGTH);
    EXPECT_EQ(0u, connection->request->content_length);
}

TEST_F(BufferedPost, AHandlerCannotKeepAConnectionTheClientCloses) {
    connection->request->connection = KEEPALIVE_CLOSE;
    EXPECT_EQ(1, process_with(keeps_the_client, PROCESS_AUTH));
    EXPECT_EQ(0, connection->keepalive_client);
    connection->request->connection = KEEPALIVE_ON;
    EXPECT_EQ(1, process_with(keeps_the_client, PROCESS_AUTH));
    EXPECT_EQ(1, connection->keepalive_client);
}

TEST_F(BufferedPost, AChallengeNeverEchoesTheRequestBody) {
    EXPECT_EQ(0, process_with(challenges, PROCESS_AUTH));
    Answer answer(client.received());
    EXPECT_NE(std::string::npos, answer.head.find("HTTP/1.1 407 ")) << answer.head;
    EXPECT_NE(std::string::npos, answer.head.find("Content-Length: 0\r\n")) << answer.head;
    EXPECT_EQ("", answer.body);
    EXPECT_EQ(NULL, connection->response);
}

// ---- the response head's stage ----

// Renames the server's X-Old line: a stage-6 handler edits the raw head.
int renames_a_line(CONNECTION_T*, Filebuf* head) {
    std::string text(head->data, static_cast<size_t>(head->size));
    size_t at = text.find("X-Old:");
    if (at != std::string::npos) head->Replace(static_cast<int64_t>(at), static_cast<int64_t>(at + 5), "X-New");
    return 0;
}

// The client's answer to a GET whose server answers with an X-Old line,
// the handler registered for stage 6 meanwhile when one is given.
Answer relayed_with(processor_handler_t response_head_handler) {
    Peers peers;
    http_header_free(peers.connection->response);
    peers.connection->response = NULL;
    http_header_free(peers.connection->request);
    peers.connection->request = http_header_parse_request("GET http://example.org/ HTTP/1.1\r\n\r\n");
    peers.server_sends("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Old: kept\r\n\r\nok", false);
    if (response_head_handler != NULL) processors.Add(response_head_handler, PROCESS_RESPHEADER);
    protocol_http(peers.connection);
    if (response_head_handler != NULL) processors.Remove(response_head_handler);
    return Answer(peers.client_received());
}

TEST(ResponseHeadStage, AHandlerEditsTheHeadBeforeItIsRead) {
    Answer edited = relayed_with(renames_a_line);
    EXPECT_EQ("kept", edited.field("X-New")) << edited.head;
    EXPECT_EQ("", edited.field("X-Old")) << edited.head;
    EXPECT_EQ("ok", edited.body);
    Answer plain = relayed_with(NULL);
    EXPECT_EQ("kept", plain.field("X-Old")) << plain.head;
    EXPECT_EQ("ok", plain.body);
}

// ---- the worker's keep-alive wait ----

TEST(KeepAliveWait, TheFormulaInMillisecondsWithoutOverflow) {
    struct Case {
        int slot, threads, pool_timeout, factor, ms;
    } cases[] = {
        {0, 16384, 1, 1, 1000},
        {1, 16384, 1, 1, 999},
        {0, 16384, 30, 1, 30000},
        {100, 16384, 3600, 1, 3556321},
        {100, 16384, 3600, 0, 3556321},  // a factor below 1 counts as 1
        {100, 16384, 3600, 10, 3372204},
        {20000, 16384, 30, 1, 0},        // a slot beyond the table
        {16383, 16384, INT_MAX, 1, 65538000},
        {0, 16384, INT_MAX, INT_MAX, 86400000},
        {1, INT_MAX, INT_MAX, INT_MAX, 86400000},
        {1, 2, INT_MAX, 1, 86400000},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.ms, keepalive_wait_ms(c.slot, c.threads, c.pool_timeout, c.factor))
            << c.slot << " " << c.threads << " " << c.pool_timeout << " " << c.factor;
}

}  // namespace
