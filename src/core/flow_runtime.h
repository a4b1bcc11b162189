#pragma once
// The flow runtime: a few event loops (one per CPU the process may run on,
// by default), each on its own OS thread with its own flows, and one helper
// pool for blocking calls. Flows are spread over the loops in turn and stay
// on the loop they were placed on.
//
// Stack size: the -z option's value when it is set (as for request threads),
// else DEFAULT_FLOW_STACK; never below FLOW_STACK_MIN. A stack is address
// space, not memory: only the pages a flow touches are resident.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "core/event_loop.h"
#include "core/flow.h"
#include "core/helper_pool.h"

constexpr size_t DEFAULT_FLOW_STACK = 1024 * 1024;

struct RuntimeOptions {
    int loops = 0;              // 0: one per CPU of the process's affinity mask
    size_t stack_size = 0;      // 0: the -z value, else DEFAULT_FLOW_STACK
    int helper_threads = 8;     // bound of the helper pool
    size_t warm_stacks = 32;    // per loop: idle stacks that keep their pages
    size_t idle_stacks = 1024;  // per loop: idle stacks kept at all
};

class Runtime {
public:
    explicit Runtime(const RuntimeOptions& options = RuntimeOptions());
    // Shuts down if that was not done.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Starts the loops' threads; false with errno set when one cannot be had.
    bool start();
    // A new flow running `body` on the next loop in turn, or on `loop`.
    // False (errno set: ENOMEM, EAGAIN when no stack can be mapped;
    // ECANCELED after shutdown began) when the flow cannot be had; the body
    // is then not run.
    bool spawn(std::function<void()> body);
    bool spawn_on(int loop, std::function<void()> body);
    // Ends every descriptor wait and sleep with ECANCELED, waits for every
    // flow to end, and ends the loops and the helpers.
    void shutdown();

    int loop_count() const { return static_cast<int>(loops_.size()); }
    EventLoop& loop(int index) { return *loops_[index]; }
    HelperPool& helpers() { return helpers_; }
    size_t stack_size() const { return stack_size_; }
    long live_flows() const;

    // The loop count and stack size options resolve to.
    static int default_loop_count();
    static size_t resolve_stack_size(size_t requested);

private:
    HelperPool helpers_;
    const size_t stack_size_;
    std::vector<std::unique_ptr<EventLoop>> loops_;
    std::atomic<unsigned> next_loop_{0};
    std::atomic<bool> shut_down_{false};
    std::atomic<int> spawning_{0};  // spawns between their check and their launch
    bool started_ = false;
};

// Runs a blocking call on the helper pool of the current flow's runtime
// while the flow is parked; outside flows it runs the call in place.
template <typename Call>
auto run_blocking(Call&& call) -> decltype(call()) {
    Flow* flow = flow_current();
    if (flow == nullptr || flow->loop->helpers() == nullptr) return call();
    return flow->loop->helpers()->run(std::forward<Call>(call));
}
