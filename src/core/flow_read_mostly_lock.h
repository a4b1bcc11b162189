#pragma once
// A read-write lock for what every request reads and an administrator
// rarely changes (the configuration sections), for flows and plain threads
// alike. A reader counts itself in a slot of its own thread, on a cache line
// of its own, and reads one flag that only writers change: on the loops'
// CPUs the read side touches no line that another CPU writes. A writer
// raises the flag, then waits until every slot is empty.
//
// Readers are let in whenever no writer holds the lock, also while one
// waits, so code that takes the read lock again while it holds it (a nested
// look-up) cannot deadlock behind a writer. A writer that leaves lets the
// readers queued behind it in before the next writer. Whoever must wait
// parks (a flow) or sleeps (a thread).

#include <atomic>

#include "core/flow_waiter.h"

class FlowReadMostlyLock {
public:
    FlowReadMostlyLock() = default;
    FlowReadMostlyLock(const FlowReadMostlyLock&) = delete;
    FlowReadMostlyLock& operator=(const FlowReadMostlyLock&) = delete;

    void lock_shared() {
        Slot& slot = own_slot();
        slot.readers.fetch_add(1);
        if (writer_.load() != NO_WRITER) lock_shared_slow(slot);
    }
    void unlock_shared() {
        own_slot().readers.fetch_sub(1);
        if (writer_.load() != NO_WRITER) reader_left();
    }

    // False when a writer holds the lock.
    bool try_lock_shared();
    void lock();
    // False unless the lock is free of readers and writers.
    bool try_lock();
    void unlock();

    // Releases whichever side the caller holds: a writer holds it exactly
    // while the flag says so, since no reader is in then.
    void unlock_either() {
        if (writer_.load(std::memory_order_relaxed) == WRITER_HOLDS) unlock();
        else unlock_shared();
    }

private:
    enum WriterState : int { NO_WRITER, WRITER_WAITS, WRITER_HOLDS };
    static constexpr unsigned SLOTS = 32;
    static constexpr size_t LINE = 64;

    struct alignas(LINE) Slot {
        // Signed: a hold released on another thread than the one that took
        // it leaves one slot below zero, and the sum still right.
        std::atomic<long> readers{0};
    };

    // A flow never leaves its loop's thread, so it releases in the slot it
    // took; threads beyond the slots share them, which costs only speed.
    static unsigned own_slot_index() {
        thread_local int index = -1;
        if (index < 0) index = static_cast<int>(next_slot_index() % SLOTS);
        return static_cast<unsigned>(index);
    }
    static unsigned next_slot_index();
    Slot& own_slot() { return slots_[own_slot_index()]; }

    // Under guard_.
    long readers_locked() const;
    // Under guard_: gives the lock to the first queued writer when no reader
    // is left, adding it to `woken`.
    void hand_to_writer_locked(WaitQueue& woken);
    void lock_shared_slow(Slot& slot);
    void reader_left();

    Slot slots_[SLOTS];
    // Changed only under guard_; read by every reader.
    alignas(LINE) std::atomic<int> writer_{NO_WRITER};
    SpinLock guard_;
    WaitQueue readers_;  // waiting for the writer that holds the lock
    WaitQueue writers_;  // the first waits for the readers, the others for it
};
