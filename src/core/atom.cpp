#include "core/atom.h"

#include "core/mem.h"

pthread_mutex_t atomlock = PTHREAD_MUTEX_INITIALIZER;

Atom::~Atom() {
    if (count != 0) FATAL();
}

Atom* Atom::New() {
    count++;
    return this;
}

bool Atom::Delete() {
    // Never below zero: a stray extra release must not wrap the count.
    if (count > 0) count--;
    return count == 0;
}
