#pragma once
// Intrusive reference count; the count changes only under atomlock.

#include <pthread.h>

extern pthread_mutex_t atomlock;

class Atom {
public:
    Atom() : count(1) {}
    ~Atom();
    Atom* New();
    // Removes a reference; true when it was the last.
    bool Delete();
    int count;
};
