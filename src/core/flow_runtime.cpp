#include "core/flow_runtime.h"

#include <sched.h>
#include <unistd.h>

#include <cerrno>

#include "core/options.h"

int Runtime::default_loop_count() {
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
        int count = CPU_COUNT(&allowed);
        if (count > 0) return count;
    }
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<int>(online) : 1;
}

size_t Runtime::resolve_stack_size(size_t requested) {
    if (requested == 0) requested = max_opt_stack > 0 ? static_cast<size_t>(max_opt_stack) : DEFAULT_FLOW_STACK;
    return flow_stack_size(requested);
}

Runtime::Runtime(const RuntimeOptions& options)
    : helpers_(options.helper_threads), stack_size_(resolve_stack_size(options.stack_size)) {
    int count = options.loops > 0 ? options.loops : default_loop_count();
    EventLoopSettings settings{stack_size_, options.warm_stacks, options.idle_stacks, &helpers_};
    for (int i = 0; i < count; i++) loops_.push_back(std::unique_ptr<EventLoop>(new EventLoop(i, settings)));
}

Runtime::~Runtime() { shutdown(); }

bool Runtime::start() {
    for (std::unique_ptr<EventLoop>& loop : loops_) {
        if (!loop->start()) {
            int error = errno;
            shutdown();
            errno = error;
            return false;
        }
    }
    started_ = true;
    return true;
}

bool Runtime::spawn(std::function<void()> body) {
    unsigned turn = next_loop_.fetch_add(1, std::memory_order_relaxed);
    return spawn_on(static_cast<int>(turn % loops_.size()), std::move(body));
}

bool Runtime::spawn_on(int index, std::function<void()> body) {
    // A spawn that passed the check is launched before the loops are told
    // to stop, so they count it and run it.
    spawning_.fetch_add(1, std::memory_order_seq_cst);
    if (shut_down_.load(std::memory_order_seq_cst) || !started_) {
        spawning_.fetch_sub(1, std::memory_order_seq_cst);
        errno = ECANCELED;
        return false;
    }
    EventLoop& target = *loops_[static_cast<size_t>(index) % loops_.size()];
    Flow* flow = target.create_flow(std::move(body));
    if (flow != nullptr) target.launch(flow);
    int error = errno;
    spawning_.fetch_sub(1, std::memory_order_seq_cst);
    errno = error;
    return flow != nullptr;
}

void Runtime::shutdown() {
    if (shut_down_.exchange(true, std::memory_order_seq_cst)) return;
    while (spawning_.load(std::memory_order_seq_cst) != 0) sched_yield();
    for (std::unique_ptr<EventLoop>& loop : loops_) loop->request_stop();
    for (std::unique_ptr<EventLoop>& loop : loops_) loop->join();
}

long Runtime::live_flows() const {
    long live = 0;
    for (const std::unique_ptr<EventLoop>& loop : loops_) live += loop->live_flows();
    return live;
}
