// The server pool over socket pairs: hand-out by key, sockets that must not
// be parked or handed out, eviction and the "inadequate" warning, expiry by
// the cleaner, and concurrent use.
#include "engine/net/serverpool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "config/document.h"
#include "core/flow_runtime.h"
#include "core/flow_test_support.h"
#include "core/global.h"
#include "core/performance.h"
#include "core/stats.h"
#include "engine/net/connection.h"
#include "engine/net/socket.h"
#include "engine/settings/general.h"
#include "pool_test_support.h"
#include "shipped_sections_support.h"

namespace {

serverpool_key_t base_key() {
    serverpool_key_t key("http", "www.example.org", 80, "alice", "secret");
    key.forward_type = FORWARD_HTTP;
    key.route_host = "proxy.example.net";
    key.route_port = 3128;
    inet_pton(AF_INET, "127.0.0.1", &key.source);
    return key;
}

// A pooled socket and the server's end of it.
struct ServerSide {
    Socket* socket;
    int peer;
};

ServerSide server_socket() {
    DescriptorPair pair = unix_pair();
    return {new Socket(pair.ours), pair.peer};
}

uint64_t pool_statistic(const char* name) {
    if (global->stats.Find("connection pool") == NULL) globalstats_init();
    return global->stats.Increment("connection pool", name, 0);
}

TEST(ServerPoolKey, EveryFieldOfTheKeyDecidesTheHandOut) {
    struct Case {
        const char* name;
        std::function<void(serverpool_key_t&)> change;
        bool same;
    } cases[] = {
        {"the same key", [](serverpool_key_t&) {}, true},
        {"scheme in capitals", [](serverpool_key_t& k) { k.protocol = "HTTP"; }, true},
        {"host in capitals", [](serverpool_key_t& k) { k.host = "WWW.Example.ORG"; }, true},
        {"route host in capitals", [](serverpool_key_t& k) { k.route_host = "PROXY.example.net"; }, true},
        {"another scheme", [](serverpool_key_t& k) { k.protocol = "ftp"; }, false},
        {"another host", [](serverpool_key_t& k) { k.host = "www.example.com"; }, false},
        {"another port", [](serverpool_key_t& k) { k.port = 8080; }, false},
        {"user in capitals", [](serverpool_key_t& k) { k.user = "Alice"; }, false},
        {"another user", [](serverpool_key_t& k) { k.user = "bob"; }, false},
        {"no user", [](serverpool_key_t& k) { k.user.reset(); }, false},
        {"empty user", [](serverpool_key_t& k) { k.user = ""; }, false},
        {"password in capitals", [](serverpool_key_t& k) { k.password = "SECRET"; }, false},
        {"longer password", [](serverpool_key_t& k) { k.password = "secret2"; }, false},
        {"no password", [](serverpool_key_t& k) { k.password.reset(); }, false},
        {"no user, no password", [](serverpool_key_t& k) { k.user.reset(), k.password.reset(); }, false},
        {"TLS", [](serverpool_key_t& k) { k.encrypted = true; }, false},
        {"SOCKS5 route", [](serverpool_key_t& k) { k.forward_type = FORWARD_SOCKS5; }, false},
        {"direct route", [](serverpool_key_t& k) { k.forward_type = FORWARD_DIRECT; }, false},
        {"another upstream", [](serverpool_key_t& k) { k.route_host = "other.example.net"; }, false},
        {"another upstream port", [](serverpool_key_t& k) { k.route_port = 8080; }, false},
        {"an upstream login", [](serverpool_key_t& k) { k.route_user = "carol"; }, false},
        {"an upstream password", [](serverpool_key_t& k) { k.route_password = "pw"; }, false},
        {"an upstream domain", [](serverpool_key_t& k) { k.route_domain = "CORP"; }, false},
        {"another source address", [](serverpool_key_t& k) { inet_pton(AF_INET, "127.0.0.2", &k.source); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        serverpool_key_t other = base_key();
        c.change(other);
        EXPECT_EQ(c.same, serverpool_key_equal(base_key(), other));
        EXPECT_EQ(c.same, serverpool_key_equal(other, base_key()));
        // Parked under one key and asked for under the other, both ways.
        for (bool parked_other : {false, true}) {
            ServerPool pool(fake_clock);
            ServerSide server = server_socket();
            pool.Add(server.socket, parked_other ? other : base_key(), false);
            Socket* found = pool.Find(parked_other ? base_key() : other);
            EXPECT_EQ(c.same ? server.socket : NULL, found);
            EXPECT_EQ(c.same ? 0 : 1, pool.size());
            delete found;
            close(server.peer);
        }
    }
}

TEST(ServerPoolKey, AKeyWithoutRouteIsDirectPlainAndFromAnyAddress) {
    serverpool_key_t key("https", "example.org", 443);
    EXPECT_FALSE(key.user.has_value());
    EXPECT_FALSE(key.password.has_value());
    EXPECT_FALSE(key.encrypted);
    EXPECT_EQ(FORWARD_DIRECT, key.forward_type);
    EXPECT_EQ("", key.route_host);
    EXPECT_EQ(INADDR_ANY, key.source.s_addr);
}

TEST(ServerPool, SocketsOfOneKeyComeBackOldestFirstAndAreCounted) {
    PerformanceLog counters;
    PerformanceLog* saved = performance_log;
    performance_log = &counters;
    uint64_t hits = pool_statistic("hit"), misses = pool_statistic("miss");

    ServerPool pool(fake_clock);
    ServerSide older = server_socket(), newer = server_socket();
    pool.Add(older.socket, base_key(), false);
    pool.Add(newer.socket, base_key(), false);
    Socket* first = pool.Find(base_key());
    Socket* second = pool.Find(base_key());
    Socket* third = pool.Find(base_key());
    performance_log = saved;

    EXPECT_EQ(older.socket, first);
    EXPECT_EQ(newer.socket, second);
    EXPECT_EQ(NULL, third);
    EXPECT_EQ(hits + 2, pool_statistic("hit"));
    EXPECT_EQ(misses + 1, pool_statistic("miss"));
    EXPECT_EQ(2u, counters.get_connection_pool_hit());
    delete first;
    delete second;
    close(older.peer);
    close(newer.peer);
}

TEST(ServerPool, SocketsThatOthersMustNotReuseAreClosedInsteadOfParked) {
    struct Case {
        const char* name;
        std::function<void(ServerSide&)> prepare;
        bool client_bound;
        const char* host;
    } cases[] = {
        {"authentication bound to its client", [](ServerSide&) {}, true, "example.org"},
        {"unread input in the socket", [](ServerSide& s) { s.socket->PushFront("HTTP/1.1", 8); }, false,
         "example.org"},
        {"unread input in the kernel", [](ServerSide& s) { EXPECT_EQ(4, write(s.peer, "late", 4)); }, false,
         "example.org"},
        {"closed by the server", [](ServerSide& s) { shutdown(s.peer, SHUT_WR); }, false, "example.org"},
        {"no host", [](ServerSide&) {}, false, NULL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServerPool pool(fake_clock);
        ServerSide server = server_socket();
        c.prepare(server);
        pool.Add(server.socket, serverpool_key_t("http", c.host, 80), c.client_bound);
        EXPECT_EQ(0, pool.size());
        EXPECT_TRUE(closed_at_peer(server.peer));
        EXPECT_EQ(NULL, pool.Find(serverpool_key_t("http", c.host, 80)));
        close(server.peer);
    }
}

TEST(ServerPool, ASocketTheServerWroteToOrClosedIsDroppedAtHandOut) {
    struct Case {
        const char* name;
        std::function<void(int)> server_does;
    } cases[] = {
        {"late bytes", [](int peer) { EXPECT_EQ(4, write(peer, "late", 4)); }},
        {"orderly close", [](int peer) { shutdown(peer, SHUT_WR); }},
        {"gone", [](int peer) { close(peer); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServerPool pool(fake_clock);
        ServerSide stale = server_socket(), fresh = server_socket();
        pool.Add(stale.socket, base_key(), false);
        pool.Add(fresh.socket, base_key(), false);
        c.server_does(stale.peer);
        Socket* found = pool.Find(base_key());
        EXPECT_EQ(fresh.socket, found);
        EXPECT_EQ(0, pool.size());
        if (std::string(c.name) != "gone") {
            EXPECT_TRUE(closed_at_peer(stale.peer));
            close(stale.peer);
        }
        delete found;
        close(fresh.peer);
    }
}

TEST(ServerPool, CleaningEverythingEmptiesThePoolWhateverTheAges) {
    ServerPool pool(fake_clock);
    ServerSide servers[3];
    for (ServerSide& server : servers) {
        server = server_socket();
        pool.Add(server.socket, base_key(), false);
    }
    pool.Clean(1);
    EXPECT_EQ(0, pool.size());
    for (ServerSide& server : servers) {
        EXPECT_TRUE(closed_at_peer(server.peer));
        close(server.peer);
    }
}

// Pools whose size and time-out come from a loaded general section.
class ServerPoolSettings : public ::testing::Test {
protected:
    void Settle(int poolsize, int pooltimeout) {
        auto document = parse_xml(section_document("general", "<poolsize>" + std::to_string(poolsize) +
                                                                   "</poolsize><pooltimeout>" +
                                                                   std::to_string(pooltimeout) + "</pooltimeout>"));
        ASSERT_EQ(0, general.load(document.get(), LOAD_REPLACE));
        general_section = &general;
    }
    void TearDown() override {
        general_section = NULL;
        for (int peer : peers) close(peer);
    }
    // Parks a new socket under the key of the port; the server's end stays
    // open until the test ends.
    Socket* Park(ServerPool& pool, int port) {
        ServerSide server = server_socket();
        peers.push_back(server.peer);
        pool.Add(server.socket, serverpool_key_t("http", "example.org", port), false);
        return server.socket;
    }
    bool Open(size_t index) { return open_at_peer(peers[index]); }
    bool Closed(size_t index) { return closed_at_peer(peers[index]); }

    ShippedSchema schema;
    GeneralSection general;
    std::vector<int> peers;
};

TEST_F(ServerPoolSettings, AFullPoolEvictsTheOldestAndWarnsOnceUntilTheNextClean) {
    Settle(2, 60);
    ServerPool pool(fake_clock);
    const char* inadequate =
        "Connection Pool: size:2 is inadequate, consider increasing this, else reduce Connection Pool Timeout";
    LogCapture log;
    Park(pool, 81);
    Park(pool, 82);
    EXPECT_EQ(0, log.count("inadequate"));

    Park(pool, 83);
    EXPECT_EQ(2, pool.size());
    EXPECT_TRUE(Closed(0)) << "the oldest socket was evicted";
    EXPECT_TRUE(Open(1));
    EXPECT_EQ(1, log.count(inadequate));

    Park(pool, 84);
    EXPECT_TRUE(Closed(1));
    EXPECT_EQ(1, log.count(inadequate)) << "the same size is not reported again";

    pool.Clean(0);
    EXPECT_EQ(2, pool.size()) << "young sockets within the size stay";
    Park(pool, 85);
    EXPECT_EQ(2, log.count(inadequate)) << "a clean starts the warnings afresh";
}

TEST_F(ServerPoolSettings, APoolSizeOfNoneStillKeepsOneSocketUntilTheCleaner) {
    Settle(0, 60);
    ServerPool pool(fake_clock);
    Park(pool, 81);
    EXPECT_EQ(1, pool.size());
    Park(pool, 82);
    EXPECT_EQ(1, pool.size());
    EXPECT_TRUE(Closed(0));
    pool.Clean(0);
    EXPECT_EQ(0, pool.size());
    EXPECT_TRUE(Closed(1));
}

TEST_F(ServerPoolSettings, TheCleanerDropsWhatLiesBeyondASmallerSize) {
    Settle(4, 60);
    ServerPool pool(fake_clock);
    for (int port : {81, 82, 83, 84}) Park(pool, port);
    Settle(2, 60);
    pool.Clean(0);
    EXPECT_EQ(2, pool.size());
    EXPECT_TRUE(Open(0));
    EXPECT_TRUE(Open(1));
    EXPECT_TRUE(Closed(2));
    EXPECT_TRUE(Closed(3));
}

TEST_F(ServerPoolSettings, TheCleanerExpiresSocketsAfterThePoolTimeOut) {
    Settle(10, 30);
    PerformanceLog counters;
    PerformanceLog* saved = performance_log;
    performance_log = &counters;
    ServerPool pool(fake_clock);
    fake_seconds = 1000;
    Park(pool, 81);
    fake_seconds = 1010;
    Park(pool, 82);
    struct Step {
        time_t at;
        int left;
    } steps[] = {{1029, 2}, {1030, 1}, {1039, 1}, {1040, 0}};
    for (const Step& step : steps) {
        fake_seconds = step.at;
        pool.Clean(0);
        EXPECT_EQ(step.left, pool.size()) << "at " << step.at;
    }
    performance_log = saved;
    EXPECT_TRUE(Closed(0));
    EXPECT_TRUE(Closed(1));
    EXPECT_EQ(1u, counters.get_connection_pool_size()) << "the count the last clean began with";
}

// Runs the body as a flow on the loop and waits for it to end.
void on_loop(Runtime& runtime, int loop, const std::function<void()>& body) {
    std::atomic<bool> done{false};
    ASSERT_TRUE(runtime.spawn_on(loop, [&] {
        body();
        done = true;
    }));
    ASSERT_TRUE(wait_until([&] { return done.load(); }));
}

TEST_F(ServerPoolSettings, ALoopTakesItsOwnSocketFirstThenTheOldestOfAnotherLoop) {
    Settle(10, 60);
    Runtime runtime(test_runtime(2));
    ASSERT_TRUE(runtime.start());
    ServerPool pool(fake_clock);
    Socket* first_loop[2] = {};
    Socket* second_loop = NULL;
    on_loop(runtime, 0, [&] {
        first_loop[0] = Park(pool, 80);
        first_loop[1] = Park(pool, 80);
    });
    on_loop(runtime, 1, [&] { second_loop = Park(pool, 80); });
    Socket* taken[4] = {};
    on_loop(runtime, 1, [&] {
        for (Socket*& socket : taken) socket = pool.Find(serverpool_key_t("http", "example.org", 80));
    });
    EXPECT_EQ(second_loop, taken[0]) << "the loop's own socket, though the youngest";
    EXPECT_EQ(first_loop[0], taken[1]) << "then the oldest the other loop parked";
    EXPECT_EQ(first_loop[1], taken[2]);
    EXPECT_EQ(NULL, taken[3]);
    EXPECT_EQ(0, pool.size());
    for (Socket* socket : taken) delete socket;
    runtime.shutdown();
}

TEST_F(ServerPoolSettings, EvictionAndTheCleanerFollowTheParkingOrderOfEveryLoop) {
    Settle(3, 60);
    Runtime runtime(test_runtime(2));
    ASSERT_TRUE(runtime.start());
    ServerPool pool(fake_clock);
    on_loop(runtime, 1, [&] { Park(pool, 81); });
    on_loop(runtime, 0, [&] { Park(pool, 82); });
    on_loop(runtime, 1, [&] { Park(pool, 83); });
    on_loop(runtime, 0, [&] { Park(pool, 84); });
    EXPECT_EQ(3, pool.size());
    EXPECT_TRUE(Closed(0)) << "the oldest socket went, parked by the other loop";
    EXPECT_TRUE(Open(1));
    EXPECT_TRUE(Open(2));
    EXPECT_TRUE(Open(3));
    Settle(2, 60);
    pool.Clean(0);
    EXPECT_EQ(2, pool.size());
    EXPECT_TRUE(Open(1)) << "the two oldest stay, whichever loop parked them";
    EXPECT_TRUE(Open(2));
    EXPECT_TRUE(Closed(3));
    pool.Clean(1);
    runtime.shutdown();
}

TEST(ServerPool, WorkersParkAndTakeSocketsWhileTheCleanerRuns) {
    constexpr int WORKERS = 16;
    constexpr int ROUNDS = 200;
    ServerPool pool;
    std::atomic<bool> stop{false};
    std::atomic<int> reused{0};
    SlotThread cleaner([&] {
        while (!stop) {
            pool.Clean(0);
            usleep(1000);
        }
        pool.Clean(1);
    });
    std::vector<std::unique_ptr<SlotThread>> workers;
    for (int w = 0; w < WORKERS; w++) {
        workers.push_back(std::make_unique<SlotThread>([&, w] {
            serverpool_key_t key("http", "example.org", 80 + w % 4);
            std::vector<int> peers;  // the servers stay up until the end
            for (int round = 0; round < ROUNDS; round++) {
                Socket* socket = pool.Find(key);
                if (socket != NULL) {
                    reused++;
                } else {
                    DescriptorPair pair = unix_pair();
                    socket = new Socket(pair.ours);
                    peers.push_back(pair.peer);
                }
                if (round % 3 == 0) delete socket;
                else pool.Add(socket, key, round % 7 == 0);
            }
            for (int peer : peers) close(peer);
        }));
    }
    for (auto& worker : workers) worker->Wait();
    stop = true;
    cleaner.Wait();
    EXPECT_EQ(0, pool.size());
    EXPECT_GT(reused, 0);
}

}  // namespace
