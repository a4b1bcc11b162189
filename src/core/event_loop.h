#pragma once
// One event loop: an OS thread that runs its flows one at a time, switching
// whenever the running flow waits. It waits itself only in epoll_wait, for
// the earliest of: a descriptor one of its flows waits on, the nearest
// deadline, or a wake-up from another thread (an eventfd) that made one of
// its flows ready.
//
// Descriptors are registered one-shot: each wait arms the descriptor for the
// events it wants (one epoll_ctl), and epoll disarms it when it reports. A
// descriptor thus never reports to a loop nobody in it waits for, may be
// waited on from any loop, and a reused descriptor number heals itself.

#include <sys/epoll.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/deadline_heap.h"
#include "core/flow_stack.h"
#include "core/flow_waiter.h"

struct Flow;
class HelperPool;

// A wait that the loop's shutdown ends with WAKE_CANCELLED.
struct CancelLink {
    Waiter* waiter = nullptr;
    CancelLink* prev = nullptr;
    CancelLink* next = nullptr;
};

struct EventLoopSettings {
    size_t stack_size;     // usable bytes of each flow stack
    size_t warm_stacks;    // idle stacks kept with their pages
    size_t idle_stacks;    // idle stacks kept at all
    HelperPool* helpers;   // where the loop's flows run blocking calls
};

class EventLoop {
public:
    EventLoop(int index, const EventLoopSettings& settings);
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Creates the epoll set and the wake-up descriptor, then the thread.
    // False with errno set when one cannot be had.
    bool start();
    // Ends waits that may be cancelled, and the thread once no flow is left.
    void request_stop();
    void join();

    // Any thread. A new flow on this loop, not yet running; null with errno
    // set when no stack can be had.
    Flow* create_flow(std::function<void()> body);
    // Counts the flow as live and queues it.
    void launch(Flow* flow);
    // Queues a flow of this loop to run.
    void make_ready(Flow* flow);

    int index() const { return index_; }
    long live_flows() const { return live_.load(std::memory_order_acquire); }
    bool stop_requested() const { return stop_requested_.load(std::memory_order_acquire); }
    HelperPool* helpers() const { return settings_.helpers; }
    StackPool& stacks() { return stacks_; }
    bool on_loop_thread() const;

    // The loop's thread only (its flows included).
    void deadline_add(DeadlineNode* node, int64_t deadline) { deadlines_.add(node, deadline); }
    void deadline_remove(DeadlineNode* node) { deadlines_.remove(node); }
    void cancellable_add(CancelLink* link, Waiter* waiter);
    void cancellable_remove(CancelLink* link);
    // Arms `fd` one-shot for the poll events; 0 or the error number (EPERM
    // for a descriptor epoll cannot watch: a regular file, always ready).
    int arm(int fd, uint32_t incarnation, short events);

private:
    void run();
    void take_remote();
    void run_ready_flows();
    void resume(Flow* flow);
    void retire(Flow* flow);
    int64_t time_to_next_deadline() const;
    void wait_for_events(int64_t timeout_ms);
    void dispatch(const struct epoll_event& event);
    void fire_due_deadlines();
    void cancel_waits();
    bool registered(int fd, uint32_t incarnation) const;
    void remember_registered(int fd, uint32_t incarnation);

    const int index_;
    const EventLoopSettings settings_;
    StackPool stacks_;
    int epoll_fd_ = -1;
    int wake_fd_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_requested_{false};
    std::atomic<long> live_{0};

    // Run queue: the loop's thread only.
    Flow* ready_head_ = nullptr;
    Flow* ready_tail_ = nullptr;
    // Flows made ready by other threads.
    std::mutex remote_mutex_;
    Flow* remote_head_ = nullptr;
    Flow* remote_tail_ = nullptr;
    std::atomic<int> remote_count_{0};
    // True while the loop is about to sleep or sleeping in epoll_wait: a
    // remote wake-up then writes to wake_fd_.
    std::atomic<bool> sleeping_{false};

    DeadlineHeap deadlines_;
    CancelLink* cancellable_ = nullptr;
    bool cancelled_ = false;
    // Per descriptor: its incarnation + 1 once registered with this epoll set.
    std::vector<uint32_t> registered_;
    std::atomic<uint64_t> flow_ids_{1};
};

// The loop whose thread this is (a flow's loop, from inside the flow); null
// on other threads.
EventLoop* event_loop_current();
