#pragma once
// One event loop: an OS thread that runs its flows one at a time, switching
// whenever the running flow waits. It waits itself only in epoll_wait, for
// the earliest of: a descriptor one of its flows waits on, the nearest
// deadline, or a wake-up from another thread (an eventfd) that made one of
// its flows ready.
//
// An adopted descriptor (a socket, whose close is announced) stays
// registered, level-triggered, between waits: a flow that waits on its
// socket again and again, request after request, costs no epoll_ctl. A
// report nobody in the loop wants narrows or drops the registration, so a
// descriptor waited on elsewhere, or ready with nobody waiting, does not keep
// reporting. Other descriptors are registered one-shot: each wait arms the
// descriptor for the events it wants, and epoll disarms it when it reports;
// a number reused behind the registry's back thus heals itself.

#include <sys/epoll.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/deadline_heap.h"
#include "core/fd_registry.h"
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

// Work handed to a loop by another thread, run on the loop's thread.
struct LoopTask {
    void (*run)(LoopTask* task) = nullptr;
    LoopTask* next = nullptr;
};

// How a descriptor watch ended.
enum WatchOutcome { WATCH_READY = 1, WATCH_TIMED_OUT = 2 };

// A descriptor the loop watches for its owner while no flow waits on it (an
// idle keep-alive connection costs no flow and no stack): `fire` runs once on
// the loop's thread, when the descriptor is readable, hangs up or fails
// (WATCH_READY, with poll's bits in `revents`), or when the deadline
// (monotonic ms) passes (WATCH_TIMED_OUT). The record belongs to its owner,
// who must not free it while it is watched.
struct FdWatch {
    int fd = -1;
    int64_t deadline = NO_DEADLINE;
    void (*fire)(FdWatch* watch, int outcome) = nullptr;
    short revents = 0;
    // The loop's own.
    DeadlineNode timer;
    uint32_t incarnation = 0;
    bool watched = false;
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
    // Any thread: runs the task on the loop's thread soon.
    void post(LoopTask* task);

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
    // Arms `fd` for the poll events, one-shot unless `adopted`; 0 or the
    // error number (EPERM for a descriptor epoll cannot watch: a regular
    // file, always ready).
    int arm(int fd, uint32_t incarnation, short events, bool adopted);
    // Starts watching the descriptor for input; 0 or the error number. A
    // descriptor has at most one watch, and no flow waits on it meanwhile.
    int watch(FdWatch* watch);
    // Ends a watch before its owner closes the descriptor or gives it to a
    // flow; nothing fires. Does nothing for a watch that ended.
    void unwatch(FdWatch* watch);
    size_t watch_count() const { return watch_count_; }

private:
    void run();
    void take_remote();
    void wake_if_sleeping();
    void run_ready_flows();
    void resume(Flow* flow);
    void retire(Flow* flow);
    int64_t time_to_next_deadline() const;
    void wait_for_events(int64_t timeout_ms);
    void dispatch(const struct epoll_event& event);
    void fire_due_deadlines();
    void run_tasks(LoopTask* tasks);
    bool fire_watch(int fd, uint32_t incarnation, short revents);
    static void watch_timed_out(DeadlineNode* node);
    void cancel_waits();
    bool registered(int fd, uint32_t incarnation) const;
    void remember_registered(int fd, uint32_t incarnation, uint32_t kept_events);
    int register_events(int fd, uint32_t incarnation, uint32_t events, uint32_t kept_events);
    void settle_after_report(int fd, uint32_t incarnation, const Delivery& delivery, uint32_t reported);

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
    LoopTask* tasks_head_ = nullptr;
    LoopTask* tasks_tail_ = nullptr;
    std::atomic<int> remote_count_{0};
    // True while the loop is about to sleep or sleeping in epoll_wait: a
    // remote wake-up then writes to wake_fd_.
    std::atomic<bool> sleeping_{false};

    DeadlineHeap deadlines_;
    CancelLink* cancellable_ = nullptr;
    bool cancelled_ = false;
    // Per descriptor: its incarnation + 1 once registered with this epoll set.
    std::vector<uint32_t> registered_;
    // Per descriptor: the epoll events an adopted one stays registered for
    // (0: one-shot, or none).
    std::vector<uint32_t> kept_events_;
    // Per descriptor: its watch, if any.
    std::vector<FdWatch*> watches_;
    size_t watch_count_ = 0;
    std::atomic<uint64_t> flow_ids_{1};
};

// The loop whose thread this is (a flow's loop, from inside the flow); null
// on other threads.
EventLoop* event_loop_current();
