// The client pool over socket pairs and loopback connections: hand-over of
// readable connections to workers, idle time-outs, hang-ups, the wake pipe,
// the clean-up on exhausted descriptors, and many clients with many workers.
#include "engine/net/clientpool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "config/document.h"
#include "core/compat.h"
#include "core/filebuf.h"
#include "core/global.h"
#include "core/mem.h"
#include "core/options.h"
#include "core/performance.h"
#include "core/threads.h"
#include "engine/net/connection.h"
#include "engine/net/serverpool.h"
#include "engine/net/socket.h"
#include "engine/settings/general.h"
#include "pool_test_support.h"
#include "shipped_sections_support.h"

namespace {

CONNECTION_T* client_connection(int fd, unsigned id, int requests = 0) {
    CONNECTION_T* connection = connection_new();
    connection->client = new Socket(fd);
    connection->client_ip = xstrdup("127.0.0.1");
    connection->clientid = id;
    connection->requests = requests;
    return connection;
}

// Parks `count` silent connections with ids from `first_id` on; returns the
// far ends.
std::vector<int> park_silent(ClientPool& pool, int count, unsigned first_id) {
    std::vector<int> peers;
    for (int i = 0; i < count; i++) {
        DescriptorPair pair = unix_pair();
        pool.Add(client_connection(pair.ours, first_id + i));
        peers.push_back(pair.peer);
    }
    return peers;
}

void close_all(const std::vector<int>& peers) {
    for (int peer : peers) close(peer);
}

std::atomic<int> live_workers{0};

// The client ids the recording worker was given.
std::mutex handed_lock;
std::vector<unsigned> handed;

bool was_handed(unsigned id) {
    std::lock_guard<std::mutex> hold(handed_lock);
    return std::find(handed.begin(), handed.end(), id) != handed.end();
}

// Notes each connection it is given and closes it.
void* recording_worker(void* arg) {
    live_workers++;
    for (CONNECTION_T* connection = static_cast<CONNECTION_T*>(arg); connection != NULL;
         connection = thread_wait_for_work()) {
        {
            std::lock_guard<std::mutex> hold(handed_lock);
            handed.push_back(connection->clientid);
        }
        net_close(connection);
    }
    live_workers--;
    return NULL;
}

// One pass that does not wait: the wake byte ends the poll at once.
void pass(ClientPool& pool) {
    pool.Wakeup();
    pool.PollOnce();
}

class ClientPoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_entry = worker_entry;
        worker_entry = recording_worker;
        THREAD_TIMEOUT = 0;  // workers end as soon as their connection is done
        std::lock_guard<std::mutex> hold(handed_lock);
        handed.clear();
        fake_seconds = 1000;
    }
    void TearDown() override {
        EXPECT_TRUE(wait_until([] { return live_workers == 0; }));
        worker_entry = saved_entry;
        MAXTHREADS = THREAD_TABLE_SIZE;
        overload_factor = 1;
        CLIENT_POOL_TIMEOUT = 1;
        THREAD_TIMEOUT = 1;
        general_section = NULL;
        // Slots of finished helper threads become spare again.
        threads_init();
    }
    void* (*saved_entry)(void*) = NULL;
};

TEST_F(ClientPoolTest, AReadableConnectionGoesToAWorkerAndTheSilentOnesStay) {
    ClientPool pool(fake_clock);
    DescriptorPair pairs[3] = {unix_pair(), loopback_pair(), unix_pair()};
    for (unsigned i = 0; i < 3; i++) pool.Add(client_connection(pairs[i].ours, 11 + i));
    ASSERT_EQ(2, write(pairs[1].peer, "GE", 2));
    pass(pool);

    EXPECT_TRUE(wait_until([] { return was_handed(12); }));
    EXPECT_EQ(2, pool.size());
    EXPECT_FALSE(was_handed(11));
    EXPECT_FALSE(was_handed(13));
    EXPECT_TRUE(open_at_peer(pairs[0].peer));
    EXPECT_TRUE(open_at_peer(pairs[2].peer));
    for (DescriptorPair& pair : pairs) close(pair.peer);
}

TEST_F(ClientPoolTest, InputAlreadyBufferedInTheSocketIsServedAtOnce) {
    ClientPool pool(fake_clock);
    DescriptorPair pair = unix_pair();
    CONNECTION_T* connection = client_connection(pair.ours, 21);
    connection->client->PushFront("GET / HTTP/1.1\r\n", 16);
    pool.Add(connection);
    pool.PollOnce();
    EXPECT_TRUE(wait_until([] { return was_handed(21); }));
    EXPECT_EQ(0, pool.size());
    close(pair.peer);
}

// Whether a connection parked `idle` seconds ago is closed by the next pass.
struct IdleCase {
    const char* profiles;
    int requests;
    int idle;
    bool closed;
};

void check_idle_time_outs(const std::vector<IdleCase>& cases) {
    for (const IdleCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "profiles \"" << c.profiles << "\", " << c.requests << " requests, idle "
                                        << c.idle << " s");
        ClientPool pool(fake_clock);
        DescriptorPair pair = unix_pair();
        CONNECTION_T* connection = client_connection(pair.ours, 31, c.requests);
        connection->profiles = StringList(c.profiles, ',');
        fake_seconds = 1000;
        pool.Add(connection);
        fake_seconds = 1000 + c.idle;
        LogCapture log;
        pass(pool);
        EXPECT_EQ(c.closed ? 0 : 1, pool.size());
        EXPECT_TRUE(c.closed ? closed_at_peer(pair.peer) : open_at_peer(pair.peer));
        std::string line = "127.0.0.1 disconnected after making " + std::to_string(c.requests) + " requests";
        EXPECT_EQ(c.closed ? 1 : 0, log.count(line));
        EXPECT_FALSE(was_handed(31));
        close(pair.peer);
    }
}

TEST_F(ClientPoolTest, WithoutSettingsIdleConnectionsCloseAfterAMinute) {
    check_idle_time_outs({
        {"", 0, 59, false},  // before the first request
        {"", 0, 60, true},
        {"", 4, 59, false},  // between kept-alive requests
        {"", 4, 60, true},
    });
}

TEST_F(ClientPoolTest, TheGeneralSectionGivesTheTimeOutsByProfile) {
    ShippedSchema schema;
    GeneralSection general;
    auto setting = [](const char* profiles, const char* timeout, const char* keeptimeout) {
        return xml_element("setting", {{"enabled", "true"}, {"comment", ""}, {"profiles", profiles},
                                       {"ctimeout", "60"}, {"timeout", timeout}, {"keeptimeout", keeptimeout},
                                       {"maxdbuffer", "0"}, {"maxubuffer", "0"}, {"bufferwait", "0"},
                                       {"cportrange", ""}, {"encodemime", ""}, {"compressout", "false"},
                                       {"compressin", "false"}, {"xforwardedfor", "false"}, {"via", "false"}});
    };
    auto document =
        parse_xml(section_document("general", setting("staff", "20", "30") + setting("", "5", "100")));
    ASSERT_EQ(0, general.load(document.get(), LOAD_REPLACE));
    general_section = &general;
    check_idle_time_outs({
        {"", 0, 4, false},
        {"", 0, 5, true},
        {"", 3, 99, false},
        {"", 3, 100, true},
        {"staff", 0, 19, false},
        {"staff", 0, 20, true},
        {"staff", 3, 29, false},
        {"staff", 3, 30, true},
    });
}

TEST_F(ClientPoolTest, AClientThatHangsUpIsClosedWithoutAWorker) {
    unsigned id = 40;
    for (const HangUpCase& c : hang_up_cases()) {
        SCOPED_TRACE(c.name);
        ClientPool pool(fake_clock);
        DescriptorPair pair = c.tcp ? loopback_pair() : unix_pair();
        pool.Add(client_connection(pair.ours, ++id));
        c.end(pair.peer);
        LogCapture log;
        pass(pool);
        EXPECT_EQ(0, pool.size());
        if (c.handed) {
            EXPECT_TRUE(wait_until([id] { return was_handed(id); }));
            close(pair.peer);
        } else {
            EXPECT_EQ(1, log.count("127.0.0.1 disconnected after making 0 requests"));
            EXPECT_FALSE(was_handed(id));
        }
    }
}

TEST_F(ClientPoolTest, EveryWakeByteIsDrainedInOnePass) {
    ClientPool pool(fake_clock);
    std::vector<int> peers = park_silent(pool, 5, 51);
    DebugLog log;
    pool.PollOnce();
    std::string text = log.text();
    EXPECT_NE(std::string::npos, text.find("client pool: size:5 poll received wakeup 5 signals")) << text;
    EXPECT_EQ(5, pool.size());
    close_all(peers);
}

TEST_F(ClientPoolTest, AConnectionParkedDuringThePollWakesItAndWaitsForTheNextPass) {
    ClientPool pool(fake_clock);
    DescriptorPair first = unix_pair(), second = unix_pair();
    pool.Add(client_connection(first.ours, 61));
    pool.PollOnce();  // takes the wake byte of the first Add

    // Nothing is ready, so this pass would wait a whole second in poll.
    auto begun = std::chrono::steady_clock::now();
    SlotThread poller([&pool] { pool.PollOnce(); });
    ASSERT_TRUE(poller.WaitUntilPolling());
    ASSERT_EQ(1, write(second.peer, "G", 1));
    pool.Add(client_connection(second.ours, 62));
    poller.Wait();
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(800));
    EXPECT_EQ(2, pool.size()) << "the pass settles only what it polled";

    pass(pool);
    EXPECT_TRUE(wait_until([] { return was_handed(62); }));
    EXPECT_EQ(1, pool.size());
    close(first.peer);
    close(second.peer);
}

TEST_F(ClientPoolTest, APollResultIsNotAppliedToAConnectionReusingTheDescriptor) {
    ClientPool pool(fake_clock);
    DescriptorPair first = unix_pair();
    int number = first.ours;
    pool.Add(client_connection(first.ours, 71));
    pool.PollOnce();

    SlotThread poller([&pool] { pool.PollOnce(); });
    ASSERT_TRUE(poller.WaitUntilPolling());
    // Load shedding closes the polled connection without waking the poll;
    // the next connection gets its descriptor number and is readable.
    overload_factor = MAXTHREADS;
    pool.load_shedding();
    DescriptorPair second = unix_pair();
    ASSERT_EQ(number, second.ours) << "the descriptor number was not reused";
    ASSERT_EQ(1, write(second.peer, "G", 1));
    pool.Add(client_connection(second.ours, 72));
    poller.Wait();
    EXPECT_FALSE(was_handed(72));
    EXPECT_EQ(1, pool.size());

    pass(pool);
    EXPECT_TRUE(wait_until([] { return was_handed(72); }));
    EXPECT_TRUE(closed_at_peer(first.peer));
    close(first.peer);
    close(second.peer);
}

TEST_F(ClientPoolTest, LoadSheddingClosesTheOldestWhileThePoolOverloadsTheTable) {
    ClientPool pool(fake_clock);
    std::vector<int> peers = park_silent(pool, 5, 81);
    // 8 / (parked + 1) <= 2 holds down to two parked connections.
    MAXTHREADS = 8;
    overload_factor = 2;
    pool.load_shedding();
    EXPECT_EQ(1, pool.size());
    for (int i = 0; i < 4; i++) EXPECT_TRUE(closed_at_peer(peers[i])) << i;
    EXPECT_TRUE(open_at_peer(peers[4]));
    close_all(peers);
}

TEST_F(ClientPoolTest, AConnectionNoWorkerCanTakeIsClosedAndCounted) {
    PerformanceLog counters;
    PerformanceLog* saved = performance_log;
    performance_log = &counters;
    ClientPool pool(fake_clock);
    DescriptorPair pair = unix_pair();
    pool.Add(client_connection(pair.ours, 91));
    ASSERT_EQ(1, write(pair.peer, "G", 1));
    MAXTHREADS = 1;  // the test thread's own slot only
    pass(pool);
    MAXTHREADS = THREAD_TABLE_SIZE;
    performance_log = saved;

    EXPECT_EQ(0, pool.size());
    EXPECT_TRUE(closed_at_peer(pair.peer));
    EXPECT_FALSE(was_handed(91));
    EXPECT_EQ(1u, counters.get_threading_error());
    EXPECT_EQ(1u, counters.get_clients_in_pool()) << "the count the pass began with";
    close(pair.peer);
}

TEST_F(ClientPoolTest, TheStatusTableListsTheParkedConnections) {
    ClientPool pool(fake_clock);
    DescriptorPair first = unix_pair(), second = unix_pair();
    fake_seconds = 1000;
    pool.Add(client_connection(first.ours, 7));
    fake_seconds = 1003;
    pool.Add(client_connection(second.ours, 8, 2));
    fake_seconds = 1010;
    Filebuf page;
    pool.show_connections(&page);
    EXPECT_EQ("<table class=\"list\">\n"
              "<tr class=\"listhead\"><td colspan=\"4\" align=\"center\"><b>Client pool</b></td></tr>\n"
              "<tr class=\"listhead\"><td>Client ID</td><td>IP</td><td>Requests</td><td>Idle</td></tr>\n"
              "<tr class=\"listeven\"><td>7</td><td>127.0.0.1</td><td>0</td><td>10</td></tr>\n"
              "<tr class=\"listodd\"><td>8</td><td>127.0.0.1</td><td>2</td><td>7</td></tr>\n"
              "</table>\n",
              content(page));
    close(first.peer);
    close(second.peer);
}

TEST_F(ClientPoolTest, RunningOutOfDescriptorsClosesEveryPooledConnection) {
    // Road tests run earlier in the same process may have parked their own.
    global->serverpool->Clean(1);
    std::vector<int> clients = park_silent(*global->clientpool, 3, 100);
    DescriptorPair servers[2];
    for (DescriptorPair& pair : servers) {
        pair = unix_pair();
        global->serverpool->Add(new Socket(pair.ours), serverpool_key_t("http", "example.org", 80), false);
    }
    ASSERT_EQ(3, global->clientpool->size());
    ASSERT_EQ(2, global->serverpool->size());

    LogCapture log;
    fd_failure();
    EXPECT_TRUE(log.contains("failure opening file descriptor, attempting to free resources"));
    EXPECT_EQ(3, log.count("127.0.0.1 disconnected after making 0 requests"));
    EXPECT_EQ(0, global->clientpool->size());
    EXPECT_EQ(0, global->serverpool->size());
    for (int peer : clients) EXPECT_TRUE(closed_at_peer(peer));
    for (DescriptorPair& pair : servers) EXPECT_TRUE(closed_at_peer(pair.peer));
    close_all(clients);
    for (DescriptorPair& pair : servers) close(pair.peer);
}

// The stress test's worker: answers one line per request and parks the
// connection again, as the request road does with keep-alive connections.
ClientPool* stress_pool = NULL;

void* answering_worker(void* arg) {
    live_workers++;
    for (CONNECTION_T* connection = static_cast<CONNECTION_T*>(arg); connection != NULL;
         connection = thread_wait_for_work()) {
        char line[64];
        if (connection->client->GetLine(line, sizeof(line), 5) <= 0) {
            net_close(connection);
            continue;
        }
        connection->client->Write("pong\n", 5);
        connection->requests++;
        stress_pool->Add(connection);
    }
    live_workers--;
    return NULL;
}

// A request and its answer; false when the proxy closed the connection.
bool ping(int peer) {
    if (send(peer, "ping\n", 5, MSG_NOSIGNAL) != 5) return false;
    std::string answer;
    char byte;
    while (answer.size() < 5) {
        struct pollfd wait = {peer, POLLIN, 0};
        if (poll(&wait, 1, 10000) <= 0 || read(peer, &byte, 1) != 1) return false;
        answer += byte;
    }
    EXPECT_EQ("pong\n", answer);
    return true;
}

TEST_F(ClientPoolTest, ManyClientsAndWorkersWhileThePoolIsCleaned) {
    constexpr int CLIENTS = 64;
    constexpr int ROUNDS = 40;
    ClientPool pool;
    stress_pool = &pool;
    worker_entry = answering_worker;
    THREAD_TIMEOUT = 1;  // idle workers wait for the next hand-over
    std::atomic<bool> stop{false};
    SlotThread poller([&] {
        while (!stop) pool.PollOnce();
    });

    std::atomic<int> answered{0}, dropped{0};
    std::atomic<unsigned> next_id{1000};
    std::vector<std::thread> clients;
    for (int i = 0; i < CLIENTS; i++) {
        clients.emplace_back([&] {
            int peer = -1;
            for (int round = 0; round < ROUNDS; round++) {
                if (peer < 0) {
                    DescriptorPair pair = unix_pair();
                    pool.Add(client_connection(pair.ours, next_id++));
                    peer = pair.peer;
                }
                if (ping(peer)) {
                    answered++;
                } else {
                    dropped++;
                    close(peer);
                    peer = -1;
                }
            }
            if (peer >= 0) close(peer);
        });
    }
    SlotThread cleaner([&pool] {
        for (int i = 0; i < 5; i++) {
            usleep(20000);
            pool.Clean();
        }
    });
    for (std::thread& client : clients) client.join();
    cleaner.Wait();

    EXPECT_EQ(CLIENTS * ROUNDS, answered + dropped);
    EXPECT_GT(answered, CLIENTS * ROUNDS / 2);
    // Every client has hung up: the pool closes what it still holds.
    EXPECT_TRUE(wait_until([&pool] { return pool.size() == 0; }));
    stop = true;
    pool.Wakeup();
    poller.Wait();
}

}  // namespace
