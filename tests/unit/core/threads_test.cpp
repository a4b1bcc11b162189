#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/global.h"
#include "core/log.h"
#include "core/options.h"
#include "core/threads.h"
#include "engine/net/connection.h"

namespace {

constexpr int JOBS = 3000;
CONNECTION_T jobs[JOBS];
std::atomic<int> served[JOBS];

// A worker that counts every connection it is given, then parks for more.
void* counting_worker(void* arg) {
    CONNECTION_T* connection = static_cast<CONNECTION_T*>(arg);
    while (connection != NULL) {
        served[connection - jobs]++;
        usleep(50);
        connection = thread_wait_for_work();
    }
    return NULL;
}

bool wait_until(const std::function<bool()>& done, int seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        usleep(10000);
    }
    return true;
}

long slots_in_state(int state) {
    long counts[5];
    thread_count_states(counts);
    return counts[state];
}

bool ring_contains(const std::string& text) {
    bool found = false;
    pthread_rwlock_rdlock(&global->logbuffer->lock);
    for (LOGBUFFER_LIST* node = global->logbuffer->head; node != NULL; node = node->next)
        if (std::string(node->line).find(text) != std::string::npos) found = true;
    pthread_rwlock_unlock(&global->logbuffer->lock);
    return found;
}

// Each test gets a table of its own size and gives it back with every
// worker gone.
class ThreadTableTest : public ::testing::Test {
protected:
    void Use(int slots) {
        MAXTHREADS = slots;
        threads_init();
    }
    void TearDown() override {
        worker_entry = saved_entry;
        MAXTHREADS = THREAD_TABLE_SIZE;
        THREAD_TIMEOUT = 1;
        threads_init();
    }
    void* (*saved_entry)(void*) = worker_entry;
};

TEST_F(ThreadTableTest, EveryHandedConnectionIsServedExactlyOnceAndIdleWorkersEnd) {
    Use(48);
    THREAD_TIMEOUT = 1;
    worker_entry = counting_worker;
    for (std::atomic<int>& count : served) count = 0;
    for (int i = 0; i < JOBS; i++) {
        jobs[i].slot = -1;
        // A full table refuses; the pool would close the client, the test retries.
        while (process_new(&jobs[i], &jobs[i].slot) < 0) usleep(200);
        EXPECT_GE(jobs[i].slot, 1);
    }
    ASSERT_TRUE(wait_until(
        [] {
            for (std::atomic<int>& count : served)
                if (count.load() == 0) return false;
            return true;
        },
        60));
    for (int i = 0; i < JOBS; i++) ASSERT_EQ(1, served[i].load()) << "connection " << i;
    // Parked workers end after THREAD_TIMEOUT; only the main thread's slot stays.
    ASSERT_TRUE(wait_until([] { return slots_in_state(THREAD_SPARE) == 47; }, 20));
    EXPECT_EQ(1, slots_in_state(THREAD_STARTING));
}

TEST_F(ThreadTableTest, FullTableRefusesBackgroundThreadsAndWorkers) {
    Use(3);
    std::mutex lock;
    std::condition_variable released;
    bool release = false;
    struct Blocker {
        std::mutex* lock;
        std::condition_variable* released;
        bool* release;
    } blocker{&lock, &released, &release};
    auto block = [](void* arg) -> void* {
        Blocker* b = static_cast<Blocker*>(arg);
        std::unique_lock<std::mutex> hold(*b->lock);
        b->released->wait(hold, [b] { return *b->release; });
        return NULL;
    };
    EXPECT_EQ(1, thread_create_internal(block, &blocker));
    EXPECT_EQ(2, thread_create_internal(block, &blocker));
    EXPECT_EQ(-1, thread_create_internal(block, &blocker));
    EXPECT_TRUE(ring_contains("advice: error: increase MAXTHREADS: 3 maybe inadequate"));
    CONNECTION_T connection{};
    EXPECT_EQ(-1, process_new(&connection, &connection.slot));
    {
        std::lock_guard<std::mutex> hold(lock);
        release = true;
    }
    released.notify_all();
    usleep(100000);
}

TEST_F(ThreadTableTest, LowestWaitingSlotIsHandedTheConnection) {
    Use(16);
    pthread_mutex_lock(&threadlistlock);
    threads[9].state = THREAD_WAITING;
    threads[5].state = THREAD_WAITING;
    pthread_mutex_unlock(&threadlistlock);
    CONNECTION_T connection{};
    EXPECT_EQ(5, process_new(&connection, &connection.slot));
    EXPECT_EQ(5, connection.slot);
    pthread_mutex_lock(&threadlistlock);
    EXPECT_EQ(&connection, threads[5].connection);
    EXPECT_EQ(THREAD_STARTING, threads[5].state);
    EXPECT_EQ(THREAD_WAITING, threads[9].state);
    pthread_mutex_unlock(&threadlistlock);
}

TEST_F(ThreadTableTest, WorkersGetTheConfiguredStackAndLogWithTheirClientId) {
    Use(4);
    long saved_stack = max_opt_stack;
    max_opt_stack = 65536;
    static std::atomic<size_t> stack_size{0};
    static std::atomic<unsigned> seen_id{0};
    worker_entry = [](void*) -> void* {
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        size_t size = 0;
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
        thread_set_clientid(77);
        seen_id = thread_get_clientid();
        stack_size = size;
        while (thread_wait_for_work() != NULL) {
        }
        return NULL;
    };
    CONNECTION_T connection{};
    ASSERT_EQ(1, process_new(&connection, &connection.slot));
    ASSERT_TRUE(wait_until([] { return stack_size.load() != 0; }, 10));
    EXPECT_EQ(65536u, stack_size.load());
    EXPECT_EQ(77u, seen_id.load());
    max_opt_stack = saved_stack;
    ASSERT_TRUE(wait_until([] { return slots_in_state(THREAD_SPARE) == 3; }, 10));
}

}  // namespace
