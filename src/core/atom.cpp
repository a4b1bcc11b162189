#include "core/atom.h"

#include "core/mem.h"

pthread_mutex_t atomlock = PTHREAD_MUTEX_INITIALIZER;

Atom::~Atom() {
    if (count.load() != 0) FATAL();
}

Atom* Atom::New() {
    count.fetch_add(1, std::memory_order_relaxed);
    return this;
}

bool Atom::Delete() {
    // Never below zero: a stray extra release must not wrap the count. The
    // last release acquires what the other holders wrote before they let go,
    // so the destruction that follows sees it.
    return fetch_sub_saturating(count, 1, std::memory_order_acq_rel) <= 1;
}
