// The waits between flows and plain threads: mutex, condition and
// read-write lock, contended from both sides at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/flow_condition.h"
#include "core/flow_io.h"
#include "core/flow_mutex.h"
#include "core/flow_read_mostly_lock.h"
#include "core/flow_runtime.h"
#include "core/flow_rwlock.h"
#include "flow_test_support.h"

namespace {

// Runs `work(i)` on `flows` flows spread over the runtime and on `threads`
// plain threads at once, and waits for all of them.
template <typename Work>
void run_everywhere(Runtime& runtime, int flows, int threads, Work work) {
    FlowLatch done(flows);
    for (int i = 0; i < flows; i++)
        runtime.spawn([&, i] {
            work(i);
            done.count_down();
        });
    std::vector<std::thread> plain;
    for (int i = 0; i < threads; i++) plain.emplace_back([&, i] { work(flows + i); });
    for (std::thread& thread : plain) thread.join();
    ASSERT_TRUE(done.wait(120000));
}

TEST(FlowMutexTest, ContentionBetweenFlowsAndThreadsLosesNoUpdate) {
    Runtime runtime(test_runtime(4, 1));
    ASSERT_TRUE(runtime.start());
    FlowMutex mutex;
    long counter = 0;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    constexpr int ROUNDS = 300;
    run_everywhere(runtime, 64, 4, [&](int who) {
        for (int round = 0; round < ROUNDS; round++) {
            mutex.lock();
            if (inside.fetch_add(1) != 0) overlaps++;
            long seen = counter;
            // Holding the mutex across a switch lets the others pile up.
            if ((round + who) % 16 == 0) flow_yield();
            counter = seen + 1;
            inside.fetch_sub(1);
            mutex.unlock();
        }
    });
    EXPECT_EQ(0, overlaps.load());
    EXPECT_EQ(68L * ROUNDS, counter);
}

TEST(FlowMutexTest, AFlowWaitingForAThreadsMutexLeavesItsLoopFree) {
    Runtime runtime(test_runtime(1, 1));
    ASSERT_TRUE(runtime.start());
    FlowMutex mutex;
    mutex.lock();
    EXPECT_FALSE(mutex.try_lock());
    std::atomic<bool> got_it{false};
    FlowLatch other_ran(1);
    FlowLatch done(1);
    runtime.spawn([&] {
        mutex.lock();
        got_it = true;
        mutex.unlock();
        done.count_down();
    });
    runtime.spawn([&] { other_ran.count_down(); });
    ASSERT_TRUE(other_ran.wait(5000));
    EXPECT_FALSE(got_it.load());
    mutex.unlock();
    ASSERT_TRUE(done.wait(5000));
    EXPECT_TRUE(got_it.load());
    EXPECT_TRUE(mutex.try_lock());
    mutex.unlock();
}

TEST(FlowConditionTest, ProducersAndConsumersOnBothSidesLoseNothing) {
    Runtime runtime(test_runtime(3, 1));
    ASSERT_TRUE(runtime.start());
    FlowMutex mutex;
    FlowCondition not_empty;
    std::vector<int> queue;
    long consumed_sum = 0;
    int consumed = 0;
    constexpr int PRODUCERS = 20;
    constexpr int ITEMS = 200;
    constexpr int TOTAL = PRODUCERS * ITEMS;
    std::atomic<int> timed_waits{0};
    // Half the parties produce, half consume; flows and threads on each side.
    run_everywhere(runtime, 30, 10, [&](int who) {
        if (who % 2 == 0) {
            for (int item = 1; item <= ITEMS; item++) {
                mutex.lock();
                queue.push_back(item);
                not_empty.notify_one();
                mutex.unlock();
                if (item % 50 == 0) flow_yield();
            }
            return;
        }
        mutex.lock();
        for (;;) {
            while (queue.empty() && consumed < TOTAL) {
                // Short time-outs make time-outs race the notifications.
                if (!not_empty.wait_for(mutex, 2)) timed_waits++;
            }
            if (consumed == TOTAL) break;
            consumed_sum += queue.back();
            queue.pop_back();
            if (++consumed == TOTAL) not_empty.notify_all();
        }
        mutex.unlock();
    });
    EXPECT_EQ(TOTAL, consumed);
    EXPECT_EQ(static_cast<long>(PRODUCERS) * ITEMS * (ITEMS + 1) / 2, consumed_sum);
}

TEST(FlowConditionTest, TimedWaitEndsAtItsDeadlineOnFlowsAndThreads) {
    Runtime runtime(test_runtime(1, 1));
    ASSERT_TRUE(runtime.start());
    FlowMutex mutex;
    FlowCondition never;
    std::atomic<int64_t> flow_waited{0};
    std::atomic<int> flow_result{-1};
    FlowLatch done(1);
    runtime.spawn([&] {
        mutex.lock();
        int64_t start = monotonic_ms();
        flow_result = never.wait_for(mutex, 80);
        flow_waited = monotonic_ms() - start;
        mutex.unlock();
        done.count_down();
    });
    mutex.lock();
    int64_t start = monotonic_ms();
    bool thread_result = never.wait_for(mutex, 80);
    int64_t thread_waited = monotonic_ms() - start;
    mutex.unlock();
    ASSERT_TRUE(done.wait(5000));
    EXPECT_FALSE(thread_result);
    EXPECT_GE(thread_waited, 80);
    EXPECT_EQ(0, flow_result.load());
    EXPECT_GE(flow_waited.load(), 80);
}

// A waiter whose time ran out must not swallow the one notification.
TEST(FlowConditionTest, ANotificationReachesALiveWaiterPastTimedOutOnes) {
    Runtime runtime(test_runtime(1, 1));
    ASSERT_TRUE(runtime.start());
    FlowMutex mutex;
    FlowCondition condition;
    bool flag = false;
    std::atomic<int> woken{0};
    FlowLatch done(2);
    // The first waits briefly and gives up; the second waits long.
    runtime.spawn([&] {
        mutex.lock();
        condition.wait_for(mutex, 1);
        mutex.unlock();
        done.count_down();
    });
    runtime.spawn([&] {
        mutex.lock();
        while (!flag)
            if (!condition.wait_for(mutex, 20000)) break;
        if (flag) woken++;
        mutex.unlock();
        done.count_down();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    mutex.lock();
    flag = true;
    condition.notify_one();
    mutex.unlock();
    ASSERT_TRUE(done.wait(5000));
    EXPECT_EQ(1, woken.load());
}

// Every kind of lock: one that queues readers behind a waiting writer, one
// that prefers readers, where a reader may join while the last one leaves,
// and the read-mostly lock of the sections.
template <typename Lock>
void readers_share_writers_exclude(Lock& lock) {
    Runtime runtime(test_runtime(4, 1));
    ASSERT_TRUE(runtime.start());
    std::atomic<int> readers{0};
    std::atomic<int> writers{0};
    std::atomic<int> broken{0};
    std::atomic<int> most_readers{0};
    long value = 0;
    constexpr int ROUNDS = 200;
    run_everywhere(runtime, 48, 4, [&](int who) {
        for (int round = 0; round < ROUNDS; round++) {
            if ((who + round) % 5 == 0) {
                lock.lock();
                if (writers.fetch_add(1) != 0 || readers.load() != 0) broken++;
                value++;
                if (round % 7 == 0) flow_yield();
                writers.fetch_sub(1);
                lock.unlock();
            } else {
                lock.lock_shared();
                int now = readers.fetch_add(1) + 1;
                int seen = most_readers.load();
                while (now > seen && !most_readers.compare_exchange_weak(seen, now)) {
                }
                if (writers.load() != 0) broken++;
                if (round % 3 == 0) flow_yield();
                readers.fetch_sub(1);
                lock.unlock_shared();
            }
        }
    });
    EXPECT_EQ(0, broken.load());
    EXPECT_GT(most_readers.load(), 1) << "readers never shared the lock";
    long writes = 0;
    for (int who = 0; who < 52; who++)
        for (int round = 0; round < ROUNDS; round++)
            if ((who + round) % 5 == 0) writes++;
    EXPECT_EQ(writes, value);
}

TEST(FlowRwLockTest, ReadersShareWritersExcludeAcrossFlowsAndThreads) {
    FlowRwLock fair;
    readers_share_writers_exclude(fair);
    FlowRwLock preferring(true);
    readers_share_writers_exclude(preferring);
}

TEST(FlowReadMostlyLockTest, ReadersShareWritersExcludeAcrossFlowsAndThreads) {
    FlowReadMostlyLock lock;
    readers_share_writers_exclude(lock);
}

TEST(FlowRwLockTest, AWaitingWriterHoldsBackNewReaders) {
    Runtime runtime(test_runtime(1, 1));
    ASSERT_TRUE(runtime.start());
    FlowRwLock lock;
    lock.lock_shared();
    std::atomic<bool> writer_in{false};
    std::atomic<bool> late_reader_in{false};
    std::atomic<bool> reader_saw_writer_first{false};
    FlowLatch done(2);
    runtime.spawn([&] {
        lock.lock();
        writer_in = true;
        lock.unlock();
        done.count_down();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(lock.try_lock_shared()) << "a new reader passed a waiting writer";
    runtime.spawn([&] {
        lock.lock_shared();
        late_reader_in = true;
        reader_saw_writer_first = writer_in.load();
        lock.unlock_shared();
        done.count_down();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(writer_in.load());
    EXPECT_FALSE(late_reader_in.load());
    lock.unlock_shared();
    ASSERT_TRUE(done.wait(5000));
    EXPECT_TRUE(reader_saw_writer_first.load());
    EXPECT_TRUE(lock.try_lock());
    lock.unlock();
}


template <typename Lock>
void readers_pass_a_waiting_writer(Lock& lock) {
    Runtime runtime(test_runtime(1, 1));
    ASSERT_TRUE(runtime.start());
    lock.lock_shared();
    std::atomic<bool> writer_in{false};
    std::atomic<bool> nested_reader_in{false};
    FlowLatch done(2);
    runtime.spawn([&] {
        lock.lock();
        writer_in = true;
        EXPECT_TRUE(nested_reader_in.load()) << "the writer came in before the readers left";
        lock.unlock();
        done.count_down();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // A reader that nests inside another's hold (a look-up under a held
    // read lock) gets in while the writer waits, on a flow as on a thread.
    ASSERT_TRUE(lock.try_lock_shared());
    lock.unlock_shared();
    runtime.spawn([&] {
        lock.lock_shared();
        nested_reader_in = true;
        lock.unlock_shared();
        done.count_down();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_TRUE(nested_reader_in.load());
    EXPECT_FALSE(writer_in.load());
    lock.unlock_shared();
    ASSERT_TRUE(done.wait(5000));
    EXPECT_TRUE(writer_in.load());
    // Writers and readers still exclude each other: the last reader hands
    // the lock to the waiting writer, and either side releases with one call.
    lock.lock();
    EXPECT_FALSE(lock.try_lock_shared());
    lock.unlock_either();
    lock.lock_shared();
    EXPECT_FALSE(lock.try_lock());
    lock.unlock_either();
    EXPECT_TRUE(lock.try_lock());
    lock.unlock();
}

TEST(FlowRwLockTest, ALockThatPrefersReadersLetsThemPastAWaitingWriter) {
    FlowRwLock lock(true);
    readers_pass_a_waiting_writer(lock);
}

TEST(FlowReadMostlyLockTest, ReadersPassAWaitingWriter) {
    FlowReadMostlyLock lock;
    readers_pass_a_waiting_writer(lock);
}

// A writer that leaves lets the readers queued behind it in before the next
// writer, and a reader that parks while it holds the lock keeps a writer on
// a plain thread out until it lets go.
TEST(FlowReadMostlyLockTest, QueuedReadersGoBeforeTheNextWriter) {
    Runtime runtime(test_runtime(2, 1));
    ASSERT_TRUE(runtime.start());
    FlowReadMostlyLock lock;
    lock.lock();
    std::atomic<int> order{0};
    std::atomic<int> reader_turn{0};
    std::atomic<int> writer_turn{0};
    FlowLatch done(2);
    runtime.spawn([&] {
        lock.lock_shared();
        reader_turn = ++order;
        flow_sleep_ms(30);
        lock.unlock_shared();
        done.count_down();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    runtime.spawn([&] {
        lock.lock();
        writer_turn = ++order;
        lock.unlock();
        done.count_down();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(0, order.load()) << "someone came in while a writer held the lock";
    lock.unlock();
    ASSERT_TRUE(done.wait(5000));
    EXPECT_EQ(1, reader_turn.load());
    EXPECT_EQ(2, writer_turn.load());

    std::atomic<bool> holding{false};
    std::atomic<bool> released{false};
    FlowLatch reader_done(1);
    runtime.spawn([&] {
        lock.lock_shared();
        holding = true;
        flow_sleep_ms(50);
        released = true;
        lock.unlock_either();
        reader_done.count_down();
    });
    while (!holding.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    lock.lock();
    EXPECT_TRUE(released.load()) << "the writer came in while a parked reader held the lock";
    lock.unlock_either();
    ASSERT_TRUE(reader_done.wait(5000));
    EXPECT_TRUE(lock.try_lock());
    lock.unlock();
}

}  // namespace
