#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "core/flow_local.h"
#include "core/flow_runtime.h"
#include "core/options.h"
#include "flow_test_support.h"

namespace {

TEST(FlowRuntime, RunsEveryFlowOnItsLoopAndEndsClean) {
    Runtime runtime(test_runtime(3));
    ASSERT_TRUE(runtime.start());
    std::atomic<int> ran{0};
    std::atomic<int> wrong_loop{0};
    FlowLatch done(300);
    for (int i = 0; i < 300; i++) {
        ASSERT_TRUE(runtime.spawn_on(i % 3, [&, i] {
            for (int step = 0; step < 5; step++) {
                if (event_loop_current() != &runtime.loop(i % 3) || flow_current()->loop != &runtime.loop(i % 3))
                    wrong_loop++;
                flow_yield();
            }
            ran++;
            done.count_down();
        }));
    }
    ASSERT_TRUE(done.wait());
    runtime.shutdown();
    EXPECT_EQ(300, ran.load());
    EXPECT_EQ(0, wrong_loop.load());
    EXPECT_EQ(0, runtime.live_flows());
    EXPECT_FALSE(runtime.spawn([] {}));
    EXPECT_EQ(ECANCELED, errno);
}

TEST(FlowRuntime, DefaultsFollowTheMachineAndTheStackOption) {
    EXPECT_GE(Runtime::default_loop_count(), 1);
    EXPECT_EQ(Runtime::resolve_stack_size(16 * 1024), FLOW_STACK_MIN);
    EXPECT_EQ(Runtime::resolve_stack_size(300 * 1024 + 1), 300 * 1024 + 4096u);
    long saved = max_opt_stack;
    max_opt_stack = 1 << 18;
    EXPECT_EQ(Runtime::resolve_stack_size(0), size_t(1) << 18);
    max_opt_stack = 0;
    EXPECT_EQ(Runtime::resolve_stack_size(0), DEFAULT_FLOW_STACK);
    max_opt_stack = saved;
}

// Thousands of flows ping-pong over socket pairs whose two ends are served
// by different loops; the process holds no thread per flow.
TEST(FlowRuntime, ThousandsOfFlowsPingPongAcrossLoops) {
    constexpr int PAIRS = 1500;
    constexpr int ROUNDS = 20;
    constexpr int LOOPS = 4;
    long threads_before = process_threads();
    Runtime runtime(test_runtime(LOOPS));
    ASSERT_TRUE(runtime.start());
    std::vector<std::array<int, 2>> pairs(PAIRS);
    for (auto& pair : pairs) ASSERT_TRUE(nonblocking_pair(pair.data()));

    std::atomic<int> failures{0};
    std::atomic<long> most_threads{0};
    FlowLatch done(2 * PAIRS);
    for (int i = 0; i < PAIRS; i++) {
        int left = pairs[i][0];
        int right = pairs[i][1];
        runtime.spawn_on(i % LOOPS, [&, left, i] {
            for (int round = 0; round < ROUNDS; round++) {
                int sent = i * 1000 + round;
                int echoed = -1;
                if (!write_or_wait(left, &sent, sizeof(sent)) ||
                    read_or_wait(left, &echoed, sizeof(echoed)) != sizeof(echoed) || echoed != sent + 1)
                    failures++;
            }
            long now = process_threads();
            long seen = most_threads.load();
            while (now > seen && !most_threads.compare_exchange_weak(seen, now)) {
            }
            done.count_down();
        });
        runtime.spawn_on((i + 1) % LOOPS, [&, right] {
            for (int round = 0; round < ROUNDS; round++) {
                int value = 0;
                if (read_or_wait(right, &value, sizeof(value)) != sizeof(value)) failures++;
                value++;
                if (!write_or_wait(right, &value, sizeof(value))) failures++;
            }
            done.count_down();
        });
    }
    ASSERT_TRUE(done.wait(120000));
    runtime.shutdown();
    for (auto& pair : pairs) {
        close(pair[0]);
        close(pair[1]);
    }
    EXPECT_EQ(0, failures.load());
    // The loops, perhaps a helper, nothing per flow.
    EXPECT_LE(most_threads.load(), threads_before + LOOPS + 2);
}

TEST(FlowRuntime, AFlowOnATimerLeavesItsLoopToTheOthers) {
    Runtime runtime(test_runtime(1));
    ASSERT_TRUE(runtime.start());
    std::atomic<int64_t> sleeper_woke{0};
    std::atomic<int64_t> worker_done{0};
    FlowLatch done(2);
    int64_t start = monotonic_ms();
    runtime.spawn([&] {
        flow_sleep_ms(400);
        sleeper_woke = monotonic_ms();
        done.count_down();
    });
    runtime.spawn([&] {
        // Many switches and a short sleep of its own while the other sleeps.
        for (int i = 0; i < 1000; i++) flow_yield();
        flow_sleep_ms(10);
        worker_done = monotonic_ms();
        done.count_down();
    });
    ASSERT_TRUE(done.wait());
    EXPECT_LT(worker_done.load(), sleeper_woke.load());
    EXPECT_GE(sleeper_woke.load() - start, 400);
    EXPECT_LT(worker_done.load() - start, 300);
}

// Time-outs of many flows fire on time, none early, with no OS thread each.
TEST(FlowRuntime, TimeOutsFireOnTimeWithoutAThreadEach) {
    constexpr int FLOWS = 2000;
    long threads_before = process_threads();
    Runtime runtime(test_runtime(2));
    ASSERT_TRUE(runtime.start());
    // Times in milliseconds from `start`; each flow's deadline counts from
    // its own start, since spawning two thousand flows takes a while.
    std::vector<int64_t> asked(FLOWS), deadline(FLOWS), finished(FLOWS), timed_out(FLOWS);
    FlowLatch done(FLOWS);
    int64_t start = monotonic_ms();
    auto loop_of = [](int i) { return (i / 2) % 2; };
    for (int i = 0; i < FLOWS; i++) {
        asked[i] = 50 + (i * 7919) % 400;
        runtime.spawn_on(loop_of(i), [&, i] {
            int fds[2];
            if (!nonblocking_pair(fds)) return done.count_down();
            deadline[i] = monotonic_ms() - start + asked[i];
            // Half wait on a silent descriptor, half sleep.
            if (i % 2 == 0) timed_out[i] = flow_wait_fd(fds[0], POLLIN, asked[i]) == WAIT_TIMED_OUT;
            else timed_out[i] = flow_sleep_ms(asked[i]);
            finished[i] = monotonic_ms() - start;
            close(fds[0]);
            close(fds[1]);
            done.count_down();
        });
    }
    // Counted from here, not from the flows, so that reading /proc costs the
    // loops nothing.
    long most_threads = process_threads();
    while (!done.wait(20)) most_threads = std::max(most_threads, process_threads());
    most_threads = std::max(most_threads, process_threads());
    for (int i = 0; i < FLOWS; i++) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(timed_out[i]);
        EXPECT_GE(finished[i], deadline[i]);
        // A loaded machine and the sanitizers delay every loop alike, so the
        // bound is loose; a time-out waiting for others' would take seconds.
        EXPECT_LT(finished[i] - deadline[i], 2000);
    }
    // Each loop fires its time-outs in their turn: of two flows of one loop
    // due 200 ms apart, the earlier one never ends after the later. (Across
    // loops a busy machine may hold one loop's thread back for longer.)
    int out_of_turn = 0;
    for (int a = 0; a < FLOWS; a++)
        for (int b = 0; b < FLOWS; b++)
            if (loop_of(a) == loop_of(b) && deadline[a] + 200 < deadline[b] && finished[a] > finished[b])
                out_of_turn++;
    EXPECT_EQ(0, out_of_turn);
    EXPECT_LE(most_threads, threads_before + 2 + 2);
}

TEST(FlowRuntime, ReadinessThatArrivesWhileParkedWakesTheFlow) {
    Runtime runtime(test_runtime(2));
    ASSERT_TRUE(runtime.start());
    int fds[2];
    ASSERT_TRUE(nonblocking_pair(fds));
    std::atomic<int> result{-1};
    std::atomic<short> seen{0};
    FlowLatch done(1);
    runtime.spawn_on(0, [&] {
        short revents = 0;
        result = flow_wait_fd(fds[0], POLLIN, 10000, &revents);
        seen = revents;
        done.count_down();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(1, write(fds[1], "x", 1));
    ASSERT_TRUE(done.wait(5000));
    EXPECT_EQ(WAIT_READY, result.load());
    EXPECT_TRUE(seen.load() & POLLIN);

    // The peer hangs up: a hang-up is readiness, as poll reports it.
    FlowLatch hung(1);
    char byte;
    ASSERT_EQ(1, read(fds[0], &byte, 1));
    runtime.spawn_on(1, [&] {
        short revents = 0;
        result = flow_wait_fd(fds[0], POLLIN, 10000, &revents);
        seen = revents;
        hung.count_down();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    close(fds[1]);
    ASSERT_TRUE(hung.wait(5000));
    EXPECT_EQ(WAIT_READY, result.load());
    EXPECT_TRUE(seen.load() & (POLLIN | POLLHUP));
    close(fds[0]);
}

TEST(FlowRuntime, ADescriptorClosedWhileParkedWakesItsWaiterAtOnce) {
    Runtime runtime(test_runtime(2));
    ASSERT_TRUE(runtime.start());
    int fds[2];
    ASSERT_TRUE(nonblocking_pair(fds));
    std::atomic<int> result{-1};
    std::atomic<int> error{0};
    std::atomic<int64_t> waited{0};
    FlowLatch done(1);
    runtime.spawn([&] {
        int64_t start = monotonic_ms();
        result = flow_wait_fd(fds[0], POLLIN, 20000);
        error = errno;
        waited = monotonic_ms() - start;
        done.count_down();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Closed by a plain thread, with the notice first.
    flow_fd_closing(fds[0]);
    close(fds[0]);
    ASSERT_TRUE(done.wait(10000));
    EXPECT_EQ(WAIT_ERROR, result.load());
    EXPECT_EQ(EBADF, error.load());
    EXPECT_LT(waited.load(), 5000);
    close(fds[1]);
}

// Without the notice epoll forgets the descriptor: the waiter ends at its
// time-out, and the reused number serves a new wait as if new.
TEST(FlowRuntime, AnUnannouncedCloseCostsOnlyTheTimeOutAndTheNumberHeals) {
    Runtime runtime(test_runtime(1));
    ASSERT_TRUE(runtime.start());
    int first[2];
    ASSERT_TRUE(nonblocking_pair(first));
    std::atomic<int> result{-1};
    FlowLatch parked(1);
    FlowLatch done(1);
    runtime.spawn([&] {
        parked.count_down();
        result = flow_wait_fd(first[0], POLLIN, 300);
        done.count_down();
    });
    ASSERT_TRUE(parked.wait());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int number = first[0];
    close(first[0]);
    ASSERT_TRUE(done.wait(10000));
    EXPECT_EQ(WAIT_TIMED_OUT, result.load());

    int second[2];
    ASSERT_TRUE(nonblocking_pair(second));
    EXPECT_EQ(number, second[0]) << "the test expects the lowest free number again";
    ASSERT_EQ(1, write(second[1], "y", 1));
    FlowLatch again(1);
    runtime.spawn([&] {
        char byte = 0;
        result = read_or_wait(second[0], &byte, 1, 5000) == 1 && byte == 'y' ? WAIT_READY : WAIT_ERROR;
        again.count_down();
    });
    ASSERT_TRUE(again.wait(10000));
    EXPECT_EQ(WAIT_READY, result.load());
    close(first[1]);
    close(second[0]);
    close(second[1]);
}

// CPU time of the loop's thread, read by a flow that runs on it.
int64_t loop_cpu_ms(Runtime& runtime, int loop) {
    std::atomic<int64_t> used{-1};
    FlowLatch read(1);
    runtime.spawn_on(loop, [&] {
        struct timespec now;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        used = static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
        read.count_down();
    });
    return read.wait(10000) ? used.load() : -1;
}

// A descriptor whose close is announced stays registered between waits. It
// still serves waits from any loop, one after another, and once nobody waits
// its readiness or hang-up must not keep the loop that registered it busy.
TEST(FlowRuntime, AnAdoptedDescriptorServesWaitsFromEveryLoopAndRestsWhenNobodyWaits) {
    Runtime runtime(test_runtime(2));
    ASSERT_TRUE(runtime.start());
    int fds[2];
    ASSERT_TRUE(nonblocking_pair(fds));
    flow_fd_adopt(fds[0]);
    std::atomic<int> failures{0};
    for (int round = 0; round < 40; round++) {
        FlowLatch done(1);
        runtime.spawn_on(round % 2, [&, round] {
            char sent = static_cast<char>('a' + round % 26), echoed = 0;
            if (!write_or_wait(fds[0], &sent, 1)) failures++;
            // The wait comes before the answer in some rounds, after it in others.
            if (round % 3 == 0) flow_sleep_ms(2);
            if (read_or_wait(fds[0], &echoed, 1, 5000) != 1 || echoed != sent) failures++;
            done.count_down();
        });
        char byte;
        while (read(fds[1], &byte, 1) != 1) std::this_thread::sleep_for(std::chrono::microseconds(100));
        if (round % 3 != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(1, write(fds[1], &byte, 1));
        ASSERT_TRUE(done.wait(10000)) << "round " << round;
    }
    EXPECT_EQ(0, failures.load());

    // Input nobody reads, then the peer's hang-up: level-triggered reports
    // for nobody would spin both loops.
    ASSERT_EQ(1, write(fds[1], "z", 1));
    int64_t before[2] = {loop_cpu_ms(runtime, 0), loop_cpu_ms(runtime, 1)};
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    close(fds[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    for (int loop = 0; loop < 2; loop++) EXPECT_LT(loop_cpu_ms(runtime, loop) - before[loop], 100) << loop;

    // A wait after the rest still sees what is there.
    std::atomic<int> result{-1};
    FlowLatch last(1);
    runtime.spawn_on(1, [&] {
        result = flow_wait_fd(fds[0], POLLIN, 5000);
        last.count_down();
    });
    ASSERT_TRUE(last.wait(10000));
    EXPECT_EQ(WAIT_READY, result.load());
    flow_fd_closing(fds[0]);
    close(fds[0]);
}

// An announced close lets the number's next file start afresh, even on the
// loop that kept the earlier one registered.
TEST(FlowRuntime, AnAdoptedNumberReusedAfterItsCloseServesTheNewFile) {
    Runtime runtime(test_runtime(1));
    ASSERT_TRUE(runtime.start());
    for (int generation = 0; generation < 3; generation++) {
        int fds[2];
        ASSERT_TRUE(nonblocking_pair(fds));
        flow_fd_adopt(fds[0]);
        std::atomic<int> got{-1};
        FlowLatch done(1);
        runtime.spawn([&] {
            char byte = 0;
            got = read_or_wait(fds[0], &byte, 1, 5000) == 1 ? byte : -1;
            done.count_down();
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        char sent = static_cast<char>('0' + generation);
        ASSERT_EQ(1, write(fds[1], &sent, 1));
        ASSERT_TRUE(done.wait(10000)) << generation;
        EXPECT_EQ(sent, got.load());
        flow_fd_closing(fds[0]);
        close(fds[0]);
        close(fds[1]);
    }
}

TEST(FlowRuntime, PollReportsEveryReadyDescriptorAndBadOnes) {
    Runtime runtime(test_runtime(1));
    ASSERT_TRUE(runtime.start());
    int a[2], b[2];
    ASSERT_TRUE(nonblocking_pair(a));
    ASSERT_TRUE(nonblocking_pair(b));
    ASSERT_EQ(1, write(a[1], "a", 1));
    ASSERT_EQ(1, write(b[1], "b", 1));
    std::atomic<int> ready{-1};
    std::atomic<short> first{0}, second{0};
    std::atomic<int> bad{0};
    std::atomic<int> writable{-1};
    FlowLatch done(1);
    runtime.spawn([&] {
        struct pollfd both[2] = {{a[0], POLLIN, 0}, {b[0], POLLIN, 0}};
        ready = flow_poll(both, 2, 5000);
        first = both[0].revents;
        second = both[1].revents;
        bad = flow_wait_fd(9999, POLLIN, 1000) == WAIT_ERROR && errno == EBADF;
        writable = flow_wait_fd(a[0], POLLOUT, 1000);
        done.count_down();
    });
    ASSERT_TRUE(done.wait(10000));
    EXPECT_EQ(2, ready.load());
    EXPECT_TRUE(first.load() & POLLIN);
    EXPECT_TRUE(second.load() & POLLIN);
    EXPECT_TRUE(bad.load());
    EXPECT_EQ(WAIT_READY, writable.load());
    for (int fd : {a[0], a[1], b[0], b[1]}) close(fd);
}

TEST(FlowRuntime, ARegularFileIsAlwaysReady) {
    Runtime runtime(test_runtime(1));
    ASSERT_TRUE(runtime.start());
    char path[] = "/tmp/corvadine-flow-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    unlink(path);
    std::atomic<int> result{-1};
    FlowLatch done(1);
    runtime.spawn([&] {
        result = flow_wait_fd(fd, POLLIN, 5000);
        done.count_down();
    });
    ASSERT_TRUE(done.wait(10000));
    EXPECT_EQ(WAIT_READY, result.load());
    close(fd);
}

TEST(FlowRuntime, ShutdownEndsSleepsAndWaitsWithCancellation) {
    Runtime runtime(test_runtime(2));
    ASSERT_TRUE(runtime.start());
    int fds[2];
    ASSERT_TRUE(nonblocking_pair(fds));
    std::atomic<int> slept_fully{-1};
    std::atomic<int> wait_error{0};
    FlowLatch parked(2);
    runtime.spawn_on(0, [&] {
        parked.count_down();
        slept_fully = flow_sleep_ms(60000);
    });
    runtime.spawn_on(1, [&] {
        parked.count_down();
        if (flow_wait_fd(fds[0], POLLIN, -1) == WAIT_ERROR) wait_error = errno;
        // Waits after the shutdown began end at once as well.
        if (flow_sleep_ms(60000)) wait_error = -1;
    });
    ASSERT_TRUE(parked.wait());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int64_t start = monotonic_ms();
    runtime.shutdown();
    EXPECT_LT(monotonic_ms() - start, 5000);
    EXPECT_EQ(0, slept_fully.load());
    EXPECT_EQ(ECANCELED, wait_error.load());
    close(fds[0]);
    close(fds[1]);
}

TEST(FlowRuntime, PlainThreadsWaitWithTheSameCalls) {
    int fds[2];
    ASSERT_TRUE(nonblocking_pair(fds));
    int64_t start = monotonic_ms();
    EXPECT_EQ(WAIT_TIMED_OUT, flow_wait_fd(fds[0], POLLIN, 30));
    EXPECT_GE(monotonic_ms() - start, 30);
    ASSERT_EQ(1, write(fds[1], "z", 1));
    EXPECT_EQ(WAIT_READY, flow_wait_fd(fds[0], POLLIN, 1000));
    EXPECT_TRUE(flow_sleep_ms(5));
    close(fds[0]);
    EXPECT_EQ(WAIT_ERROR, flow_wait_fd(fds[0], POLLIN, 10));
    close(fds[1]);
}

FlowLocal<int> test_slot(-1);
FlowLocal<unsigned> test_client(0);

TEST(FlowLocalState, IsolatedBetweenFlowsOfOneThreadAndFromThreads) {
    test_slot.set(7);
    Runtime runtime(test_runtime(1));
    ASSERT_TRUE(runtime.start());
    constexpr int FLOWS = 200;
    std::atomic<int> mixed{0};
    FlowLatch done(FLOWS);
    for (int i = 0; i < FLOWS; i++) {
        runtime.spawn([&, i] {
            if (test_slot.get() != -1 || test_client.get() != 0) mixed++;
            test_slot.set(i);
            test_client.set(static_cast<unsigned>(1000 + i));
            for (int step = 0; step < 10; step++) {
                flow_yield();
                if (test_slot.get() != i || test_client.get() != static_cast<unsigned>(1000 + i)) mixed++;
            }
            // A blocking call on a helper sees the flow's state.
            unsigned seen = run_blocking([] { return test_client.get(); });
            if (seen != static_cast<unsigned>(1000 + i)) mixed++;
            test_slot.reset();
            if (test_slot.get() != -1) mixed++;
            done.count_down();
        });
    }
    ASSERT_TRUE(done.wait());
    EXPECT_EQ(0, mixed.load());
    EXPECT_EQ(7, test_slot.get());
    std::thread other([] { EXPECT_EQ(-1, test_slot.get()); });
    other.join();
    test_slot.reset();
}

}  // namespace
