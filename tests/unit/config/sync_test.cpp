// Slave synchronisation's timing: the timer only wakes the synchronisation
// thread, so a step that waits on a silent master holds up no timer, and a
// second step never starts while one runs.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "config/document.h"
#include "config/sync.h"
#include "core/misc.h"
#include "core/options.h"
#include "core/threads.h"
#include "core/timers.h"
#include "engine/http/fetch.h"
#include "engine/net/net_test_peers.h"
#include "test_support.h"

namespace {

// Polls the condition every 20 ms for up to `ms` milliseconds.
template <class Condition>
bool wait_until(Condition condition, int ms) {
    for (int waited = 0; waited < ms; waited += 20) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

std::atomic<int> ticks(0);
void tick(void*) { ticks++; }

// A master that takes connections and never answers.
class SilentMaster {
public:
    SilentMaster() : listener(loopback_listener(&port)) { fcntl(listener, F_SETFL, O_NONBLOCK); }
    ~SilentMaster() {
        for (int fd : taken) close(fd);
        close(listener);
    }
    // Takes every connection waiting now; how many there were.
    int take() {
        int count = 0;
        for (int fd; (fd = accept4(listener, NULL, NULL, SOCK_CLOEXEC)) >= 0; count++) taken.push_back(fd);
        return count;
    }
    // Ends the taken connections without a word.
    void hang_up() {
        for (int fd : taken) close(fd);
        taken.clear();
    }

    int port = 0;
    int listener;
    std::vector<int> taken;
};

class TimerDriver {
public:
    explicit TimerDriver(TIMERS* timers) : timers(timers), thread([this] { run(); }) {}
    ~TimerDriver() {
        stop = true;
        thread.join();
    }

private:
    void run() {
        while (!stop) {
            timers_check(timers);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    TIMERS* timers;
    std::atomic<bool> stop{false};
    std::thread thread;
};

TEST(ConfigSync, TimersGoOnWhileAStepWaitsOnASilentMaster) {
    SilentMaster master;
    s_strncpy(masterhost, "127.0.0.1", sizeof(masterhost));
    masterport = master.port;
    slave = 1;
    config_fetcher_set(http_fetch_text);
    ASSERT_GE(thread_create_internal(config_sync_thread, NULL), 0);

    LogCapture log;
    TIMERS* timers = timers_init();
    ticks = 0;
    timers_add(timers, 1, TIMER_REPEAT, tick, NULL);
    timers_add(timers, 1, TIMER_REPEAT, config_sync_wake, NULL);
    int connections = 0;
    {
        TimerDriver driver(timers);
        ASSERT_TRUE(wait_until([&] { return (connections += master.take()) > 0; }, 5000)) << "no step asked the master";
        int before = ticks;
        std::this_thread::sleep_for(std::chrono::milliseconds(3500));
        EXPECT_GE(ticks - before, 3) << "the one-second timer stalled while the step waited";
        EXPECT_EQ(0, master.take()) << "a second step began while the first waited";
        EXPECT_FALSE(log.contains("sync:")) << "the step is still waiting:\n" << log.text();
        master.hang_up();
        EXPECT_TRUE(wait_until([&] { return log.contains("sync: failed to syncronize with master"); }, 5000))
            << log.text();
        EXPECT_TRUE(log.contains("sync: No Response from 127.0.0.1:" + std::to_string(master.port))) << log.text();
        // The wakes that came meanwhile ask for one more step.
        EXPECT_TRUE(wait_until([&] { return master.take() > 0; }, 5000)) << "the next step did not try again";
        slave = 0;
        master.hang_up();
    }
    while (timers->head != NULL) timers_remove(timers, timers->head->id);
    free(timers);
    config_fetcher_set(nullptr);
}

}  // namespace
