#include "core/spread_sum.h"

#include <algorithm>

namespace {

std::atomic<unsigned> slots_given{0};

}  // namespace

unsigned spread_slot() {
    static thread_local unsigned slot = slots_given.fetch_add(1, std::memory_order_relaxed) % SPREAD_SLOTS;
    return slot;
}

uint64_t SpreadSum::take(uint64_t n) {
    uint64_t taken = 0;
    const unsigned first = spread_slot();
    for (unsigned i = 0; i < SPREAD_SLOTS && taken < n; i++) {
        uint64_t held = fetch_sub_saturating(slots_.at(first + i), n - taken);
        taken += std::min(n - taken, held);
    }
    return taken;
}

uint64_t SpreadSum::load() const {
    return slots_.fold(0, [](uint64_t sum, uint64_t value) { return sum + value; });
}
