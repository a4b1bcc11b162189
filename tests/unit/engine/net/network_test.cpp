// The network layer over loopback peers: outgoing connections, listeners
// and accepting, the host-name cache, the relays and the tunnel, and the
// connection record.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <algorithm>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/main.h"
#include "config/document.h"
#include "config/schema.h"
#include "config_test_support.h"
#include "core/compat.h"
#include "core/filebuf.h"
#include "core/global.h"
#include "core/hash.h"
#include "core/log.h"
#include "core/mem.h"
#include "core/misc.h"
#include "core/options.h"
#include "core/ssl.h"
#include "core/stats.h"
#include "engine/http/header.h"
#include "engine/http/http_body.h"
#include "engine/http/proto_http.h"
#include "engine/net/connect.h"
#include "engine/net/connection.h"
#include "engine/net/dnscache.h"
#include "engine/net/listeners.h"
#include "engine/net/network.h"
#include "engine/net/socket.h"
#include "engine/net/tunnel.h"
#include "engine/settings/network_section.h"
#include "test_support.h"

namespace {

// A listening socket on 127.0.0.1 and a free port.
int loopback_listener(int* port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address;
    memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 64) != 0 ||
        getsockname(fd, reinterpret_cast<struct sockaddr*>(&address), &length) != 0)
        abort();
    *port = ntohs(address.sin_port);
    return fd;
}

int free_port() {
    int port;
    close(loopback_listener(&port));
    return port;
}

int connect_loopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address;
    memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) != 0) abort();
    return fd;
}

// Two ends of one loopback TCP connection.
struct TcpPair {
    int near_end;
    int far_end;
};

TcpPair tcp_pair() {
    int port;
    int listener = loopback_listener(&port);
    TcpPair pair;
    pair.far_end = connect_loopback(port);
    pair.near_end = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
    close(listener);
    return pair;
}

// Closes with a reset instead of a clean end of stream.
void close_with_reset(int fd) {
    struct linger abort_close = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_close, sizeof(abort_close));
    close(fd);
}

std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(n, '\0');
    for (char& c : bytes) c = static_cast<char>(generator());
    return bytes;
}

// A connection whose server socket reads from `server_peer`'s other end and
// whose client socket writes to `client_peer`'s other end.
class Relay {
public:
    Relay() {
        server = tcp_pair();
        client = tcp_pair();
        connection = connection_new();
        connection->server = new Socket(server.near_end);
        connection->client = new Socket(client.near_end);
        connection->server->SetTimeout(1);
        connection->client->SetTimeout(1);
    }
    ~Relay() {
        delete connection->server;
        connection->server = NULL;
        net_close(connection);
        if (server.far_end >= 0) close(server.far_end);
        if (client.far_end >= 0) close(client.far_end);
    }
    // The server sends these bytes and ends its stream.
    void ServerSendsAndEnds(const std::string& bytes) {
        send_all(server.far_end, bytes);
        close(server.far_end);
        server.far_end = -1;
    }
    // Everything the client was sent: its socket is closed to end the stream.
    std::string ClientReceived() {
        delete connection->client;
        connection->client = NULL;
        return receive_all(client.far_end);
    }
    TcpPair server;
    TcpPair client;
    CONNECTION_T* connection;
};

// What the server peer does with a body of `total` bytes.
enum PeerEnding { PEER_COMPLETE, PEER_EARLY_END, PEER_STALL, PEER_RESET };

const char* ending_name(PeerEnding ending) {
    static const char* const names[] = {"complete", "early end", "stall", "reset"};
    return names[ending];
}

// Sends the body as the ending asks; the stall keeps the connection open
// until the relay has given up.
std::thread serve_body(int& fd, const std::string& body, PeerEnding ending, bool close_when_complete) {
    return std::thread([&fd, body, ending, close_when_complete] {
        std::string sent = ending == PEER_COMPLETE ? body : body.substr(0, body.size() / 2);
        send_all(fd, sent);
        if (ending == PEER_RESET) {
            usleep(100000);
            close_with_reset(fd);
            fd = -1;
        } else if (ending == PEER_EARLY_END || (ending == PEER_COMPLETE && close_when_complete)) {
            close(fd);
            fd = -1;
        }
    });
}

const std::string BODY = random_bytes(200000, 7);

// The value of a global statistics counter (the groups are made on first use).
uint64_t counter(const char* group, const char* name) {
    if (global->stats.Find("network") == NULL) globalstats_init();
    return global->stats.Increment(group, name, 0);
}

TEST(NetConnect, ResultsAsATable) {
    int closed_port = free_port();
    int open_port;
    int listener = loopback_listener(&open_port);
    std::string unknown = std::string(70, 'a') + ".example";  // a label no resolver is asked about
    struct Case {
        const char* host;
        int port;
        int expected;
    };
    const Case cases[] = {
        {NULL, 80, NET_ERR_ADDRESS},
        {"", 80, NET_ERR_ADDRESS},
        {"127.0.0.1", 0, NET_ERR_ADDRESS},
        {"127.0.0.1", -5, NET_ERR_ADDRESS},
        {"127.0.0.1", 70000, NET_ERR_ADDRESS},
        {unknown.c_str(), 80, NET_ERR_DNS},
        {"127.0.0.1", closed_port, NET_ERR_CONNECT},
    };
    uint64_t failed = counter("network", "failed connections");
    uint64_t dns_failures = counter("network", "DNS failures");
    uint64_t succeeded = counter("network", "successful connections");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host != NULL ? c.host : "(null)");
        EXPECT_EQ(c.expected, net_connect(c.host, c.port, 2));
    }
    EXPECT_EQ(failed + 7, counter("network", "failed connections"));
    EXPECT_EQ(dns_failures + 1, counter("network", "DNS failures"));
    int fd = net_connect("localhost", open_port, 2);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_FALSE(fcntl(fd, F_GETFL) & O_NONBLOCK) << "blocking again once connected";
    close(fd);
    struct in_addr source;
    inet_pton(AF_INET, "127.0.0.1", &source);
    fd = net_connect("127.0.0.1", open_port, source, 2);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(succeeded + 2, counter("network", "successful connections"));
    close(listener);
}

TEST(NetListen, LogsItsSettingsAndRefusesTheTwentyFirst) {
    net_init();
    std::vector<int> ports;
    for (int i = 0; i < NET_MAX_LISTENERS + 1; i++) ports.push_back(free_port());
    {
        // Buffer sizes set by -b are applied and logged.
        const int saved_snd = SND_BUF, saved_rcv = RCV_BUF;
        SND_BUF = RCV_BUF = 8191;
        LogCapture log;
        EXPECT_EQ(0, net_listen(ports[0], "127.0.0.1"));
        SND_BUF = saved_snd;
        RCV_BUF = saved_rcv;
        std::string text = log.text();
        for (const std::string& expected :
             {std::string("default system somaxconn: "),
              std::string("System Default TCP Buffer size for client->corvadine->website "),
              std::string("System Default TCP Buffer size for client<-corvadine<-website "),
              std::string("TCP Buffer size for client->corvadine->website in bytes Requested[8190], Allowed["),
              std::string("System Default TCP_KEEPIDLE "), std::string("Changed TCP_KEEPIDLE to 900 seconds"),
              std::string("Changed TCP_KEEPINTVL to 60 seconds"), std::string("Changed TCP_KEEPCNT to 6 probes"),
              "listening on 127.0.0.1:" + std::to_string(ports[0])})
            EXPECT_NE(std::string::npos, text.find(expected)) << expected;
    }
    // Other tests run beside this one and may take a port between free_port
    // and the bind: a port found taken is replaced by a fresh one.
    for (int i = 1; i < NET_MAX_LISTENERS; i++) {
        int index = net_listen(ports[i], "127.0.0.1");
        for (int retry = 0; index < 0 && retry < 5; retry++) index = net_listen(ports[i] = free_port(), "127.0.0.1");
        ASSERT_EQ(i, index);
    }
    EXPECT_EQ(NET_MAX_LISTENERS, net_listener_count());
    {
        LogCapture log;
        EXPECT_EQ(-1, net_listen(ports[NET_MAX_LISTENERS], "127.0.0.1"));
        std::string where = "127.0.0.1:" + std::to_string(ports[NET_MAX_LISTENERS]);
        EXPECT_TRUE(log.contains("error: failed to bind to " + where));
        EXPECT_TRUE(log.contains("error: network: cannot listen on " + where + ": all 20 listeners are open"));
    }
    net_listen_closeall();
    struct Case {
        int port;
        const char* address;
        const char* shown;
        const char* reason;
    };
    int taken_port = 0;
    int taken = loopback_listener(&taken_port);
    const Case refused[] = {{ports[0], "999.1.1.1", "999.1.1.1", "not an IPv4 address"},
                            {0, NULL, "0.0.0.0", "no such port"},
                            {70000, "", "0.0.0.0", "no such port"},
                            {taken_port, "127.0.0.1", "127.0.0.1", "bind: Address already in use"}};
    for (const Case& c : refused) {
        LogCapture log;
        EXPECT_EQ(-1, net_listen(c.port, c.address));
        std::string where = std::string(c.shown) + ":" + std::to_string(c.port);
        EXPECT_TRUE(log.contains("error: failed to bind to " + where)) << where;
        EXPECT_TRUE(log.contains("error: network: cannot listen on " + where + ": " + c.reason)) << log.text();
    }
    close(taken);
    EXPECT_EQ(0, net_listener_count());
    net_init();
}

bool descriptor_flags_show_cloexec(int fd) {
    std::string info = read_file("/proc/self/fdinfo/" + std::to_string(fd));
    size_t at = info.find("flags:");
    if (at == std::string::npos) return false;
    unsigned long flags = strtoul(info.c_str() + at + 6, NULL, 8);
    return (flags & O_CLOEXEC) != 0;
}

TEST(NetAccept, BuildsTheRecordOfABlockingCloseOnExecSocket) {
    net_init();
    int port = free_port();
    ASSERT_EQ(0, net_listen(port, "127.0.0.1"));
    EXPECT_EQ(nullptr, net_accept(0)) << "nobody there";
    int client = connect_loopback(port);
    CONNECTION_T* connection = net_accept(2);
    ASSERT_NE(nullptr, connection);
    EXPECT_FALSE(net_accept_failing());
    EXPECT_STREQ("127.0.0.1", connection->client_ip);
    EXPECT_STREQ("127.0.0.1", connection->interface_ip);
    EXPECT_EQ(port, connection->interface_port);
    ASSERT_NE(nullptr, connection->client);
    int fd = connection->client->fd;
    EXPECT_TRUE(descriptor_flags_show_cloexec(fd));
    EXPECT_FALSE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    connection->requests = 3;
    {
        LogCapture log;
        net_close(connection);
        EXPECT_NE(std::string::npos, log.text().find("127.0.0.1 disconnected after making 3 requests"));
    }
    EXPECT_EQ("", receive_all(client)) << "the client sees the end of the stream";
    close(client);
    net_listen_closeall();
    net_init();
}

class HostCache : public ::testing::Test {
protected:
    void SetUp() override { Drop("localhost"); }
    static void Drop(const char* key) {
        pthread_mutex_lock(&global->dnscache_mutex);
        hash_purge(global->dnscache, key);
        pthread_mutex_unlock(&global->dnscache_mutex);
    }
    static HASH_LIST* Entry(const char* key) {
        pthread_mutex_lock(&global->dnscache_mutex);
        HASH_LIST* entry = hash_search(global->dnscache, key);
        pthread_mutex_unlock(&global->dnscache_mutex);
        return entry;
    }
    // The log lines of one look-up, and whether it resolved to 127.0.0.1.
    static std::string Resolve(const char* host, bool* loopback) {
        DebugLog log;
        HOSTENT* result = net_dns(host);
        *loopback = result != NULL && memcmp(result->addr, "\x7f\x00\x00\x01", 4) == 0;
        hostent_free(result);
        return log.text();
    }
};

TEST_F(HostCache, InsertThenHitAndNeverADottedQuad) {
    uint64_t hits = counter("DNS cache", "hit");
    uint64_t misses = counter("DNS cache", "miss");
    bool loopback = false;
    EXPECT_NE(std::string::npos,
              Resolve("localhost", &loopback).find("DNS: cache: insert: localhost -> 127.0.0.1"));
    EXPECT_TRUE(loopback);
    EXPECT_NE(std::string::npos, Resolve("LocalHost", &loopback).find("DNS: cache: hit: localhost -> 127.0.0.1"));
    EXPECT_TRUE(loopback);

    EXPECT_EQ("", Resolve("127.0.0.1", &loopback));
    EXPECT_TRUE(loopback);
    EXPECT_EQ(nullptr, Entry("127.0.0.1"));
    EXPECT_EQ(hits + 1, counter("DNS cache", "hit"));
    EXPECT_EQ(misses + 1, counter("DNS cache", "miss"));

    std::string unknown = std::string(70, 'b') + ".example";
    EXPECT_NE(std::string::npos, Resolve(unknown.c_str(), &loopback).find("DNS: failed: " + unknown));
    EXPECT_FALSE(loopback);
    EXPECT_EQ(nullptr, Entry(unknown.c_str())) << "failures are not cached";
}

TEST_F(HostCache, EntriesExpireAfterAnHour) {
    bool loopback;
    Resolve("localhost", &loopback);
    ASSERT_NE(nullptr, Entry("localhost"));
    Entry("localhost")->time = time(NULL) - DNSCACHE_MAX_AGE;
    EXPECT_NE(std::string::npos, Resolve("localhost", &loopback).find("cache: hit"));
    dnscache_clean(NULL);
    ASSERT_NE(nullptr, Entry("localhost")) << "an hour old is not older than an hour";
    Entry("localhost")->time = time(NULL) - DNSCACHE_MAX_AGE - 1;
    EXPECT_NE(std::string::npos, Resolve("localhost", &loopback).find("cache: insert"));
    Entry("localhost")->time = time(NULL) - DNSCACHE_MAX_AGE - 1;
    dnscache_clean(NULL);
    EXPECT_EQ(nullptr, Entry("localhost"));
}

// The body readers the relay uses, over a body of `len` bytes of the server
// side (-1: up to the end of the stream): collected into buf (NULL: read and
// thrown away), 1 when it arrived whole, else 0; or relayed to the other
// side, the bytes read.
int body_collect(Filebuf* buf, CONNECTION_T* connection, int side, int64_t len,
                 int64_t limit = HTTP_BUFFER_CEILING) {
    BodyReader reader(connection, side, len == -1 ? BODY_UNTIL_CLOSE : BODY_LENGTH,
                      len == -1 ? 0 : static_cast<uint64_t>(len));
    Filebuf discarded;
    return http_collect_body(connection, side, &reader, buf != NULL ? buf : &discarded, limit) == COLLECT_WHOLE ? 1 : 0;
}

int64_t body_relay(CONNECTION_T* connection, int side, int64_t len, BodyFraming framing = BODY_LENGTH) {
    if (len == -1) framing = BODY_UNTIL_CLOSE;
    BodyReader reader(connection, side, framing, len == -1 ? 0 : static_cast<uint64_t>(len));
    RelayPlan plan;
    plan.chunked = framing == BODY_CHUNKED;
    return http_relay_body(connection, side, &reader, plan);
}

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

TEST(Tunnel, EchoesOneMebibyteBothWays) {
    Relay relay;
    const std::string upload = random_bytes(1 << 20, 11);
    // The server echoes everything and ends when the client's stream ends.
    std::thread echo([&] {
        char block[65536];
        ssize_t n;
        while ((n = read(relay.server.far_end, block, sizeof(block))) > 0) send_all(relay.server.far_end, std::string(block, n));
        close(relay.server.far_end);
        relay.server.far_end = -1;
    });
    std::string echoed;
    std::thread client([&] {
        std::thread reader([&] { echoed = receive_all(relay.client.far_end); });
        send_all(relay.client.far_end, upload);
        shutdown(relay.client.far_end, SHUT_WR);
        reader.join();
    });
    int64_t moved = net_proxy(relay.connection, -1);
    echo.join();
    delete relay.connection->client;
    relay.connection->client = NULL;
    client.join();
    EXPECT_EQ(2 * static_cast<int64_t>(upload.size()), moved);
    EXPECT_TRUE(echoed == upload);
}

TEST(Tunnel, AnAnswerAfterTheClientsEndStillArrives) {
    Relay relay;
    std::thread server([&] {
        std::string request = receive_all(relay.server.far_end);  // until the passed-on end
        send_all(relay.server.far_end, "answer to " + request);
        close(relay.server.far_end);
        relay.server.far_end = -1;
    });
    send_all(relay.client.far_end, "question");
    shutdown(relay.client.far_end, SHUT_WR);
    int64_t moved = net_proxy(relay.connection, -1);
    server.join();
    EXPECT_EQ("answer to question", relay.ClientReceived());
    EXPECT_EQ(8 + 18, moved);
}

// Bytes the proxy already buffered (read together with the CONNECT head)
// go first; the rest, moved by splicing, follows in order.
TEST(Tunnel, BufferedBytesGoBeforeSplicedOnes) {
    Relay relay;
    relay.connection->client->PushFront("early-", 6);
    send_all(relay.client.far_end, "late");
    shutdown(relay.client.far_end, SHUT_WR);
    std::string received;
    std::thread server([&] {
        received = receive_all(relay.server.far_end);
        close(relay.server.far_end);
        relay.server.far_end = -1;
    });
    EXPECT_EQ(10, net_proxy(relay.connection, -1));
    server.join();
    EXPECT_EQ("early-late", received);
    EXPECT_EQ(10u, relay.connection->server->bytes_out);
}

// A client that stops reading while the server keeps sending ends the
// tunnel after the I/O time-out; it never holds the worker for good.
TEST(Tunnel, AClientThatStopsReadingTimesOut) {
    Relay relay;
    std::atomic<bool> sending(true);
    std::thread server([&] {
        const std::string block(65536, 's');
        while (sending && send(relay.server.far_end, block.data(), block.size(), MSG_NOSIGNAL) > 0) {
        }
    });
    auto tunnel = std::async(std::launch::async, [&] { return net_proxy(relay.connection, -1); });
    ASSERT_EQ(std::future_status::ready, tunnel.wait_for(std::chrono::seconds(30)));
    EXPECT_GT(tunnel.get(), 0);
    sending = false;
    shutdown(relay.server.far_end, SHUT_RDWR);
    server.join();
}

TEST(Tunnel, ALimitStopsIt) {
    Relay relay;
    send_all(relay.client.far_end, "0123456789");
    EXPECT_EQ(4, net_proxy(relay.connection, 4));
}

// openssl s_server with a certificate made for the test. With -WWW it serves
// files from the test's directory and closes; otherwise it sends what the
// test writes to its standard input and keeps the connection open.
class TlsServer {
public:
    TlsServer(const std::string& openssl, const ScratchDir& dir, bool www) : port(free_port()) {
        std::string make_certificate = "cd '" + dir.path() + "' && '" + openssl +
                                       "' req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                                       "-keyout key.pem -out cert.pem -days 1 -subj /CN=localhost >/dev/null 2>&1";
        int input[2];
        if (run_shell(make_certificate) != 0 || pipe2(input, O_CLOEXEC) != 0) return;
        std::string accept = "127.0.0.1:" + std::to_string(port);
        pid = fork();
        if (pid == 0) {
            if (chdir(dir.path().c_str()) != 0) _exit(1);
            int null = open("/dev/null", O_RDWR);
            dup2(input[0], 0);
            dup2(null, 1);
            dup2(null, 2);
            execl(openssl.c_str(), "openssl", "s_server", "-accept", accept.c_str(), "-cert", "cert.pem", "-key",
                  "key.pem", "-quiet", www ? "-WWW" : (char*)NULL, (char*)NULL);
            _exit(1);
        }
        close(input[0]);
        stdin_fd = input[1];
    }
    ~TlsServer() {
        if (stdin_fd >= 0) close(stdin_fd);
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        waitpid(pid, NULL, 0);
    }
    // A connection through the client socket's TLS once the server listens.
    CONNECTION_T* Connect() const {
        for (int attempt = 0; pid > 0 && attempt < 100; attempt++) {
            int fd = net_connect("127.0.0.1", port, 2);
            if (fd < 0) {
                usleep(100000);
                continue;
            }
            CONNECTION_T* connection = connection_new();
            connection->server = new Socket(fd);
            if (connection->server->Encrypt(SOCKET_SSL_CLIENT, "localhost") == 1) return connection;
            delete connection->server;
            connection_free(connection);
            return NULL;
        }
        return NULL;
    }
    int port;
    pid_t pid = -1;
    int stdin_fd = -1;
};

void close_server_side(CONNECTION_T* connection) {
    delete connection->server;
    connection->server = NULL;
    connection_free(connection);
}

class Tls : public ::testing::Test {
protected:
    void SetUp() override {
        openssl = find_program("openssl");
        if (openssl.empty()) GTEST_SKIP() << "openssl is not installed";
        SSL_thread_setup();
    }
    std::string openssl;
    ScratchDir dir;
    const std::string body = random_bytes(1 << 20, 3);
};

// The server keeps the connection open after the body: bytes left inside
// the TLS session at the end must count as buffered, or the read would wait
// on a silent descriptor until its time-out.
TEST_F(Tls, ACountedMebibyteArrivesWithoutAStallAtTheEnd) {
    TlsServer server(openssl, dir, false);
    CONNECTION_T* connection = server.Connect();
    ASSERT_NE(nullptr, connection) << "s_server did not start";
    connection->server->SetTimeout(3);
    std::thread feeder([&] {
        for (size_t written = 0; written < body.size();) {
            ssize_t n = write(server.stdin_fd, body.data() + written, body.size() - written);
            if (n <= 0) break;
            written += n;
        }
    });
    auto start = std::chrono::steady_clock::now();
    Filebuf received;
    EXPECT_EQ(1, body_collect(&received, connection, SIDE_SERVER, static_cast<int64_t>(body.size())));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << "no stall at the end";
    feeder.join();
    EXPECT_EQ(body.size(), static_cast<size_t>(received.size));
    EXPECT_TRUE(content(received) == body);
    EXPECT_FALSE(connection->flags & CONN_FAILED);
    close_server_side(connection);
}

TEST_F(Tls, AFileReadUntilTheServerCloses) {
    write_file(dir.file("body.bin"), body);
    TlsServer server(openssl, dir, true);
    CONNECTION_T* connection = server.Connect();
    ASSERT_NE(nullptr, connection) << "s_server did not start";
    ASSERT_EQ(26, connection->server->PutSock("GET /body.bin HTTP/1.0\r\n\r\n"));
    char line[256];
    int got;
    while ((got = connection->server->GetLine(line, sizeof(line), 10)) > 2) {
    }
    ASSERT_EQ(2, got) << "the empty line after the head";
    Filebuf received;
    EXPECT_EQ(1, body_collect(&received, connection, SIDE_SERVER, -1)) << "ended by close_notify";
    EXPECT_TRUE(content(received) == body);
    close_server_side(connection);
}

TEST(ConnectionRecord, StartsEmptyWithUnlimitedAllowances) {
    CONNECTION_T* connection = connection_new();
    EXPECT_EQ(CONN_UNLIMITED, connection->download_limit);
    EXPECT_EQ(CONN_UNLIMITED, connection->upload_limit);
    EXPECT_EQ(FORWARD_DIRECT, connection->forward_type);
    EXPECT_EQ(0u, connection->flags);
    EXPECT_EQ(0u, connection->access_flags);
    EXPECT_EQ(nullptr, connection->client);
    EXPECT_TRUE(connection->variables.empty());
    connection->username = xstrdup("user@127.0.0.1");
    connection->proxy_host = xstrdup("upstream");
    connection_free(connection);
    net_close(NULL);
}

TEST(ConnectionRecord, AllowancesAreTakenIn64Bits) {
    struct Case {
        uint64_t allowance;
        uint64_t taken;
        bool ok;
        uint64_t left;
    };
    const Case cases[] = {
        {CONN_UNLIMITED, UINT64_C(5) << 40, true, CONN_UNLIMITED},
        {UINT64_C(6) << 30, UINT64_C(5) << 30, true, UINT64_C(1) << 30},
        {100, 99, true, 1},
        {100, 100, true, 0},
        {0, 0, true, 0},
        {100, 101, false, 0},
    };
    for (const Case& c : cases) {
        uint64_t allowance = c.allowance;
        EXPECT_EQ(c.ok, connection_allowance_take(&allowance, c.taken));
        EXPECT_EQ(c.left, allowance);
    }
}

TEST(AcceptLoop, ClientIdsSkipZero) {
    unsigned saved = clientid;
    clientid = 4294967294u;
    EXPECT_EQ(4294967294u, clientid_next());
    EXPECT_EQ(4294967295u, clientid_next());
    EXPECT_EQ(1u, clientid_next());
    EXPECT_EQ(2u, clientid_next());
    clientid = saved;
}

}  // namespace

namespace {

// The network section built from the shipped schema and loaded from a document.
TEST(NetworkSectionTest, OpensItsListenersAndChoosesSourceAddressesByProfile) {
    auto schema = parse_xml(read_file(std::string(CORVADINE_SOURCE_DIR) + "conf/section.xml"));
    tinyxml2::XMLDocument* previous = sectionxml;
    sectionxml = schema.get();
    NetworkSection section;
    int open_port = free_port();
    int disabled_port = free_port();
    auto document = parse_xml(
        "<corvadine><network>"
        "<listen><enabled>true</enabled><comment/><port>" + std::to_string(open_port) +
        "</port><address>127.0.0.1</address></listen>"
        "<listen><enabled>true</enabled><comment/><port>-1</port><address/></listen>"
        "<listen><enabled>false</enabled><comment/><port>" + std::to_string(disabled_port) +
        "</port><address>127.0.0.1</address></listen>"
        "<interface><enabled>true</enabled><comment/><profiles>!guest,staff</profiles>"
        "<address>127.0.0.2</address></interface>"
        "<interface><enabled>false</enabled><comment/><profiles/><address>127.0.0.3</address></interface>"
        "<interface><enabled>true</enabled><comment/><profiles/><address>127.0.0.1</address></interface>"
        "</network></corvadine>");
    ASSERT_EQ(0, section.load(document.get(), 1));

    net_init();
    {
        LogCapture log;
        EXPECT_EQ(1, section.check()) << "rules tried";
        EXPECT_EQ(1, log.count("listening on "));
        EXPECT_TRUE(log.contains("listening on 127.0.0.1:" + std::to_string(open_port)));
        EXPECT_FALSE(log.contains("failed to bind"));
    }
    // A later load that drops the rule leaves the listener open: listeners
    // change with a restart only.
    auto without_listeners = parse_xml("<corvadine><network/></corvadine>");
    ASSERT_EQ(0, section.load(without_listeners.get(), LOAD_REPLACE));
    EXPECT_EQ(1, net_listener_count());
    for (int i = 0; i < 2; i++) {
        int client = connect_loopback(open_port);
        CONNECTION_T* accepted = net_accept(2);
        ASSERT_NE(nullptr, accepted);
        net_close(accepted);
        close(client);
        ASSERT_EQ(0, section.load(document.get(), LOAD_REPLACE));
    }
    net_listen_closeall();
    EXPECT_EQ(0, net_listener_count());
    net_init();

    struct Case {
        std::vector<std::string> profiles;
        const char* expected;
    };
    // "!guest,staff": a guest is refused at once; anyone else matches (a list
    // holding a "!" entry that ends undecided matches).
    const Case cases[] = {{{"staff"}, "127.0.0.2"}, {{"staff", "guest"}, "127.0.0.1"}, {{}, "127.0.0.2"}};
    for (const Case& c : cases) {
        CONNECTION_T* connection = connection_new();
        connection->profiles.assign(c.profiles.begin(), c.profiles.end());
        LogCapture log;
        struct in_addr source = section.interface_select(connection);
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &source, text, sizeof(text));
        EXPECT_STREQ(c.expected, text);
        EXPECT_TRUE(log.contains(std::string("binding outgoing connection to ") + c.expected));
        connection_free(connection);
    }
    sectionxml = previous;
}

}  // namespace
