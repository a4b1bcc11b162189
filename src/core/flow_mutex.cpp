#include "core/flow_mutex.h"

void FlowMutex::lock_slow() {
    Waiter self;
    guard_.lock();
    int state = state_.load(std::memory_order_relaxed);
    for (;;) {
        if (state == FREE) {
            if (state_.compare_exchange_weak(state, HELD, std::memory_order_acquire)) {
                guard_.unlock();
                return;
            }
            continue;
        }
        // The holder must learn that someone waits before it lets go.
        if (state == HELD && !state_.compare_exchange_weak(state, HELD_WITH_WAITERS, std::memory_order_relaxed))
            continue;
        break;
    }
    waiters_.push_back(&self);
    guard_.unlock();
    // Woken as the new holder.
    self.wait();
}

void FlowMutex::unlock_slow() {
    guard_.lock();
    Waiter* next = waiters_.pop_front();
    if (next != nullptr) {
        state_.store(waiters_.empty() ? HELD : HELD_WITH_WAITERS, std::memory_order_release);
        next->claim(WAKE_SIGNALLED);
    } else {
        state_.store(FREE, std::memory_order_release);
    }
    guard_.unlock();
    if (next != nullptr) next->deliver();
}
