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
    bool wait_until(FlowMutex& mutex, int64_t deadline);
    bool wait_for(FlowMutex& mutex, int64_t timeout_ms) { return wait_until(mutex, deadline_after(timeout_ms)); }

    void notify_one();
    void notify_all();

private:
    SpinLock guard_;
    WaitQueue waiters_;
};
