#pragma once
// A mutex for code that runs on flows and on plain threads alike. A flow
// that finds it held parks, and its loop runs other flows; a thread sleeps.
// Unlocking hands the mutex to the longest waiter, so neither kind starves.
// An uncontended lock and unlock are one atomic operation each.
//
// Nothing about the mutex forbids holding it across a wait, but a flow that
// does keeps every other flow that needs it parked meanwhile: hold it for
// bookkeeping, not for I/O.

#include <atomic>

#include "core/flow_waiter.h"

class FlowMutex {
public:
    FlowMutex() = default;
    FlowMutex(const FlowMutex&) = delete;
    FlowMutex& operator=(const FlowMutex&) = delete;

    void lock() {
        int free = FREE;
        if (!state_.compare_exchange_strong(free, HELD, std::memory_order_acquire)) lock_slow();
    }
    bool try_lock() {
        int free = FREE;
        return state_.compare_exchange_strong(free, HELD, std::memory_order_acquire);
    }
    void unlock() {
        int held = HELD;
        if (!state_.compare_exchange_strong(held, FREE, std::memory_order_release)) unlock_slow();
    }

private:
    enum : int { FREE = 0, HELD = 1, HELD_WITH_WAITERS = 2 };

    void lock_slow();
    void unlock_slow();

    std::atomic<int> state_{FREE};
    SpinLock guard_;  // guards waiters_ and the waiters' bit of state_
    WaitQueue waiters_;
};
