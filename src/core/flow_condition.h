#pragma once
// A condition variable over a FlowMutex, for flows and plain threads alike.
// As with any condition variable, a waiter checks its predicate in a loop.

#include <cstdint>

#include "core/flow_mutex.h"
#include "core/flow_waiter.h"

class FlowCondition {
public:
    FlowCondition() = default;
    FlowCondition(const FlowCondition&) = delete;
    FlowCondition& operator=(const FlowCondition&) = delete;

    // `mutex` is held on entry and again on return.
    void wait(FlowMutex& mutex) { wait_until(mutex, NO_DEADLINE); }
    // False when the deadline (monotonic ms) passed without a notification.
    bool wait_until(FlowMutex& mutex, int64_t deadline) { return wait_until_any(mutex, deadline); }
    // The same over any lock with lock() and unlock(): a thread library's
    // mutex that guards short bookkeeping shared with flows, which park here
    // rather than block their thread.
    template <typename Lock>
    bool wait_until_any(Lock& lock, int64_t deadline);
    bool wait_for(FlowMutex& mutex, int64_t timeout_ms) { return wait_until(mutex, deadline_after(timeout_ms)); }

    void notify_one();
    void notify_all();

private:
    void enqueue(Waiter* waiter);
    void dequeue(Waiter* waiter);

    SpinLock guard_;
    WaitQueue waiters_;
};

template <typename Lock>
bool FlowCondition::wait_until_any(Lock& lock, int64_t deadline) {
    Waiter self;
    // Queued before the lock goes: a notification after the unlock finds us.
    enqueue(&self);
    lock.unlock();
    int reason = self.wait_until(deadline);
    if (reason != WAKE_SIGNALLED) dequeue(&self);
    lock.lock();
    return reason == WAKE_SIGNALLED;
}
