#pragma once
// A read-write lock for flows and plain threads alike: many readers or one
// writer; whoever must wait parks (a flow) or sleeps (a thread). An
// uncontended read lock or unlock is one atomic operation.
//
// Once a writer waits, new readers queue behind it, so writers are not
// starved by a stream of readers; a writer that leaves lets every queued
// reader in before the next writer, so readers are not starved either.

#include <atomic>
#include <cstdint>

#include "core/flow_waiter.h"

class FlowRwLock {
public:
    FlowRwLock() = default;
    FlowRwLock(const FlowRwLock&) = delete;
    FlowRwLock& operator=(const FlowRwLock&) = delete;

    void lock_shared() {
        uint32_t state = state_.load(std::memory_order_relaxed);
        while (!(state & (WRITER | WAITING)))
            if (state_.compare_exchange_weak(state, state + 1, std::memory_order_acquire)) return;
        lock_shared_slow();
    }
    bool try_lock_shared();
    void unlock_shared() {
        uint32_t state = state_.fetch_sub(1, std::memory_order_release) - 1;
        if ((state & READERS) == 0 && (state & WAITING)) release_slow(false);
    }

    void lock() {
        uint32_t free = 0;
        if (!state_.compare_exchange_strong(free, WRITER, std::memory_order_acquire)) lock_slow();
    }
    bool try_lock();
    void unlock() {
        uint32_t held = WRITER;
        if (!state_.compare_exchange_strong(held, 0, std::memory_order_release)) release_slow(true);
    }

private:
    static constexpr uint32_t WRITER = 1u << 31;
    static constexpr uint32_t WAITING = 1u << 30;  // someone is queued
    static constexpr uint32_t READERS = WAITING - 1;

    void lock_shared_slow();
    void lock_slow();
    // Takes the lock when it may, else queues and waits to be handed it.
    void take_or_wait(bool writer);
    void release_slow(bool writer);
    // Under guard_: gives the lock to the queued readers or the first queued
    // writer, or frees it. Returns the waiters to deliver.
    void hand_over(WaitQueue& chosen, bool readers_first);
    bool queue_empty() const { return readers_.empty() && writers_.empty(); }
    // Sets the waiting bit unless the lock was let go meanwhile.
    bool flag_waiting(uint32_t& state);

    std::atomic<uint32_t> state_{0};
    SpinLock guard_;  // guards both queues and the waiting bit
    WaitQueue readers_;
    WaitQueue writers_;
};
