// Flow stacks, their pool and the loops' deadline heap.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "core/deadline_heap.h"
#include "core/flow_runtime.h"
#include "core/flow_stack.h"
#include "flow_test_support.h"

namespace {

size_t page() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

// Pages of [from, from + size) that are resident.
size_t resident_pages(const char* from, size_t size) {
    std::vector<unsigned char> map(size / page());
    if (mincore(const_cast<char*>(from), size, map.data()) != 0) return SIZE_MAX;
    return static_cast<size_t>(std::count_if(map.begin(), map.end(), [](unsigned char c) { return c & 1; }));
}

// Writes every page of a large frame, then returns: its pages stay behind.
__attribute__((noinline)) void use_deep_stack(size_t bytes) {
    volatile char* deep = static_cast<volatile char*>(__builtin_alloca(bytes));
    for (size_t at = 0; at < bytes; at += 512) deep[at] = 1;
}

void touch(const FlowStack& stack) { memset(stack.bottom(), 1, stack.usable()); }

TEST(FlowStackTest, OnlyTouchedPagesAreResidentAndTheGuardIsInaccessible) {
    FlowStack stack = flow_stack_map(flow_stack_size(256 * 1024));
    ASSERT_TRUE(stack.valid());
    EXPECT_EQ(256 * 1024u, stack.usable());
    EXPECT_EQ(0u, resident_pages(stack.bottom(), stack.usable()));
    memset(stack.top() - 3 * page(), 1, 3 * page());
    EXPECT_EQ(3u, resident_pages(stack.bottom(), stack.usable()));
    EXPECT_TRUE(stack.in_guard(stack.base));
    EXPECT_FALSE(stack.in_guard(stack.bottom()));
    flow_stack_unmap(stack);
    EXPECT_FALSE(stack.valid());
}

TEST(FlowStackTest, ThePoolKeepsWarmStacksAndGivesTheRestsPagesBack) {
    StackPool pool(64 * 1024, 2, 4);
    std::vector<FlowStack> taken;
    for (int i = 0; i < 6; i++) {
        taken.push_back(pool.take());
        ASSERT_TRUE(taken.back().valid());
        touch(taken.back());
    }
    for (FlowStack& stack : taken) pool.give_back(stack);
    EXPECT_EQ(4u, pool.idle_count());
    EXPECT_EQ(2u, pool.warm_count());
    // Warm ones come back first, pages and all; then the cold ones, empty.
    std::vector<size_t> resident;
    for (int i = 0; i < 4; i++) {
        FlowStack stack = pool.take();
        resident.push_back(resident_pages(stack.bottom(), stack.usable()));
        flow_stack_unmap(stack);
    }
    size_t full = 64 * 1024 / page();
    EXPECT_EQ((std::vector<size_t>{full, full, 0, 0}), resident);
}

TEST(FlowStackTest, AWaitingFlowCanGiveBackThePagesBelowItsFrames) {
    RuntimeOptions options;
    options.loops = 1;
    Runtime runtime(options);
    ASSERT_TRUE(runtime.start());
    size_t before = 0, after = 0;
    FlowLatch done(1);
    runtime.spawn([&] {
        const FlowStack& stack = flow_current()->stack;
        // A deep call leaves its pages behind.
        use_deep_stack(200 * 1024);
        before = resident_pages(stack.bottom(), stack.usable());
        char here;
        flow_stack_release_below(stack, &here);
        after = resident_pages(stack.bottom(), stack.usable());
        done.count_down();
    });
    ASSERT_TRUE(done.wait());
    EXPECT_GE(before, 200 * 1024 / page());
    EXPECT_LT(after, 16u);
}

// Overflowing a flow's stack faults in its guard page, whatever the frame
// sizes, rather than writing over a neighbour's memory.
const FlowStack* overflowing_stack = nullptr;

void report_guard_hit(int, siginfo_t* info, void*) {
    const char* words = overflowing_stack->in_guard(info->si_addr) ? "fault in the guard page\n" : "fault elsewhere\n";
    ssize_t ignored = write(2, words, strlen(words));
    (void)ignored;
    _exit(overflowing_stack->in_guard(info->si_addr) ? 3 : 4);
}

#pragma GCC diagnostic ignored "-Winfinite-recursion"
int recurse(int depth) {
    volatile char frame[2048];
    frame[0] = static_cast<char>(depth);
    return recurse(depth + 1) + frame[0];
}

void overflow_a_flow() {
    // The loop's thread has a signal stack of its own.
    struct sigaction action = {};
    action.sa_sigaction = report_guard_hit;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigaction(SIGSEGV, &action, NULL);

    RuntimeOptions options;
    options.loops = 1;
    options.stack_size = 128 * 1024;
    Runtime runtime(options);
    runtime.start();
    runtime.spawn([] {
        overflowing_stack = &flow_current()->stack;
        recurse(0);
    });
    sleep(30);
}

TEST(FlowStackDeathTest, OverflowFaultsInTheGuardPage) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(overflow_a_flow(), testing::ExitedWithCode(3), "fault in the guard page");
}

TEST(DeadlineHeapTest, OrdersByDeadlineThenArrivalAndRemovesAnywhere) {
    std::mt19937 random(17);
    DeadlineHeap heap;
    std::vector<DeadlineNode> nodes(2000);
    std::set<std::pair<int64_t, size_t>> expected;  // (deadline, arrival)
    for (size_t i = 0; i < nodes.size(); i++) {
        int64_t deadline = static_cast<int64_t>(random() % 300);
        heap.add(&nodes[i], deadline);
        expected.insert({deadline, i});
    }
    // A third leave early, from wherever they are.
    for (size_t i = 0; i < nodes.size(); i += 3) {
        heap.remove(&nodes[i]);
        expected.erase({nodes[i].deadline, i});
        EXPECT_FALSE(nodes[i].queued());
    }
    heap.remove(&nodes[0]);  // twice is harmless
    EXPECT_EQ(expected.size(), heap.size());
    EXPECT_EQ(expected.begin()->first, heap.earliest());
    EXPECT_EQ(nullptr, heap.pop_due(expected.begin()->first - 1));
    for (const auto& want : expected) {
        DeadlineNode* node = heap.pop_due(1000);
        ASSERT_NE(nullptr, node);
        EXPECT_EQ(want.second, static_cast<size_t>(node - nodes.data()));
    }
    EXPECT_EQ(NO_DEADLINE, heap.earliest());
    EXPECT_EQ(NO_DEADLINE, deadline_after(-1));
}

}  // namespace
