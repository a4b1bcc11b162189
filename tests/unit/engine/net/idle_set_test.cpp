// The client pool on the flow runtime's loops: parked connections are
// descriptors the loops watch, readable ones start a worker flow on the loop
// they were parked on, hang-ups and time-outs close them on the loop, and
// the clean-up, shedding and status table reach into every loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include "config/document.h"
#include "core/event_loop.h"
#include "core/filebuf.h"
#include "core/flow_runtime.h"
#include "core/mem.h"
#include "core/options.h"
#include "core/threads.h"
#include "engine/net/clientpool.h"
#include "engine/net/connection.h"
#include "engine/net/socket.h"
#include "engine/settings/general.h"
#include "core/flow_test_support.h"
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

// Who served which client id, and on which loop; -1 when not on a flow.
std::mutex served_lock;
std::map<unsigned, int> served_on;
std::atomic<int> serving{0};

int loop_that_served(unsigned id) {
    std::lock_guard<std::mutex> hold(served_lock);
    auto found = served_on.find(id);
    return found == served_on.end() ? -2 : found->second;
}

size_t served_count() {
    std::lock_guard<std::mutex> hold(served_lock);
    return served_on.size();
}

void* recording_flow(void* arg) {
    serving++;
    CONNECTION_T* connection = static_cast<CONNECTION_T*>(arg);
    EventLoop* loop = in_flow() ? flow_current()->loop : nullptr;
    {
        std::lock_guard<std::mutex> hold(served_lock);
        served_on[connection->clientid] = loop != nullptr ? loop->index() : -1;
    }
    net_close(connection);
    // A flow's slot goes spare here and the flow ends.
    EXPECT_EQ(nullptr, thread_wait_for_work());
    serving--;
    return NULL;
}

class IdleSetTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_entry = worker_entry;
        worker_entry = recording_flow;
        {
            std::lock_guard<std::mutex> hold(served_lock);
            served_on.clear();
        }
        ASSERT_TRUE(runtime.start());
        threads_use_runtime(&runtime);
        pool.UseLoops(&runtime);
    }
    void TearDown() override {
        pool.Clean();
        EXPECT_TRUE(wait_until([] { return serving == 0; }));
        runtime.shutdown();
        threads_use_runtime(NULL);
        worker_entry = saved_entry;
        MAXTHREADS = THREAD_TABLE_SIZE;
        overload_factor = 1;
        general_section = NULL;
        threads_init();
    }

    // Parks a silent connection on the pool; returns the far end.
    int park(unsigned id, int requests = 0) {
        DescriptorPair pair = unix_pair();
        pool.Add(client_connection(pair.ours, id, requests));
        return pair.peer;
    }

    Runtime runtime{test_runtime(3)};
    ClientPool pool{fake_clock};
    void* (*saved_entry)(void*) = NULL;
};

TEST_F(IdleSetTest, AReadableConnectionStartsAFlowOnItsLoopAndTheSilentOnesStay) {
    std::vector<int> peers;
    for (unsigned id = 1; id <= 6; id++) peers.push_back(park(id));
    ASSERT_TRUE(wait_until([this] { return pool.size() == 6; }));
    // New connections go to each loop in turn: the second and fifth share one.
    ASSERT_EQ(4, write(peers[1], "GET ", 4));
    ASSERT_EQ(4, write(peers[4], "GET ", 4));
    ASSERT_TRUE(wait_until([] { return served_count() == 2; }));
    EXPECT_EQ(1, loop_that_served(2));
    EXPECT_EQ(1, loop_that_served(5));
    EXPECT_TRUE(wait_until([this] { return pool.size() == 4; }));
    for (int i : {0, 2, 3, 5}) EXPECT_TRUE(open_at_peer(peers[i])) << i;
    for (int peer : peers) close(peer);
}

TEST_F(IdleSetTest, AConnectionParkedByAFlowStaysOnThatFlowsLoop) {
    DescriptorPair pair = unix_pair();
    CONNECTION_T* connection = client_connection(pair.ours, 9, 1);
    FlowLatch parked(1);
    ASSERT_TRUE(runtime.spawn_on(2, [&] {
        pool.Add(connection);
        parked.count_down();
    }));
    ASSERT_TRUE(parked.wait());
    ASSERT_EQ(1, write(pair.peer, "G", 1));
    ASSERT_TRUE(wait_until([] { return served_count() == 1; }));
    EXPECT_EQ(2, loop_that_served(9));
    close(pair.peer);
}

TEST_F(IdleSetTest, InputAlreadyBufferedIsServedAtOnce) {
    DescriptorPair pair = unix_pair();
    CONNECTION_T* connection = client_connection(pair.ours, 12, 2);
    connection->client->PushFront("GET / HTTP/1.1\r\n", 16);
    pool.Add(connection);
    ASSERT_TRUE(wait_until([] { return served_count() == 1; }));
    EXPECT_EQ(0, pool.size());
    close(pair.peer);
}

TEST_F(IdleSetTest, AClientThatHangsUpIsClosedWithoutAWorker) {
    unsigned id = 40;
    for (const HangUpCase& c : hang_up_cases()) {
        SCOPED_TRACE(c.name);
        DescriptorPair pair = c.tcp ? loopback_pair() : unix_pair();
        LogCapture log;
        pool.Add(client_connection(pair.ours, ++id));
        c.end(pair.peer);
        ASSERT_TRUE(wait_until([this] { return pool.size() == 0; }));
        if (c.handed) {
            EXPECT_TRUE(wait_until([id] { return loop_that_served(id) >= 0; }));
            close(pair.peer);
        } else {
            EXPECT_TRUE(wait_until([&log] { return log.count("127.0.0.1 disconnected after making 0 requests") == 1; }));
            EXPECT_EQ(-2, loop_that_served(id));
        }
    }
}

TEST_F(IdleSetTest, TheGeneralSectionGivesTheTimeOutsByProfileFromThePark) {
    ShippedSchema schema;
    GeneralSection general;
    auto setting = [](const char* profiles, const char* timeout, const char* keeptimeout) {
        return xml_element("setting", {{"enabled", "true"}, {"comment", ""}, {"profiles", profiles},
                                       {"ctimeout", "60"}, {"timeout", timeout}, {"keeptimeout", keeptimeout},
                                       {"maxdbuffer", "0"}, {"maxubuffer", "0"}, {"bufferwait", "0"},
                                       {"cportrange", ""}, {"encodemime", ""}, {"compressout", "false"},
                                       {"compressin", "false"}, {"xforwardedfor", "false"}, {"via", "false"}});
    };
    auto document = parse_xml(section_document("general", setting("staff", "3", "1") + setting("", "1", "3")));
    ASSERT_EQ(0, general.load(document.get(), LOAD_REPLACE));
    general_section = &general;
    struct Case {
        const char* profiles;
        int requests;
        bool closed_early;  // within the first second and a half
    } cases[] = {{"", 0, true}, {"", 2, false}, {"staff", 0, false}, {"staff", 2, true}};
    LogCapture log;
    std::vector<int> peers;
    unsigned id = 60;
    for (const Case& c : cases) {
        DescriptorPair pair = unix_pair();
        CONNECTION_T* connection = client_connection(pair.ours, ++id, c.requests);
        connection->profiles = StringList(c.profiles, ',');
        pool.Add(connection);
        peers.push_back(pair.peer);
    }
    usleep(1500 * 1000);
    for (size_t i = 0; i < peers.size(); i++) {
        SCOPED_TRACE(testing::Message() << "profiles \"" << cases[i].profiles << "\", " << cases[i].requests);
        EXPECT_TRUE(cases[i].closed_early ? closed_at_peer(peers[i]) : open_at_peer(peers[i]));
    }
    EXPECT_EQ(2, pool.size());
    for (size_t i = 0; i < peers.size(); i++) {
        if (!cases[i].closed_early) {
            EXPECT_TRUE(closed_at_peer(peers[i]));
        }
    }
    EXPECT_EQ(0, pool.size());
    EXPECT_EQ(2, log.count("127.0.0.1 disconnected after making 0 requests"));
    EXPECT_EQ(2, log.count("127.0.0.1 disconnected after making 2 requests"));
    EXPECT_EQ(0u, served_count());
    for (int peer : peers) close(peer);
}

TEST_F(IdleSetTest, CleanClosesEveryParkedConnectionOfEveryLoopBeforeItReturns) {
    std::vector<int> peers;
    for (unsigned id = 1; id <= 30; id++) peers.push_back(park(id));
    ASSERT_TRUE(wait_until([this] { return pool.size() == 30; }));
    // From a flow too, which parks while other loops do the work.
    FlowLatch cleaned(1);
    ASSERT_TRUE(runtime.spawn_on(0, [&] {
        pool.Clean();
        cleaned.count_down();
    }));
    ASSERT_TRUE(cleaned.wait());
    EXPECT_EQ(0, pool.size());
    for (int peer : peers) EXPECT_TRUE(closed_at_peer(peer));
    for (int peer : peers) close(peer);
    EXPECT_EQ(0u, served_count());
}

TEST_F(IdleSetTest, LoadSheddingClosesTheOldestWhileThePoolOverloadsTheTable) {
    MAXTHREADS = 10;
    overload_factor = 2;
    std::vector<int> peers;
    for (unsigned id = 1; id <= 6; id++) peers.push_back(park(id));
    ASSERT_TRUE(wait_until([this] { return pool.size() == 6; }));
    // 10 / (parked + 1) <= 2 holds down to 3 parked: two stay.
    pool.load_shedding();
    EXPECT_EQ(2, pool.size());
    for (int peer : peers) close(peer);
}

TEST_F(IdleSetTest, TheStatusTableListsTheParkedConnectionsOfEveryLoop) {
    std::vector<int> peers = {park(7, 3), park(8, 0)};
    ASSERT_TRUE(wait_until([this] { return pool.size() == 2; }));
    Filebuf page;
    pool.show_connections(&page);
    std::string text(page.data, page.size);
    EXPECT_NE(std::string::npos, text.find("<tr class=\"listeven\"><td>7</td><td>127.0.0.1</td><td>3</td><td>0</td></tr>"));
    EXPECT_NE(std::string::npos, text.find("<tr class=\"listodd\"><td>8</td><td>127.0.0.1</td><td>0</td><td>0</td></tr>"));
    for (int peer : peers) close(peer);
}

TEST_F(IdleSetTest, AConnectionNoWorkerCanTakeIsClosed) {
    MAXTHREADS = 0;
    int peer = park(5);
    ASSERT_EQ(1, write(peer, "G", 1));
    EXPECT_TRUE(closed_at_peer(peer));
    EXPECT_EQ(0, pool.size());
    EXPECT_EQ(0u, served_count());
    close(peer);
}

TEST_F(IdleSetTest, ManyClientsAreEachServedOnceOnTheirOwnLoop) {
    constexpr int CLIENTS = 600;
    std::vector<int> peers;
    for (int i = 0; i < CLIENTS; i++) peers.push_back(park(1000 + i));
    for (int i = 0; i < CLIENTS; i++) ASSERT_EQ(1, write(peers[i], "G", 1));
    ASSERT_TRUE(wait_until([] { return served_count() == CLIENTS; }, 30));
    for (int i = 0; i < CLIENTS; i++) EXPECT_EQ(i % 3, loop_that_served(1000 + i)) << i;
    EXPECT_EQ(0, pool.size());
    for (int peer : peers) close(peer);
}

}  // namespace
