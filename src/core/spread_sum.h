#pragma once
// A sum that every event loop adds to at once, such as a statistics group's
// total. One atomic word would bounce between the CPUs with every count, so
// each thread adds in a slot of its own, on a line of its own, and a reading
// adds the slots up. A reading taken while counts run is a moment's view.

#include <atomic>
#include <cstdint>

#include "core/atom.h"

// How many slots a spread value has, and the calling thread's: threads take
// them in turn as they first count, so the loops, which start first, each
// have one alone.
constexpr unsigned SPREAD_SLOTS = 8;
unsigned spread_slot();

// One value per thread slot, each on a line of its own: what a spread
// value is made of, combined by whoever reads it.
template <typename Number>
class SpreadSlots {
public:
    std::atomic<Number>& own() { return at(spread_slot()); }
    std::atomic<Number>& at(unsigned index) { return slots_[index % SPREAD_SLOTS].value; }
    // Combines the slots' values, from `start`, with `fold`.
    template <typename Fold>
    Number fold(Number start, Fold fold) const {
        for (const Slot& slot : slots_) start = fold(start, slot.value.load(std::memory_order_relaxed));
        return start;
    }
    // Slot 0 holds n, the others nothing; for start-up and resets, not
    // beside counts.
    void set(Number n) {
        for (Slot& slot : slots_) slot.value.store(0, std::memory_order_relaxed);
        slots_[0].value.store(n, std::memory_order_relaxed);
    }

private:
    struct alignas(64) Slot {
        std::atomic<Number> value{0};
    };
    Slot slots_[SPREAD_SLOTS];
};

class SpreadSum {
public:
    SpreadSum() = default;
    SpreadSum(const SpreadSum&) = delete;
    SpreadSum& operator=(const SpreadSum&) = delete;

    void add(uint64_t n) { slots_.own().fetch_add(n, std::memory_order_relaxed); }
    // Takes off up to n, the calling thread's slot first, never going below
    // zero: what it took, less than n only when the sum held less.
    uint64_t take(uint64_t n);
    uint64_t load() const;
    operator uint64_t() const { return load(); }
    // Sets the sum; for start-up and resets, not beside counts.
    SpreadSum& operator=(uint64_t n) {
        slots_.set(n);
        return *this;
    }

private:
    SpreadSlots<uint64_t> slots_;
};
