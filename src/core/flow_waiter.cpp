#include "core/flow_waiter.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "core/event_loop.h"
#include "core/flow.h"

namespace {

int futex(std::atomic<int>* word, int operation, int value, const struct timespec* timeout) {
    static_assert(sizeof(std::atomic<int>) == sizeof(int), "a futex word is a plain int");
    return static_cast<int>(syscall(SYS_futex, reinterpret_cast<int*>(word), operation, value, timeout, NULL, 0));
}

struct timespec milliseconds(int64_t ms) {
    struct timespec span;
    span.tv_sec = static_cast<time_t>(ms / 1000);
    span.tv_nsec = static_cast<long>(ms % 1000) * 1000000;
    return span;
}

// The flow's wait for its deadline: a node in its loop's heap that wakes it.
struct DeadlineWake {
    DeadlineNode node;  // first: the heap hands back the node's address
    Waiter* waiter;
};

void wake_at_deadline(DeadlineNode* node) { reinterpret_cast<DeadlineWake*>(node)->waiter->wake(WAKE_TIMED_OUT); }

}  // namespace

Waiter::Waiter() : flow_(flow_current()) {}

bool Waiter::claim(int reason) {
    int expected = WAKE_PENDING;
    return state_.compare_exchange_strong(expected, reason, std::memory_order_acq_rel);
}

void Waiter::deliver() {
    if (flow_ != nullptr) {
        flow_make_ready(flow_);
        return;
    }
    delivered_.store(1, std::memory_order_release);
    // The thread may already have seen the store and gone; waking a futex
    // nobody sleeps on is harmless.
    futex(&delivered_, FUTEX_WAKE_PRIVATE, 1, NULL);
}

int Waiter::wait() { return wait_until(NO_DEADLINE); }

int Waiter::wait_until(int64_t deadline, bool cancellable) {
    return flow_ != nullptr ? park_flow(deadline, cancellable) : park_thread(deadline);
}

int Waiter::park_thread(int64_t deadline) {
    for (;;) {
        if (delivered_.load(std::memory_order_acquire)) return state_.load(std::memory_order_acquire);
        // Once claimed, the delivery follows at once: wait for it untimed.
        if (deadline == NO_DEADLINE || state_.load(std::memory_order_acquire) != WAKE_PENDING) {
            futex(&delivered_, FUTEX_WAIT_PRIVATE, 0, NULL);
            continue;
        }
        int64_t left = deadline - monotonic_ms();
        if (left <= 0) {
            // Whoever claims first decides: a wake-up that came first stands.
            wake(WAKE_TIMED_OUT);
            continue;
        }
        struct timespec span = milliseconds(left);
        futex(&delivered_, FUTEX_WAIT_PRIVATE, 0, &span);
    }
}

int Waiter::park_flow(int64_t deadline, bool cancellable) {
    EventLoop* loop = flow_->loop;
    DeadlineWake timer;
    timer.node.fire = wake_at_deadline;
    timer.waiter = this;
    CancelLink cancel;
    if (deadline != NO_DEADLINE) loop->deadline_add(&timer.node, deadline);
    if (cancellable) loop->cancellable_add(&cancel, this);
    // Even when a wake-up came already the flow parks: it is queued to run,
    // and running it now as well would run it twice.
    flow_park();
    if (cancellable) loop->cancellable_remove(&cancel);
    loop->deadline_remove(&timer.node);
    return state_.load(std::memory_order_acquire);
}

void WaitQueue::push_back(Waiter* waiter) {
    waiter->next = nullptr;
    waiter->prev = tail_;
    if (tail_ != nullptr) tail_->next = waiter;
    else head_ = waiter;
    tail_ = waiter;
    waiter->queued = true;
}

Waiter* WaitQueue::pop_front() {
    Waiter* waiter = head_;
    if (waiter != nullptr) remove(waiter);
    return waiter;
}

void WaitQueue::remove(Waiter* waiter) {
    if (!waiter->queued) return;
    if (waiter->prev != nullptr) waiter->prev->next = waiter->next;
    else head_ = waiter->next;
    if (waiter->next != nullptr) waiter->next->prev = waiter->prev;
    else tail_ = waiter->prev;
    waiter->next = waiter->prev = nullptr;
    waiter->queued = false;
}

void SpinLock::lock() {
    for (int spins = 0;; spins++) {
        if (!locked_.load(std::memory_order_relaxed) && try_lock()) return;
        if (spins < 64) cpu_relax();
        else sched_yield();
    }
}
