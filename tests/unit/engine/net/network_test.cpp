// The network layer over loopback peers: outgoing connections, listeners
// and accepting, the host-name cache, the tunnel, TLS reads, the connection
// record and the network section. The body readers that the relays use have
// tests of their own (engine/http/body_readers_test.cpp).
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
#include <algorithm>
#include <cstring>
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
#include "engine/net/net_test_peers.h"
#include "engine/net/network.h"
#include "engine/net/socket.h"
#include "engine/net/tunnel.h"
#include "engine/settings/network_section.h"
#include "test_support.h"

namespace {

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
    EXPECT_TRUE(connection->variables.Empty());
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
