#include "engine/net/request_slots.h"

#include <atomic>

#include "core/mem.h"

RequestSlots::~RequestSlots() {
    for (size_t i = 0; i < used; i++) delete held[i];
}

void RequestSlots::Put(size_t index, RequestSlot* slot) {
    if (index >= REQUEST_SLOTS_MAX) FATAL();
    delete held[index];
    held[index] = slot;
    if (index >= used) used = index + 1;
}

void RequestSlots::ResetAll() {
    for (size_t i = 0; i < used; i++)
        if (held[i] != nullptr) held[i]->Reset();
}

size_t request_slot_number_take() {
    static std::atomic<size_t> next(0);
    size_t number = next.fetch_add(1);
    if (number >= REQUEST_SLOTS_MAX) FATAL();
    return number;
}
