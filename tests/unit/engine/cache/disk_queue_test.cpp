// The cache stores' queue of file-system calls: on a flow its calls run on
// helpers, in the order they were queued, while the flow's loop serves its
// other flows; outside flows they run in place.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "core/flow_io.h"
#include "core/flow_runtime.h"
#include "core/helper_pool.h"
#include "engine/cache/disk_queue.h"
#include "core/flow_test_support.h"

namespace {

struct CallRecord {
    int order;
    std::thread::id thread;
    bool on_helper;
};

class CallLog {
public:
    DiskQueue::Call call(int order, useconds_t pause = 0) {
        return [this, order, pause] {
            if (pause != 0) usleep(pause);
            std::lock_guard<std::mutex> hold(mutex);
            records.push_back({order, std::this_thread::get_id(), HelperPool::on_helper_thread()});
        };
    }
    std::vector<CallRecord> taken() {
        std::lock_guard<std::mutex> hold(mutex);
        return records;
    }

private:
    std::mutex mutex;
    std::vector<CallRecord> records;
};

// A slow call keeps its flow parked, not its loop: another flow of the
// same loop ticks meanwhile, a third one's call waits its turn behind the
// slow one without its flow waiting, and no call runs on the loop's thread.
TEST(DiskQueueTest, CallsRunOnHelpersInOrderWhileTheLoopRunsOn) {
    Runtime runtime(test_runtime(1));
    ASSERT_TRUE(runtime.start());
    DiskQueue queue;
    CallLog log;
    std::atomic<int> ticks{0};
    std::atomic<int> ticks_at_end{-1};
    std::atomic<bool> writer_done{false};
    std::atomic<bool> poster_returned_early{false};
    std::thread::id loop_thread;
    FlowLatch done(3);
    runtime.spawn_on(0, [&] {
        loop_thread = std::this_thread::get_id();
        queue.post(log.call(1, 300000));
        uint64_t last = queue.post(log.call(2));
        queue.run(last);
        ticks_at_end = ticks.load();
        writer_done = true;
        done.count_down();
    });
    runtime.spawn_on(0, [&] {
        flow_sleep_ms(50);
        queue.post(log.call(3));
        queue.run();
        poster_returned_early = !writer_done.load();
        done.count_down();
    });
    runtime.spawn_on(0, [&] {
        while (!writer_done.load()) {
            ticks++;
            flow_sleep_ms(5);
        }
        done.count_down();
    });
    ASSERT_TRUE(done.wait(30000));
    runtime.shutdown();
    std::vector<CallRecord> records = log.taken();
    ASSERT_EQ(3u, records.size());
    for (size_t i = 0; i < records.size(); i++) {
        EXPECT_EQ(static_cast<int>(i) + 1, records[i].order);
        EXPECT_TRUE(records[i].on_helper) << "call " << records[i].order;
        EXPECT_NE(loop_thread, records[i].thread) << "call " << records[i].order;
    }
    EXPECT_GE(ticks_at_end.load(), 20) << "the loop stalled behind the slow call";
    EXPECT_TRUE(poster_returned_early.load()) << "a poster waited for another's calls";
}

TEST(DiskQueueTest, OutsideFlowsTheCallsRunInPlaceAndInOrder) {
    DiskQueue queue;
    CallLog log;
    queue.post(log.call(1));
    queue.post(log.call(2));
    queue.run();
    std::vector<CallRecord> records = log.taken();
    ASSERT_EQ(2u, records.size());
    EXPECT_EQ(1, records[0].order);
    EXPECT_EQ(2, records[1].order);
    EXPECT_EQ(std::this_thread::get_id(), records[1].thread);
    queue.post(log.call(3));
    queue.run_here();
    EXPECT_EQ(3u, log.taken().size());
}

}  // namespace
