#pragma once
// One party waiting to be woken: a flow (which parks, freeing its OS thread
// for the loop's other flows) or a plain thread (which sleeps on a futex).
// The waits between flows and threads (mutex, condition, read-write lock,
// helper pool) and the loop's descriptor waits are all built on it.
//
// Whoever wakes first decides the reason: a signal, a time-out, a
// cancellation or a closed descriptor. Later wake-ups of the same wait do
// nothing, so a time-out racing a signal is harmless and a flow is queued to
// run exactly once per park.

#include <atomic>
#include <cstdint>

#include "core/deadline_heap.h"

struct Flow;

enum WakeReason : int {
    WAKE_PENDING = 0,
    WAKE_SIGNALLED = 1,
    WAKE_TIMED_OUT = 2,
    WAKE_CANCELLED = 3,  // the runtime is shutting down
    WAKE_CLOSED = 4,     // the descriptor waited on is being closed
};

class Waiter {
public:
    // Waits for the calling flow, or for the calling thread outside flows.
    Waiter();
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    // Any thread. True for the call that decided the reason.
    bool wake(int reason) {
        if (!claim(reason)) return false;
        deliver();
        return true;
    }
    // The two halves of wake(), for a queue's owner that decides under its
    // lock and lets the waiter run after releasing it. After a successful
    // claim the waiter stays put (and its links valid) until deliver().
    bool claim(int reason);
    void deliver();
    // Until woken; returns the reason.
    int wait();
    // Until woken or the deadline (monotonic ms) passes. A `cancellable` wait
    // of a flow also ends when its loop shuts down.
    int wait_until(int64_t deadline, bool cancellable = false);

    int reason() const { return state_.load(std::memory_order_acquire); }
    Flow* flow() const { return flow_; }

    // Links for the queue the waiter is in, owned by that queue's lock.
    Waiter* next = nullptr;
    Waiter* prev = nullptr;
    bool queued = false;
    int want = 0;  // what it waits for, as the queue's owner reads it

private:
    int park_thread(int64_t deadline);
    int park_flow(int64_t deadline, bool cancellable);

    std::atomic<int> state_{WAKE_PENDING};
    std::atomic<int> delivered_{0};  // a thread's futex word
    Flow* const flow_;
};

// A first-in first-out queue of waiters; the owner's lock guards it.
class WaitQueue {
public:
    bool empty() const { return head_ == nullptr; }
    Waiter* front() const { return head_; }
    void push_back(Waiter* waiter);
    Waiter* pop_front();
    // Does nothing for a waiter that is no longer queued.
    void remove(Waiter* waiter);

private:
    Waiter* head_ = nullptr;
    Waiter* tail_ = nullptr;
};

// The pause of a spin loop: it tells the CPU that the loop waits for another.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// A short spin lock for bookkeeping that never waits inside: a flow may take
// it, since nothing it guards switches stacks or makes a system call.
class SpinLock {
public:
    void lock();
    void unlock() { locked_.store(false, std::memory_order_release); }
    bool try_lock() { return !locked_.exchange(true, std::memory_order_acquire); }

private:
    std::atomic<bool> locked_{false};
};
