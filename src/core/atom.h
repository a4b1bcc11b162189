#pragma once
// Intrusive reference count. The count is atomic: taking and dropping a
// reference needs no lock, so per-request holds do not meet on one mutex.
// atomlock stays for owners that must change several references as one step.

#include <pthread.h>

#include <atomic>

extern pthread_mutex_t atomlock;

// Takes up to n off `value`, never going below zero, and returns the value
// it found. n is taken whole unless the value holds less.
template <typename Number>
Number fetch_sub_saturating(std::atomic<Number>& value, Number n,
                            std::memory_order order = std::memory_order_relaxed) {
    Number held = value.load(std::memory_order_relaxed);
    while (held != 0) {
        Number taken = n < held ? n : held;
        if (value.compare_exchange_weak(held, held - taken, order, std::memory_order_relaxed)) break;
    }
    return held;
}

class Atom {
public:
    Atom() : count(1) {}
    ~Atom();
    // Only a holder of a reference takes another, so the count is above zero
    // and nothing can destroy the object meanwhile.
    Atom* New();
    // Removes a reference; true when it was the last.
    bool Delete();
    std::atomic<int> count;
};
