// The worker table with workers on flows: a flow takes the lowest spare
// slot and gives it back when it ends, -t bounds the flows that serve at
// once, log lines carry the client id of the flow that logs them (a helper
// call made by the flow included), and the runtime's own threads log
// without a slot.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "core/event_loop.h"
#include "core/flow_runtime.h"
#include "core/log.h"
#include "core/options.h"
#include "core/threads.h"
#include "core/flow_test_support.h"
#include "engine/net/connection.h"
#include "test_support.h"

namespace {

bool eventually(const std::function<bool()>& done, int seconds = 10) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        usleep(2000);
    }
    return true;
}

long slots_in_state(int state) {
    long counts[5];
    thread_count_states(counts);
    return counts[state];
}

// What the worker flow found, and a latch that holds it until the test lets
// it end.
struct Seen {
    std::atomic<int> slot{-2};
    std::atomic<unsigned> id{0};
    std::atomic<unsigned> id_in_helper{0};
    std::atomic<int> slot_in_helper{-2};
};
Seen seen[4];
FlowLatch* release = nullptr;

void* recording_flow(void* arg) {
    CONNECTION_T* connection = static_cast<CONNECTION_T*>(arg);
    Seen& mine = seen[connection->clientid];
    thread_set_clientid(connection->clientid);
    putlog(LOG_ADVICE, "flow %u logs", connection->clientid);
    mine.slot = thread_find();
    mine.id = thread_get_clientid();
    run_blocking([&mine] {
        mine.slot_in_helper = thread_find();
        mine.id_in_helper = thread_get_clientid();
        putlog(LOG_ADVICE, "helper for %u logs", thread_get_clientid());
    });
    release->wait();
    EXPECT_EQ(nullptr, thread_wait_for_work());
    return NULL;
}

class FlowWorkersTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_entry = worker_entry;
        worker_entry = recording_flow;
        MAXTHREADS = 3;  // the main thread's slot and two flows
        threads_init();
        ASSERT_TRUE(runtime.start());
        threads_use_runtime(&runtime);
    }
    void TearDown() override {
        runtime.shutdown();
        threads_use_runtime(NULL);
        worker_entry = saved_entry;
        MAXTHREADS = THREAD_TABLE_SIZE;
        threads_init();
    }

    Runtime runtime{test_runtime(2)};
    void* (*saved_entry)(void*) = NULL;
};

TEST_F(FlowWorkersTest, FlowsTakeSlotsTheTableBoundsAndGiveThemBack) {
    FlowLatch latch(1);
    release = &latch;
    LogCapture log;
    CONNECTION_T connections[4] = {};
    for (unsigned i = 1; i <= 3; i++) connections[i].clientid = i;
    EXPECT_EQ(1, process_new_on(&connections[1], &connections[1].slot, 0));
    EXPECT_EQ(2, process_new_on(&connections[2], &connections[2].slot, 1));
    // Both slots are taken while the flows wait: the third is refused.
    EXPECT_EQ(-1, process_new(&connections[3], &connections[3].slot));
    ASSERT_TRUE(eventually([] { return seen[1].id_in_helper.load() == 1 && seen[2].id_in_helper.load() == 2; }));
    for (unsigned i = 1; i <= 2; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(static_cast<int>(i), seen[i].slot.load());
        EXPECT_EQ(i, seen[i].id.load());
        EXPECT_EQ(static_cast<int>(i), seen[i].slot_in_helper.load());
        EXPECT_EQ(1, log.count("[" + std::to_string(i) + "] advice: flow " + std::to_string(i) + " logs"));
        EXPECT_EQ(1, log.count("[" + std::to_string(i) + "] advice: helper for " + std::to_string(i) + " logs"));
    }
    EXPECT_EQ(0, slots_in_state(THREAD_SPARE));
    latch.count_down();
    ASSERT_TRUE(eventually([] { return slots_in_state(THREAD_SPARE) == 2; }));
    // The slots are free again, the lowest first.
    seen[3].id_in_helper = 0;
    FlowLatch again(0);
    release = &again;
    EXPECT_EQ(1, process_new(&connections[3], &connections[3].slot));
    ASSERT_TRUE(eventually([] { return seen[3].id_in_helper.load() == 3; }));
    ASSERT_TRUE(eventually([] { return slots_in_state(THREAD_SPARE) == 2; }));
}

TEST_F(FlowWorkersTest, TheRuntimesThreadsLogWithoutASlotUnderTheIdTheySet) {
    LogCapture log;
    std::atomic<bool> done{false};
    LoopTask task;
    static std::atomic<bool>* finished = &done;
    task.run = [](LoopTask*) {
        EXPECT_EQ(0u, thread_get_clientid());
        thread_set_clientid(55);
        putlog(LOG_ADVICE, "the loop logs");
        thread_set_clientid(0);
        *finished = true;
    };
    runtime.loop(0).post(&task);
    ASSERT_TRUE(eventually([&done] { return done.load(); }));
    EXPECT_EQ(1, log.count("[55] advice: the loop logs"));
    EXPECT_EQ(1, slots_in_state(THREAD_STARTING));  // the main thread's, nothing more
}

}  // namespace
