#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/timers.h"

namespace {

// Records the order in which callbacks ran.
std::vector<std::string> ran;
void record(void* name) { ran.push_back(static_cast<const char*>(name)); }

class TimersTest : public ::testing::Test {
protected:
    void SetUp() override {
        ran.clear();
        timers = timers_init();
        start = monotonic_seconds();
    }
    void TearDown() override {
        while (timers->head != NULL) timers_remove(timers, timers->head->id);
        free(timers);
    }
    TIMERS* timers;
    time_t start;
};

TEST_F(TimersTest, RunWhenDueInDueOrderAndInsertionOrderWithinASecond) {
    timers_add(timers, 60, 0, record, const_cast<char*>("sixty"));
    timers_add(timers, 5, 0, record, const_cast<char*>("five-a"));
    timers_add(timers, 5, 0, record, const_cast<char*>("five-b"));
    timers_check_at(timers, start + 4);
    EXPECT_TRUE(ran.empty());
    timers_check_at(timers, start + 5);
    EXPECT_EQ((std::vector<std::string>{"five-a", "five-b"}), ran);
    timers_check_at(timers, start + 59);
    EXPECT_EQ(2u, ran.size());
    timers_check_at(timers, start + 60);
    EXPECT_EQ((std::vector<std::string>{"five-a", "five-b", "sixty"}), ran);
    timers_check_at(timers, start + 1000);
    EXPECT_EQ(3u, ran.size()) << "a one-shot timer runs once";
}

TEST_F(TimersTest, RepeatingTimerKeepsItsRhythm) {
    timers_add(timers, 10, 1, record, const_cast<char*>("ten"));
    timers_check_at(timers, start + 10);
    timers_check_at(timers, start + 15);
    timers_check_at(timers, start + 20);
    EXPECT_EQ(2u, ran.size());
    EXPECT_EQ(start + 30, timers->head->due);
}

TEST_F(TimersTest, TimerThatFellBehindRunsOnceThenFromNowPlusOne) {
    timers_add(timers, 10, 1, record, const_cast<char*>("ten"));
    timers_check_at(timers, start + 190);  // as if a callback had taken three minutes
    EXPECT_EQ(1u, ran.size());
    EXPECT_EQ(start + 191, timers->head->due);
}

TEST_F(TimersTest, IntervalZeroRunsAtEveryTick) {
    timers_add(timers, 0, 1, record, const_cast<char*>("zero"));
    for (int tick = 0; tick < 5; tick++) timers_check_at(timers, start + tick);
    EXPECT_EQ(5u, ran.size());
}

TEST_F(TimersTest, RemoveStopsATimerAndReportsUnknownIds) {
    int id = timers_add(timers, 1, 1, record, const_cast<char*>("one"));
    EXPECT_EQ(0, timers_remove(timers, id + 100));
    EXPECT_EQ(1, timers_remove(timers, id));
    timers_check_at(timers, start + 5);
    EXPECT_TRUE(ran.empty());
    EXPECT_EQ(id + 1, timers_add(timers, 1, 0, record, const_cast<char*>("next"))) << "ids are never reused";
}

}  // namespace
