#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

#include "engine/road/processors.h"

namespace {

// Every handler appends its id to the calls of the current walk and
// returns what its table entry says.
thread_local std::vector<int> calls;
int results[16];

template <int Id>
int handler(CONNECTION_T*, Filebuf*) {
    calls.push_back(Id);
    return results[Id];
}

void set_results(std::initializer_list<int> values) {
    int i = 0;
    for (int value : values) results[i++] = value;
}

TEST(Processors, OneRegistrationPerFunctionWhateverTheStage) {
    Processors registry;
    EXPECT_EQ(1, registry.Add(handler<0>, PROCESS_RESPMOD));
    EXPECT_EQ(0, registry.Add(handler<0>, PROCESS_RESPMOD));
    EXPECT_EQ(0, registry.Add(handler<0>, PROCESS_REQCHECK));
    set_results({0});
    calls.clear();
    EXPECT_EQ(0, registry.Execute(PROCESS_REQCHECK, NULL, NULL));
    EXPECT_TRUE(calls.empty());
    registry.Execute(PROCESS_RESPMOD, NULL, NULL);
    EXPECT_EQ(std::vector<int>({0}), calls);
}

TEST(Processors, EmptyStageAnswersZero) {
    Processors registry;
    registry.Add(handler<0>, PROCESS_REQMOD);
    results[0] = 1;
    EXPECT_EQ(0, registry.Execute(PROCESS_AUTH, NULL, NULL));
}

// Which stages end at the first handler answering 1, and what a stage
// returns: the result of the last handler that ran.
TEST(Processors, StopRulesByStage) {
    struct Case {
        int stage;
        bool stops;
    };
    const Case cases[] = {
        {PROCESS_REQCHECK, true},    {PROCESS_REQMOD, true},      {PROCESS_RESPCHECK, true},
        {PROCESS_RESPMOD, false},    {PROCESS_BUFFCHECK, true},   {PROCESS_REQHEADER, false},
        {PROCESS_RESPHEADER, false}, {PROCESS_AUTH, true},        {42, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stage);
        Processors registry;
        for (processor_handler_t h : {handler<0>, handler<1>, handler<2>}) registry.Add(h, c.stage);
        set_results({0, 1, 0});
        calls.clear();
        int result = registry.Execute(c.stage, NULL, NULL);
        if (c.stops) {
            EXPECT_EQ(std::vector<int>({0, 1}), calls);
            EXPECT_EQ(1, result);
        } else {
            EXPECT_EQ(std::vector<int>({0, 1, 2}), calls);
            EXPECT_EQ(0, result);
        }
    }
}

TEST(Processors, OnlyExactlyOneStopsAStage) {
    Processors registry;
    registry.Add(handler<0>, PROCESS_REQCHECK);
    registry.Add(handler<1>, PROCESS_REQCHECK);
    set_results({2, 5});
    calls.clear();
    EXPECT_EQ(5, registry.Execute(PROCESS_REQCHECK, NULL, NULL));
    EXPECT_EQ(std::vector<int>({0, 1}), calls);
}

TEST(Processors, RegistrationOrderWithinAStage) {
    Processors registry;
    registry.Add(handler<2>, PROCESS_RESPMOD);
    registry.Add(handler<0>, PROCESS_REQMOD);
    registry.Add(handler<3>, PROCESS_RESPMOD);
    registry.Add(handler<1>, PROCESS_RESPMOD);
    set_results({0, 0, 0, 0});
    calls.clear();
    registry.Execute(PROCESS_RESPMOD, NULL, NULL);
    EXPECT_EQ(std::vector<int>({2, 3, 1}), calls);
}

TEST(Processors, RemoveTakesOneEntryOut) {
    Processors registry;
    registry.Add(handler<0>, PROCESS_RESPMOD);
    registry.Add(handler<1>, PROCESS_RESPMOD);
    EXPECT_EQ(1, registry.Remove(handler<0>));
    EXPECT_EQ(0, registry.Remove(handler<0>));
    set_results({0, 0});
    calls.clear();
    registry.Execute(PROCESS_RESPMOD, NULL, NULL);
    EXPECT_EQ(std::vector<int>({1}), calls);
    EXPECT_EQ(1, registry.Add(handler<0>, PROCESS_REQCHECK));
}

// A module that declines to load has what it registered taken back.
TEST(Processors, TruncateKeepsTheEarlierEntries) {
    Processors registry;
    registry.Add(handler<0>, PROCESS_RESPMOD);
    size_t before_module = registry.Count();
    registry.Add(handler<1>, PROCESS_RESPMOD);
    registry.Add(handler<2>, PROCESS_REQCHECK);
    EXPECT_EQ(3u, registry.Count());
    registry.Truncate(before_module);
    EXPECT_EQ(1u, registry.Count());
    set_results({0, 0, 0});
    calls.clear();
    registry.Execute(PROCESS_RESPMOD, NULL, NULL);
    EXPECT_EQ(std::vector<int>({0}), calls);
    EXPECT_EQ(1, registry.Add(handler<1>, PROCESS_RESPMOD));
}

int serve_http(CONNECTION_T*) { return 7; }
int serve_other(CONNECTION_T*) { return 0; }
int serve_gopher(CONNECTION_T*) { return 3; }

TEST(Protocols, SchemeMustMatchExactly) {
    Protocols registry;
    EXPECT_EQ(1, registry.Add(serve_http, "http"));
    EXPECT_EQ(1, registry.Add(serve_gopher, "gopher"));
    EXPECT_EQ(7, registry.Execute("http", NULL));
    EXPECT_EQ(3, registry.Execute("gopher", NULL));
    EXPECT_EQ(PROTOCOL_NOT_SERVED, registry.Execute("HTTP", NULL));
    EXPECT_EQ(PROTOCOL_NOT_SERVED, registry.Execute("http2", NULL));
    EXPECT_EQ(PROTOCOL_NOT_SERVED, registry.Execute("htt", NULL));
    EXPECT_EQ(PROTOCOL_NOT_SERVED, registry.Execute(NULL, NULL));
}

TEST(Protocols, FirstEntryServesAndFunctionsRegisterOnce) {
    Protocols registry;
    registry.Add(serve_other, "news");
    EXPECT_EQ(0, registry.Add(serve_other, "nntp"));
    registry.Add(serve_http, "news");
    EXPECT_EQ(0, registry.Execute("news", NULL));
    EXPECT_EQ(PROTOCOL_NOT_SERVED, registry.Execute("nntp", NULL));
    EXPECT_EQ(1, registry.Remove(serve_other));
    EXPECT_EQ(0, registry.Remove(serve_other));
    EXPECT_EQ(7, registry.Execute("news", NULL));
}

// Registration while workers run stages

constexpr int LATE_HANDLERS = 48;
std::atomic<int> late_calls[LATE_HANDLERS];

template <int Id>
int late_handler(CONNECTION_T*, Filebuf*) {
    late_calls[Id].fetch_add(1, std::memory_order_relaxed);
    calls.push_back(Id);
    return 0;
}

template <int... Ids>
std::vector<processor_handler_t> late_handler_table(std::integer_sequence<int, Ids...>) {
    return {late_handler<Ids>...};
}

// Workers walk a stage without pause while handlers are added and removed.
// Every walk must see a consistent list: handlers in registration order, each
// at most once, whatever changed meanwhile.
TEST(Processors, RegistrationWhileStagesRun) {
    Processors registry;
    std::vector<processor_handler_t> table = late_handler_table(std::make_integer_sequence<int, LATE_HANDLERS>());
    for (auto& counter : late_calls) counter.store(0);
    std::atomic<bool> stop{false};
    std::atomic<int> inconsistent_walks{0};
    std::atomic<long> walks{0};

    auto worker = [&]() {
        while (!stop.load()) {
            calls.clear();
            registry.Execute(PROCESS_RESPMOD, NULL, NULL);
            for (size_t i = 1; i < calls.size(); i++)
                if (calls[i] <= calls[i - 1]) inconsistent_walks++;
            walks++;
        }
    };
    std::vector<std::thread> workers;
    for (int i = 0; i < 4; i++) workers.emplace_back(worker);

    for (int round = 0; round < 20; round++) {
        for (int id = 0; id < LATE_HANDLERS; id++) EXPECT_EQ(1, registry.Add(table[id], PROCESS_RESPMOD));
        std::this_thread::yield();
        for (int id = 0; id < LATE_HANDLERS; id += 2) EXPECT_EQ(1, registry.Remove(table[id]));
        for (int id = 1; id < LATE_HANDLERS; id += 2) EXPECT_EQ(1, registry.Remove(table[id]));
    }
    for (int id = 0; id < LATE_HANDLERS; id++) registry.Add(table[id], PROCESS_RESPMOD);
    long walks_before_stop = walks.load();
    while (walks.load() < walks_before_stop + 8) std::this_thread::yield();
    stop = true;
    for (std::thread& t : workers) t.join();

    EXPECT_EQ(0, inconsistent_walks.load());
    calls.clear();
    registry.Execute(PROCESS_RESPMOD, NULL, NULL);
    ASSERT_EQ(static_cast<size_t>(LATE_HANDLERS), calls.size());
    for (int id = 0; id < LATE_HANDLERS; id++) EXPECT_EQ(id, calls[id]);
}

}  // namespace
