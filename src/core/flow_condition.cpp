#include "core/flow_condition.h"

#include <mutex>

void FlowCondition::enqueue(Waiter* waiter) {
    std::lock_guard<SpinLock> hold(guard_);
    waiters_.push_back(waiter);
}

void FlowCondition::dequeue(Waiter* waiter) {
    std::lock_guard<SpinLock> hold(guard_);
    waiters_.remove(waiter);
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
