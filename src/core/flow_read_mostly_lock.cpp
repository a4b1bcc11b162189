#include "core/flow_read_mostly_lock.h"

namespace {

void deliver_all(WaitQueue& woken) {
    while (Waiter* waiter = woken.pop_front()) waiter->deliver();
}

void claim_into(Waiter* waiter, WaitQueue& woken) {
    waiter->claim(WAKE_SIGNALLED);
    woken.push_back(waiter);
}

}  // namespace

unsigned FlowReadMostlyLock::next_slot_index() {
    static std::atomic<unsigned> next{0};
    return next.fetch_add(1, std::memory_order_relaxed);
}

long FlowReadMostlyLock::readers_locked() const {
    long readers = 0;
    for (const Slot& slot : slots_) readers += slot.readers.load();
    return readers;
}

void FlowReadMostlyLock::hand_to_writer_locked(WaitQueue& woken) {
    if (writer_.load() != WRITER_WAITS || readers_locked() != 0) return;
    writer_.store(WRITER_HOLDS);
    claim_into(writers_.pop_front(), woken);
}

void FlowReadMostlyLock::lock_shared_slow(Slot& slot) {
    // Counted already: a reader is in unless a writer holds the lock. The
    // writer raised its flag before it looked at the slots, and looks only
    // under the guard, so either it saw this reader or the guard shows it.
    for (;;) {
        guard_.lock();
        if (writer_.load() != WRITER_HOLDS) {
            guard_.unlock();
            return;
        }
        // Nobody counts the slots while a writer holds the lock.
        slot.readers.fetch_sub(1);
        Waiter self;
        readers_.push_back(&self);
        guard_.unlock();
        self.wait();
        slot.readers.fetch_add(1);
        if (writer_.load() == NO_WRITER) return;
    }
}

bool FlowReadMostlyLock::try_lock_shared() {
    Slot& slot = own_slot();
    slot.readers.fetch_add(1);
    if (writer_.load() == NO_WRITER) return true;
    guard_.lock();
    bool in = writer_.load() != WRITER_HOLDS;
    if (!in) slot.readers.fetch_sub(1);
    guard_.unlock();
    return in;
}

bool FlowReadMostlyLock::try_lock() {
    guard_.lock();
    bool free = writer_.load() == NO_WRITER;
    if (free) {
        writer_.store(WRITER_WAITS);
        free = readers_locked() == 0;
        writer_.store(free ? WRITER_HOLDS : NO_WRITER);
    }
    guard_.unlock();
    return free;
}

void FlowReadMostlyLock::reader_left() {
    WaitQueue woken;
    guard_.lock();
    hand_to_writer_locked(woken);
    guard_.unlock();
    deliver_all(woken);
}

void FlowReadMostlyLock::lock() {
    Waiter self;
    guard_.lock();
    if (writer_.load() == NO_WRITER) {
        writer_.store(WRITER_WAITS);
        if (readers_locked() == 0) {
            writer_.store(WRITER_HOLDS);
            guard_.unlock();
            return;
        }
    }
    writers_.push_back(&self);
    guard_.unlock();
    // Woken holding the lock.
    self.wait();
}

void FlowReadMostlyLock::unlock() {
    WaitQueue woken;
    guard_.lock();
    bool readers_queued = !readers_.empty();
    while (Waiter* reader = readers_.pop_front()) claim_into(reader, woken);
    if (writers_.empty()) {
        writer_.store(NO_WRITER);
    } else {
        // The next writer waits for the readers, those just woken among
        // them: the last to leave hands it the lock.
        writer_.store(WRITER_WAITS);
        if (!readers_queued) hand_to_writer_locked(woken);
    }
    guard_.unlock();
    deliver_all(woken);
}
