#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/flow_runtime.h"
#include "core/helper_pool.h"
#include "flow_test_support.h"

namespace {

// More blocking calls than helpers: never more threads than the bound, the
// rest queued, and the loop keeps serving its other flows meanwhile.
TEST(HelperPoolTest, BoundedThreadsQueueTheRestAndTheLoopRunsOn) {
    RuntimeOptions options;
    options.loops = 1;
    options.helper_threads = 3;
    long threads_before = process_threads();
    Runtime runtime(options);
    ASSERT_TRUE(runtime.start());
    std::atomic<int> running{0};
    std::atomic<int> most_running{0};
    std::atomic<long> most_threads{0};
    std::atomic<int> ticks{0};
    std::atomic<bool> calls_done{false};
    constexpr int CALLS = 24;
    FlowLatch done(CALLS);
    for (int i = 0; i < CALLS; i++) {
        runtime.spawn([&, i] {
            int doubled = run_blocking([&, i] {
                int now = ++running;
                int seen = most_running.load();
                while (now > seen && !most_running.compare_exchange_weak(seen, now)) {
                }
                long threads = process_threads();
                long most = most_threads.load();
                while (threads > most && !most_threads.compare_exchange_weak(most, threads)) {
                }
                usleep(20000);
                running--;
                return 2 * i;
            });
            EXPECT_EQ(2 * i, doubled);
            done.count_down();
        });
    }
    FlowLatch ticker_done(1);
    runtime.spawn([&] {
        while (!calls_done.load()) {
            ticks++;
            flow_sleep_ms(5);
        }
        ticker_done.count_down();
    });
    ASSERT_TRUE(done.wait(30000));
    calls_done = true;
    ASSERT_TRUE(ticker_done.wait(5000));
    EXPECT_EQ(3, most_running.load());
    EXPECT_EQ(3, runtime.helpers().threads_started());
    EXPECT_LE(most_threads.load(), threads_before + 1 + 3);
    // 24 calls of 20 ms on 3 helpers take 160 ms or more: the ticker ran.
    EXPECT_GT(ticks.load(), 5);
}

TEST(HelperPoolTest, OutsideFlowsTheCallRunsInPlace) {
    HelperPool pool(2);
    std::thread::id caller = std::this_thread::get_id();
    std::thread::id ran_on = pool.run([] { return std::this_thread::get_id(); });
    EXPECT_EQ(caller, ran_on);
    EXPECT_EQ(0, pool.threads_started());
    EXPECT_EQ(5, run_blocking([] { return 5; }));
}

TEST(HelperPoolTest, ResultsOfAnyTypeAndExceptionsComeBackToTheFlow) {
    RuntimeOptions options;
    options.loops = 2;
    options.helper_threads = 2;
    Runtime runtime(options);
    ASSERT_TRUE(runtime.start());
    std::string text;
    std::string failure;
    bool void_ran = false;
    bool off_loop = false;
    FlowLatch done(1);
    runtime.spawn([&] {
        std::thread::id loop_thread = std::this_thread::get_id();
        text = run_blocking([] { return std::string(100, 'x'); });
        run_blocking([&] {
            void_ran = true;
            off_loop = std::this_thread::get_id() != loop_thread && !in_flow();
        });
        try {
            run_blocking([]() -> int { throw std::runtime_error("resolver down"); });
        } catch (const std::runtime_error& error) {
            failure = error.what();
        }
        done.count_down();
    });
    ASSERT_TRUE(done.wait(10000));
    EXPECT_EQ(std::string(100, 'x'), text);
    EXPECT_TRUE(void_ran);
    EXPECT_TRUE(off_loop);
    EXPECT_EQ("resolver down", failure);
}

}  // namespace
