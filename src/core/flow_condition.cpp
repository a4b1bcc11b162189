#include "core/flow_condition.h"

#include <mutex>

bool FlowCondition::wait_until(FlowMutex& mutex, int64_t deadline) {
    Waiter self;
    {
        std::lock_guard<SpinLock> hold(guard_);
        waiters_.push_back(&self);
    }
    // Queued before the mutex goes: a notification after the unlock finds us.
    mutex.unlock();
    int reason = self.wait_until(deadline);
    if (reason != WAKE_SIGNALLED) {
        std::lock_guard<SpinLock> hold(guard_);
        waiters_.remove(&self);
    }
    mutex.lock();
    return reason == WAKE_SIGNALLED;
}

void FlowCondition::notify_one() {
    Waiter* chosen = nullptr;
    {
        std::lock_guard<SpinLock> hold(guard_);
        // A waiter whose time ran out meanwhile must not swallow the signal.
        while (Waiter* waiter = waiters_.pop_front()) {
            if (waiter->claim(WAKE_SIGNALLED)) {
                chosen = waiter;
                break;
            }
        }
    }
    if (chosen != nullptr) chosen->deliver();
}

void FlowCondition::notify_all() {
    WaitQueue chosen;
    {
        std::lock_guard<SpinLock> hold(guard_);
        while (Waiter* waiter = waiters_.pop_front())
            if (waiter->claim(WAKE_SIGNALLED)) chosen.push_back(waiter);
    }
    // Each waiter may run (and leave) as soon as it is delivered: take it off
    // the list first.
    while (Waiter* waiter = chosen.pop_front()) waiter->deliver();
}
