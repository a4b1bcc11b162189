// The sum spread over per-thread slots: exact after concurrent adds, and a
// take that finds what other threads added without going below zero.
#include "core/spread_sum.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

TEST(SpreadSum, AddsFromManyThreadsSumExactly) {
    SpreadSum sum;
    std::vector<std::thread> threads;
    for (int t = 0; t < 24; t++)
        threads.emplace_back([&sum] {
            for (int i = 0; i < 10000; i++) sum.add(3);
        });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(24u * 10000u * 3u, sum.load());
}

TEST(SpreadSum, ATakeReachesOtherThreadsSlotsAndStopsAtZero) {
    SpreadSum sum;
    std::thread([&sum] { sum.add(5); }).join();
    std::thread([&sum] { sum.add(4); }).join();
    EXPECT_EQ(6u, sum.take(6)) << "taken from the slots other threads added to";
    EXPECT_EQ(3u, sum.load());
    EXPECT_EQ(3u, sum.take(10)) << "no more than the sum holds";
    EXPECT_EQ(0u, sum.load());
    EXPECT_EQ(0u, sum.take(1));
}

TEST(SpreadSum, ASetReplacesEverySlot) {
    SpreadSum sum;
    std::thread([&sum] { sum.add(7); }).join();
    sum.add(2);
    sum = 40;
    EXPECT_EQ(40u, sum.load());
    sum = 0;
    EXPECT_EQ(0u, static_cast<uint64_t>(sum));
}

}  // namespace
