#include "core/stats.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/state.h"
#include "core/global.h"
#include "flow_test_support.h"
#include "test_support.h"

namespace {

// A per-user object serves as a self-contained Stats in these tests; the
// release at the end of each test also checks that nothing else holds it.
struct OwnedStats {
    OwnedStats() : stats(new Stats) {}
    ~OwnedStats() { stats_release(stats); }
    Stats* operator->() { return stats; }
    Stats* stats;
};

std::string display(Stats* stats) {
    std::string page;
    stats->Display(page);
    return page;
}

std::string counter_text(const StatCounter& counter) {
    char* text = counter.Get();
    std::string result = text;
    free(text);
    return result;
}

std::vector<std::string> counter_names(StatGroup* group) {
    std::vector<std::string> names;
    for (const StatCounter& counter : group->counters) names.push_back(counter.name);
    return names;
}

void make_global_stats() {
    if (global == NULL) process_state_create();
    globalstats_init();
}

TEST(StatGroup, IncrementAndDecrementKeepTheTotal) {
    StatGroup group("cache", STAT_GROUP_PERCENT);
    ASSERT_TRUE(group.Add("hit", STAT_NUMBER));
    ASSERT_TRUE(group.Add("miss", STAT_NUMBER));
    EXPECT_EQ(group.Increment("hit"), 1u);
    EXPECT_EQ(group.Increment("miss", 4), 4u);
    EXPECT_EQ(group.Decrement("miss"), 3u);
    EXPECT_EQ(group.total, 4u);

    // Unknown counters are skipped.
    EXPECT_EQ(group.Increment("stale"), 0u);
    EXPECT_EQ(group.Decrement("stale", 9), 0u);
    EXPECT_EQ(group.total, 4u);
    EXPECT_EQ(group.counters.size(), 2u);
}

TEST(StatGroup, CountersAreSixtyFourBitAndNeverWrapBelowZero) {
    StatGroup group("network", STAT_GROUP_PLAIN);
    ASSERT_TRUE(group.Add("bytes out", STAT_SIZE));
    EXPECT_EQ(group.Increment("bytes out", 3000000000ULL), 3000000000ULL);
    EXPECT_EQ(group.Increment("bytes out", 3000000000ULL), 6000000000ULL);
    EXPECT_EQ(group.total, 6000000000ULL);
    EXPECT_EQ(counter_text(group.counters.front()), "5.6 GB");

    EXPECT_EQ(group.Decrement("bytes out", 7000000000ULL), 0u);
    EXPECT_EQ(group.total, 0u);
    EXPECT_EQ(group.Decrement("bytes out"), 0u);
    EXPECT_EQ(group.total, 0u);
}

TEST(StatGroup, AddRefusesDuplicatesAndMismatchedCallbacks) {
    StatGroup group("system", STAT_GROUP_PLAIN);
    EXPECT_TRUE(group.Add("user time", stat_usertime, STAT_STRING));
    EXPECT_FALSE(group.Add("user time", STAT_NUMBER));
    EXPECT_FALSE(group.Add("text as number", stat_usertime, STAT_NUMBER));
    EXPECT_FALSE(group.Add("number as text", stat_size, STAT_STRING));
    EXPECT_TRUE(group.Add("memory size", stat_size, STAT_SIZE));
    EXPECT_EQ(counter_names(&group), (std::vector<std::string>{"user time", "memory size"}));
    EXPECT_EQ(group.counters.back().flags, STAT_SIZE | STAT_CALLBACK);
}

TEST(StatCounter, TextsByKind) {
    StatGroup group("texts", STAT_GROUP_PLAIN);
    group.Add("number", STAT_NUMBER);
    group.Add("size", STAT_SIZE);
    group.Increment("number", 8589934592ULL);
    struct Case {
        uint64_t bytes;
        const char* text;
    } sizes[] = {{0, "0.0 B"}, {1023, "1023.0 B"}, {1536, "1.5 KB"}, {1048576, "1.0 MB"}, {5ULL << 30, "5.0 GB"}};
    EXPECT_EQ(counter_text(group.counters.front()), "8589934592");
    for (const Case& c : sizes) {
        group.counters.back().value = c.bytes;
        EXPECT_EQ(counter_text(group.counters.back()), c.text);
    }
}

class StatPruning : public ::testing::Test {
protected:
    // A group at its limit: 99 counters "host0".."host98".
    void fill(int mode) {
        group.Limit(STAT_LIMIT, mode);
        for (int i = 0; i < STAT_LIMIT - 2; i++) ASSERT_TRUE(group.Add("host" + std::to_string(i), STAT_NUMBER));
        ASSERT_EQ(group.counters.size(), 98u);
        ASSERT_TRUE(group.Add("host98", STAT_NUMBER));
        ASSERT_EQ(group.counters.size(), 99u) << "98 counters take one more without pruning";
        long second = 1000;
        for (StatCounter& counter : group.counters) {
            counter.last_update = {second++, 0};
            counter.value = 50;
        }
    }
    StatCounter& counter(int index) {
        auto it = group.counters.begin();
        std::advance(it, index);
        return *it;
    }
    StatGroup group{"hosts", STAT_GROUP_PERCENT};
};

TEST_F(StatPruning, FullGroupEvictsTheOldestCounter) {
    fill(STAT_PRUNE_OLDEST);
    counter(40).last_update = {10, 0};
    ASSERT_TRUE(group.Add("newcomer", STAT_NUMBER));
    EXPECT_EQ(group.counters.size(), 99u);
    std::vector<std::string> names = counter_names(&group);
    EXPECT_EQ(std::count(names.begin(), names.end(), "host40"), 0);
    EXPECT_EQ(names.back(), "newcomer");
}

TEST_F(StatPruning, EqualOldestTimesEvictTheEarlierCounter) {
    fill(STAT_PRUNE_OLDEST);
    counter(30).last_update = {10, 5};
    counter(70).last_update = {10, 5};
    ASSERT_TRUE(group.Add("newcomer", STAT_NUMBER));
    std::vector<std::string> names = counter_names(&group);
    EXPECT_EQ(std::count(names.begin(), names.end(), "host30"), 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), "host70"), 1);
}

TEST_F(StatPruning, SmallestModeEvictsTheSmallestValueFirstInOrder) {
    fill(STAT_PRUNE_SMALLEST);
    counter(20).value = 3;
    counter(60).value = 3;
    ASSERT_TRUE(group.Add("newcomer", STAT_NUMBER));
    std::vector<std::string> names = counter_names(&group);
    EXPECT_EQ(std::count(names.begin(), names.end(), "host20"), 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), "host60"), 1);
    EXPECT_EQ(group.counters.size(), 99u);
}

TEST_F(StatPruning, PrunedNameStartsAgainFromZero) {
    fill(STAT_PRUNE_OLDEST);
    ASSERT_TRUE(group.Add("newcomer", STAT_NUMBER));  // evicts host0, the oldest
    group.counters.back().last_update = {5000, 0};
    ASSERT_TRUE(group.Add("host0", STAT_NUMBER));  // evicts host1
    EXPECT_EQ(group.Increment("host0"), 1u);
}

// A count makes its counter the newest of a limited group, so pruning takes
// another one.
TEST_F(StatPruning, ACountedCounterIsNoLongerTheOldest) {
    fill(STAT_PRUNE_OLDEST);
    long micro = 0;
    for (StatCounter& each : group.counters) each.last_update = {0, micro++};
    EXPECT_EQ(group.Increment("host0"), 51u);
    EXPECT_EQ(group.Count("host1"), 51u);
    ASSERT_TRUE(group.Add("newcomer", STAT_NUMBER));
    std::vector<std::string> names = counter_names(&group);
    EXPECT_EQ(std::count(names.begin(), names.end(), "host0"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "host1"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "host2"), 0);
}

// Count is Add followed by Increment under one lock: a new name is appended
// (pruning a full group as Add does), a known one counts on.
TEST_F(StatPruning, CountAddsMissingCountersAndPrunesAsAddDoes) {
    fill(STAT_PRUNE_OLDEST);
    counter(40).last_update = {10, 0};
    EXPECT_EQ(group.Count("host7", 5), 55u);
    EXPECT_EQ(group.counters.size(), 99u);
    uint64_t total = group.total;
    EXPECT_EQ(group.Count("newcomer"), 1u);
    EXPECT_EQ(group.total, total + 1);
    std::vector<std::string> names = counter_names(&group);
    EXPECT_EQ(names.size(), 99u);
    EXPECT_EQ(std::count(names.begin(), names.end(), "host40"), 0);
    EXPECT_EQ(names.back(), "newcomer");
    EXPECT_EQ(group.counters.back().flags, STAT_NUMBER);
    EXPECT_EQ(group.Count("newcomer", 2), 3u);
    EXPECT_EQ(group.counters.size(), 99u);
}

// The groups every request counts in are found once, when they are made; an
// object without one of them (a user's has no addresses) skips its counts.
TEST(Stats, KnownGroupsAreTheGroupsOfTheirNames) {
    make_global_stats();
    OwnedStats stats;
    EXPECT_EQ(stats->Known(STATS_HOSTS), nullptr);
    stats->AddGroup("requests", STAT_GROUP_PLAIN);
    stats->AddGroup("hosts", STAT_GROUP_PERCENT);
    stats->AddGroup("hosts", STAT_GROUP_PLAIN);
    EXPECT_EQ(stats->Known(STATS_REQUESTS), stats->Find("requests"));
    EXPECT_EQ(stats->Known(STATS_HOSTS), stats->Find("hosts"));
    EXPECT_EQ(stats->Known(STATS_HOSTS)->type, STAT_GROUP_PERCENT);
    EXPECT_EQ(stats->Known(STATS_MIMES), nullptr);
    statincr_hosts(stats.stats, "a.example");
    statincr_mimes(stats.stats, "text/plain");
    statincr_httprequests(stats.stats);
    EXPECT_EQ(counter_names(stats->Find("hosts")), std::vector<std::string>{"a.example"});
    EXPECT_EQ(stats->Find("requests")->total, 0u) << "no counter of that name was made";
    // The global object counted too: it is shared by the tests that follow.
    for (const char* open_ended : {"hosts", "mimes"}) {
        StatGroup* counted = global->stats.Find(open_ended);
        counted->counters.clear();
        counted->total = 0;
    }
}

TEST(StatsDisplay, PercentagesTruncateTowardsZero) {
    OwnedStats stats;
    stats->AddGroup("cache", STAT_GROUP_PERCENT);
    stats->AddCounter("cache", "hit", STAT_NUMBER);
    stats->AddCounter("cache", "miss", STAT_NUMBER);
    std::string empty = display(stats.stats);
    EXPECT_NE(empty.find("<td>0 (0%)</td></tr>\n<tr class=\"listodd\"><td width=\"40%\">miss</td><td>0 (0%)</td>"),
              std::string::npos)
        << empty;

    stats->Increment("cache", "hit");
    stats->Increment("cache", "miss", 2);
    std::string third = display(stats.stats);
    EXPECT_NE(third.find(">hit</td><td>1 (33%)</td>"), std::string::npos) << third;
    EXPECT_NE(third.find(">miss</td><td>2 (66%)</td>"), std::string::npos) << third;

    // 29 of 100 is 29 percent, not 28.
    stats->Increment("cache", "hit", 28);
    stats->Increment("cache", "miss", 69);
    std::string hundred = display(stats.stats);
    EXPECT_NE(hundred.find(">hit</td><td>29 (29%)</td>"), std::string::npos) << hundred;
    EXPECT_NE(hundred.find(">miss</td><td>71 (71%)</td>"), std::string::npos) << hundred;
}

TEST(StatsDisplay, TablesInCreationOrderWithEscapedNames) {
    OwnedStats stats;
    stats->AddGroup("requests", STAT_GROUP_PLAIN);
    stats->AddCounter("requests", "HTTP requests", STAT_NUMBER);
    stats->AddCounter("requests", "bytes", STAT_SIZE);
    stats->AddGroup("hosts", STAT_GROUP_PERCENT);
    stats->AddCounter("hosts", "<script>\"x\"&'y'", STAT_NUMBER);
    stats->Increment("requests", "HTTP requests", 3);
    stats->Increment("requests", "bytes", 1536);
    stats->Increment("hosts", "<script>\"x\"&'y'");
    EXPECT_EQ(display(stats.stats),
              "<tr><td align=\"center\"><table class=\"smalldialog\">\n"
              "<tr><td class=\"listhead\" colspan=\"2\" align=\"center\">requests</td></tr>\n"
              "<tr class=\"listeven\"><td width=\"40%\">HTTP requests</td><td>3</td></tr>\n"
              "<tr class=\"listodd\"><td width=\"40%\">bytes</td><td>1.5 KB</td></tr>\n"
              "</table></td></tr>\n<tr><td><br></td></tr>\n"
              "<tr><td align=\"center\"><table class=\"smalldialog\">\n"
              "<tr><td class=\"listhead\" colspan=\"2\" align=\"center\">hosts</td></tr>\n"
              "<tr class=\"listeven\"><td width=\"40%\">&lt;script&gt;&quot;x&quot;&amp;&#39;y&#39;</td>"
              "<td>1 (100%)</td></tr>\n"
              "</table></td></tr>\n<tr><td><br></td></tr>\n");
}

TEST(Stats, MissingGroupsAreSkipped) {
    OwnedStats stats;
    stats->AddGroup("requests", STAT_GROUP_PLAIN);
    stats->AddGroup("requests", STAT_GROUP_PERCENT);
    EXPECT_EQ(stats->groups.size(), 1u);
    EXPECT_EQ(stats->groups.front().type, STAT_GROUP_PLAIN);
    EXPECT_FALSE(stats->AddCounter("nowhere", "x", STAT_NUMBER));
    EXPECT_EQ(stats->Increment("nowhere", "x"), 0u);
    EXPECT_EQ(stats->Decrement("nowhere", "x"), 0u);
}

TEST(UserStats, GroupsOfAUserAndTheirRelease) {
    Stats* stats = userstats_init();
    std::vector<std::string> names;
    for (StatGroup& group : stats->groups) names.push_back(group.name);
    EXPECT_EQ(names, (std::vector<std::string>{"requests", "cache", "cache refresh", "hosts", "mimes"}));
    EXPECT_EQ(stats->Find("hosts")->limit, 100u);
    EXPECT_EQ(stats->Find("mimes")->prune_mode, STAT_PRUNE_OLDEST);

    // The access rule's reference and two connections'.
    stats_hold(stats);
    stats_hold(stats);
    EXPECT_FALSE(stats_release(stats));
    EXPECT_FALSE(stats_release(stats));
    // The last release destroys it (the sanitizer build would report a leak
    // or a double free).
    EXPECT_TRUE(stats_release(stats));
}

TEST(GlobalStats, GroupsInDisplayOrder) {
    make_global_stats();
    std::vector<std::string> names;
    for (StatGroup& group : global->stats.groups) names.push_back(group.name);
    EXPECT_EQ(names, (std::vector<std::string>{"system", "requests", "network", "DNS cache", "cache", "cache refresh",
                                               "connection pool", "hosts", "mimes", "users", "ip addresses"}));
    EXPECT_EQ(counter_names(global->stats.Find("system")),
              (std::vector<std::string>{"user time", "system time", "memory resident", "memory size", "memory shared",
                                        "minor pagefaults", "major pagefaults"}));
    EXPECT_EQ(counter_names(global->stats.Find("network")),
              (std::vector<std::string>{"successful connections", "failed connections", "DNS failures", "bytes in",
                                        "bytes out"}));
    for (const char* open_ended : {"hosts", "mimes", "users", "ip addresses"}) {
        EXPECT_EQ(global->stats.Find(open_ended)->limit, 100u) << open_ended;
        EXPECT_TRUE(global->stats.Find(open_ended)->counters.empty()) << open_ended;
    }
}

TEST(GlobalStats, SystemFiguresAreTheProcesssOwn) {
    make_global_stats();
    StatGroup* system = global->stats.Find("system");
    std::regex duration("[0-9]{2,}:[0-9]{2}:[0-9]{2}\\.[0-9]{2}");
    std::regex size("[0-9]+\\.[0-9] (B|KB|MB|GB)");
    for (const StatCounter& counter : system->counters) {
        std::string text = counter_text(counter);
        if (counter.flags & STAT_STRING) {
            EXPECT_TRUE(std::regex_match(text, duration)) << counter.name << ": " << text;
        } else if (counter.flags & STAT_SIZE) {
            EXPECT_TRUE(std::regex_match(text, size)) << counter.name << ": " << text;
        }
    }
    EXPECT_GT(stat_size(), stat_resident());
    EXPECT_GT(stat_resident(), 0u);
    EXPECT_GT(stat_minflt(), 0u);
    statm_t statm;
    ASSERT_TRUE(statm_load(&statm));
    EXPECT_EQ(statm.size % 4096, 0u);
}

TEST(GlobalStats, RequestCountersGoToTheUserToo) {
    make_global_stats();
    Stats* user = userstats_init();
    uint64_t global_before = global->stats.Find("requests")->total;
    statincr_httprequests(user);
    statincr_connectrequests(user);
    statincr_ftprequests(NULL);
    EXPECT_EQ(global->stats.Find("requests")->total, global_before + 3);
    EXPECT_EQ(user->Find("requests")->total, 2u);

    statincr_cachehit(user);
    statincr_cachehit(user);
    statincr_cachemiss(user);
    statdecr_cachehit(user);
    EXPECT_EQ(user->Find("cache")->total, 2u);
    EXPECT_EQ(user->Increment("cache", "hit", 0), 1u);
    statincr_cacherefreshhit(user);
    statincr_cacherefreshmiss(user);
    EXPECT_EQ(user->Find("cache refresh")->total, 2u);

    statincr_hosts(user, "www.example.com");
    statincr_hosts(user, "www.example.com");
    statincr_mimes(user, "text/html; charset=utf-8");
    statincr_mimes(user, "text/html");
    statincr_ipaddresses("192.0.2.7");
    EXPECT_EQ(counter_names(user->Find("hosts")), std::vector<std::string>{"www.example.com"});
    EXPECT_EQ(user->Increment("hosts", "www.example.com", 0), 2u);
    EXPECT_EQ(counter_names(user->Find("mimes")), std::vector<std::string>{"text/html"});
    EXPECT_EQ(user->Increment("mimes", "text/html", 0), 2u);
    EXPECT_EQ(user->Find("ip addresses"), nullptr);
    EXPECT_GE(global->stats.Increment("ip addresses", "192.0.2.7", 0), 1u);
    stats_release(user);
}

// ---------------------------------------------------------------------------
// Counting from many threads at once, as the loops, the helper threads and
// the web interface do.

constexpr int COUNTING_THREADS = 8;

// Runs `body(thread index)` on that many threads at once, let go together.
void on_threads(int threads, const std::function<void(int)>& body) {
    std::atomic<bool> go{false};
    std::vector<std::thread> running;
    for (int index = 0; index < threads; index++)
        running.emplace_back([&go, &body, index] {
            while (!go.load()) std::this_thread::yield();
            body(index);
        });
    go.store(true);
    for (std::thread& thread : running) thread.join();
}

uint64_t value_of(StatGroup* group, const std::string& name) { return group->Increment(name, 0); }

// Every "(N%)" of a page, which may never pass 100 however the counts and
// the page interleave.
std::vector<int> percentages(const std::string& page) {
    std::vector<int> found;
    std::regex percent("\\(([0-9]+)%\\)");
    for (std::sregex_iterator it(page.begin(), page.end(), percent), end; it != end; ++it)
        found.push_back(std::stoi((*it)[1]));
    return found;
}

// A request's counts, globally and per user, from every thread while a page
// is shown: no count is lost, and a decrement that follows its increment
// never stops at zero.
TEST(StatsThreads, RequestCountsFromManyThreadsAddUpExactly) {
    make_global_stats();
    Stats* user = userstats_init();
    StatGroup* global_requests = global->stats.Find("requests");
    StatGroup* global_cache = global->stats.Find("cache");
    uint64_t global_requests_before = global_requests->total;
    uint64_t global_hits_before = value_of(global_cache, "hit");
    uint64_t bytes_before = global->stats.Increment("network", "bytes in", 0);
    constexpr int ROUNDS = 20000;
    std::atomic<bool> counting{true};
    std::vector<int> shown;
    std::thread page([&] {
        while (counting.load()) {
            std::vector<int> found = percentages(display(user));
            shown.insert(shown.end(), found.begin(), found.end());
        }
    });
    on_threads(COUNTING_THREADS, [&](int) {
        for (int round = 0; round < ROUNDS; round++) {
            statincr_httprequests(user);
            statincr_cachehit(user);
            statincr_cachehit(user);
            statdecr_cachehit(user);
            statincr_cachemiss(user);
            statincr_hosts(user, round % 2 == 0 ? "a.example" : "b.example");
            global->stats.Increment("network", "bytes in", 1024);
        }
    });
    counting.store(false);
    page.join();

    const uint64_t counts = uint64_t{COUNTING_THREADS} * ROUNDS;
    EXPECT_EQ(value_of(user->Find("requests"), "HTTP requests"), counts);
    EXPECT_EQ(user->Find("requests")->total, counts);
    EXPECT_EQ(value_of(user->Find("cache"), "hit"), counts);
    EXPECT_EQ(value_of(user->Find("cache"), "miss"), counts);
    EXPECT_EQ(user->Find("cache")->total, 2 * counts);
    EXPECT_EQ(value_of(user->Find("hosts"), "a.example"), counts / 2);
    EXPECT_EQ(value_of(user->Find("hosts"), "b.example"), counts / 2);
    EXPECT_EQ(counter_names(user->Find("hosts")), (std::vector<std::string>{"a.example", "b.example"}));
    EXPECT_EQ(global_requests->total, global_requests_before + counts);
    EXPECT_EQ(value_of(global_cache, "hit"), global_hits_before + counts);
    EXPECT_EQ(global->stats.Increment("network", "bytes in", 0), bytes_before + 1024 * counts);
    EXPECT_FALSE(shown.empty());
    for (int percent : shown) EXPECT_LE(percent, 100);
    stats_release(user);
    for (const char* open_ended : {"hosts", "mimes"}) {
        StatGroup* counted = global->stats.Find(open_ended);
        counted->counters.clear();
        counted->total = 0;
    }
}

// Decrements that together ask for more than the counter holds take off
// exactly what it held, from it and from the total.
TEST(StatsThreads, ConcurrentDecrementsStopAtZero) {
    StatGroup group("cache", STAT_GROUP_PERCENT);
    ASSERT_TRUE(group.Add("hit", STAT_NUMBER));
    ASSERT_TRUE(group.Add("miss", STAT_NUMBER));
    group.Increment("hit", 1000);
    group.Increment("miss", 500);
    std::atomic<int> reached_zero{0};
    on_threads(COUNTING_THREADS, [&](int) {
        for (int round = 0; round < 200; round++)
            if (group.Decrement("hit") == 0) reached_zero++;
    });
    EXPECT_EQ(value_of(&group, "hit"), 0u);
    EXPECT_EQ(value_of(&group, "miss"), 500u);
    EXPECT_EQ(group.total, 500u);
    EXPECT_EQ(reached_zero.load(), COUNTING_THREADS * 200 - 999) << "one decrement reached 0, the rest found it there";
}

// The page loads the total before each value, and counts go on meanwhile:
// a value that has passed the total it was shown with is all of it.
TEST(StatsThreads, AValueAheadOfItsTotalShowsAsAllOfIt) {
    OwnedStats stats;
    stats->AddGroup("cache", STAT_GROUP_PERCENT);
    stats->AddCounter("cache", "hit", STAT_NUMBER);
    StatGroup* cache = stats->Find("cache");
    cache->counters.front().value = 5;
    cache->total = 4;
    std::string page = display(stats.stats);
    EXPECT_NE(page.find(">hit</td><td>5 (100%)</td>"), std::string::npos) << page;
}

// Holds and releases of one shared object from every thread: the count ends
// where it started, and the last release alone destroys it.
TEST(StatsThreads, ReferencesTakenAndDroppedAtOnceBalance) {
    Stats* stats = userstats_init();
    on_threads(COUNTING_THREADS, [&](int) {
        for (int round = 0; round < 20000; round++) {
            stats_hold(stats);
            EXPECT_FALSE(stats_release(stats));
        }
    });
    EXPECT_EQ(stats->count, 1);
    EXPECT_TRUE(stats_release(stats));
}

// An open-ended group at its limit while every thread counts a few names all
// the time and adds a new one each round. Between two counts of a busy name
// a thread adds one name, so far fewer than a full group's worth of names
// come after a busy name's last count: pruning the oldest never takes it,
// pruning the smallest never either (the newcomers hold 1). A busy name
// pruned, counted twice or counted with a lost update shows in its value.
class StatsThreadsPruning : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override { group.Limit(STAT_LIMIT, GetParam()); }

    void count_rounds(int worker) {
        for (int round = 0; round < ROUNDS; round++) {
            for (const std::string& name : busy) group.Count(name);
            group.Count("new" + std::to_string(worker) + "-" + std::to_string(round));
        }
    }

    // Runs the workers while a page is shown again and again, then checks
    // what they left.
    void expect_pruned_right(int workers, const std::function<void()>& run_workers) {
        std::atomic<bool> counting{true};
        size_t most_rows = 0;
        std::thread page([&] {
            std::regex row("<tr class=\"list");
            while (counting.load()) {
                std::string shown;
                group.Display(shown);
                size_t rows =
                    std::distance(std::sregex_iterator(shown.begin(), shown.end(), row), std::sregex_iterator());
                most_rows = std::max(most_rows, rows);
            }
        });
        run_workers();
        counting.store(false);
        page.join();

        const uint64_t rounds = uint64_t(workers) * ROUNDS;
        for (const std::string& name : busy) EXPECT_EQ(value_of(&group, name), rounds) << name;
        EXPECT_EQ(group.total, rounds * (busy.size() + 1)) << "the pruned names' counts stay in the total";
        std::vector<std::string> names = counter_names(&group);
        EXPECT_EQ(names.size(), static_cast<size_t>(STAT_LIMIT - 1));
        EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size()) << "a name counted twice";
        for (const StatCounter& counter : group.counters) {
            if (counter.name.compare(0, 3, "new") != 0) continue;
            EXPECT_EQ(counter.value, 1u) << counter.name;
        }
        EXPECT_LE(most_rows, static_cast<size_t>(STAT_LIMIT - 1));
    }

    static constexpr int ROUNDS = 2000;
    const std::vector<std::string> busy = {"busy0", "busy1", "busy2", "busy3"};
    StatGroup group{"hosts", STAT_GROUP_PERCENT};
};

TEST_P(StatsThreadsPruning, AFullGroupKeepsItsBusyNamesAndPrunesTheRest) {
    expect_pruned_right(COUNTING_THREADS,
                        [&] { on_threads(COUNTING_THREADS, [&](int thread) { count_rounds(thread); }); });
}

// The same from flows on four loops, whose additions park them while
// readers on the other loops are in, beside plain threads.
TEST_P(StatsThreadsPruning, FlowsOnTheLoopsAndPlainThreadsCountTogether) {
    Runtime runtime(test_runtime(4, 1));
    ASSERT_TRUE(runtime.start());
    constexpr int FLOWS = 8;
    constexpr int THREADS = 4;
    expect_pruned_right(FLOWS + THREADS, [&] {
        FlowLatch flows_done(FLOWS);
        for (int flow = 0; flow < FLOWS; flow++)
            ASSERT_TRUE(runtime.spawn([&, flow] {
                count_rounds(flow);
                flows_done.count_down();
            }));
        on_threads(THREADS, [&](int thread) { count_rounds(FLOWS + thread); });
        EXPECT_TRUE(flows_done.wait());
    });
}

INSTANTIATE_TEST_SUITE_P(PruneModes, StatsThreadsPruning, ::testing::Values(STAT_PRUNE_OLDEST, STAT_PRUNE_SMALLEST));

}  // namespace
