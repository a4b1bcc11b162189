#include "core/flow_rwlock.h"

namespace {

void deliver_all(WaitQueue& chosen) {
    while (Waiter* waiter = chosen.pop_front()) waiter->deliver();
}

}  // namespace

bool FlowRwLock::try_lock_shared() {
    uint32_t state = state_.load(std::memory_order_relaxed);
    while (!(state & (WRITER | WAITING)))
        if (state_.compare_exchange_weak(state, state + 1, std::memory_order_acquire)) return true;
    return false;
}

bool FlowRwLock::try_lock() {
    uint32_t free = 0;
    return state_.compare_exchange_strong(free, WRITER, std::memory_order_acquire);
}

bool FlowRwLock::flag_waiting(uint32_t& state) {
    if (state & WAITING) return true;
    return state_.compare_exchange_weak(state, state | WAITING, std::memory_order_relaxed);
}

void FlowRwLock::lock_shared_slow() { take_or_wait(false); }

void FlowRwLock::lock_slow() { take_or_wait(true); }

void FlowRwLock::take_or_wait(bool writer) {
    Waiter self;
    guard_.lock();
    uint32_t state = state_.load(std::memory_order_relaxed);
    for (;;) {
        // A reader may join other readers unless a writer holds the lock or
        // waits for it; a writer needs it free with nobody queued before it.
        bool can_take = writer ? (state & ~WAITING) == 0 && queue_empty() : !(state & WRITER) && writers_.empty();
        if (can_take) {
            uint32_t taken = writer ? state | WRITER : state + 1;
            if (state_.compare_exchange_weak(state, taken, std::memory_order_acquire)) {
                guard_.unlock();
                return;
            }
            continue;
        }
        if (flag_waiting(state)) break;
    }
    (writer ? writers_ : readers_).push_back(&self);
    guard_.unlock();
    // Woken holding what was asked for.
    self.wait();
}

void FlowRwLock::hand_over(WaitQueue& chosen, bool readers_first) {
    uint32_t next = 0;
    if (!readers_.empty() && (readers_first || writers_.empty())) {
        while (Waiter* reader = readers_.pop_front()) {
            reader->claim(WAKE_SIGNALLED);
            chosen.push_back(reader);
            next++;
        }
    } else if (Waiter* writer = writers_.pop_front()) {
        writer->claim(WAKE_SIGNALLED);
        chosen.push_back(writer);
        next = WRITER;
    }
    if (!queue_empty()) next |= WAITING;
    state_.store(next, std::memory_order_release);
}

void FlowRwLock::release_slow(bool writer) {
    WaitQueue chosen;
    guard_.lock();
    uint32_t state = state_.load(std::memory_order_relaxed);
    // A reader's share is gone already; while the waiting bit is set no one
    // can take the lock outside this guard, so the state is stable here.
    bool free_now = writer || (state & (READERS | WRITER)) == 0;
    if (free_now) hand_over(chosen, writer);
    guard_.unlock();
    deliver_all(chosen);
}
