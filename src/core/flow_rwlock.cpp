#include "core/flow_rwlock.h"

namespace {

void deliver_all(WaitQueue& chosen) {
    while (Waiter* waiter = chosen.pop_front()) waiter->deliver();
}

}  // namespace

bool FlowRwLock::try_lock_shared() {
    uint32_t state = state_.load(std::memory_order_relaxed);
    while (!(state & reader_blockers_))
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
        bool prefer_readers = !(reader_blockers_ & WAITING);
        bool can_take = writer ? (state & ~WAITING) == 0 && queue_empty()
                               : !(state & WRITER) && (prefer_readers || writers_.empty());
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

bool FlowRwLock::hand_over(WaitQueue& chosen, bool readers_first, uint32_t expected) {
    bool to_readers = !readers_.empty() && (readers_first || writers_.empty());
    uint32_t next = 0;
    bool more_waiting;
    if (to_readers) {
        for (Waiter* reader = readers_.front(); reader != nullptr; reader = reader->next) next++;
        more_waiting = !writers_.empty();
    } else if (!writers_.empty()) {
        next = WRITER;
        more_waiting = !readers_.empty() || writers_.front()->next != nullptr;
    } else {
        more_waiting = false;
    }
    if (more_waiting) next |= WAITING;
    // A lock that prefers readers lets one in outside the guard while the
    // last one leaves: it then holds the lock, and its own release hands on.
    if (!state_.compare_exchange_strong(expected, next, std::memory_order_release)) return false;
    WaitQueue& from = to_readers ? readers_ : writers_;
    do {
        Waiter* waiter = from.pop_front();
        if (waiter == nullptr) break;
        waiter->claim(WAKE_SIGNALLED);
        chosen.push_back(waiter);
    } while (to_readers);
    return true;
}

void FlowRwLock::release_slow(bool writer) {
    WaitQueue chosen;
    guard_.lock();
    for (;;) {
        uint32_t state = state_.load(std::memory_order_relaxed);
        // A reader's share is gone already. While the waiting bit is set only
        // readers of a lock that prefers them take it outside this guard.
        bool free_now = writer || (state & (READERS | WRITER)) == 0;
        if (!free_now || hand_over(chosen, writer, state)) break;
    }
    guard_.unlock();
    deliver_all(chosen);
}
