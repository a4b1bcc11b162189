#include "core/flow_local.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

thread_local LocalStore thread_store;
thread_local LocalStore* current_store = nullptr;
std::atomic<int> next_key{0};

}  // namespace

LocalStore& current_locals() { return current_store != nullptr ? *current_store : thread_store; }

LocalStore* locals_switch_to(LocalStore* store) {
    LocalStore* previous = current_store;
    current_store = store;
    return previous;
}

int flow_local_key_create() {
    int key = next_key.fetch_add(1);
    if (key >= FLOW_LOCAL_SLOTS) {
        fputs("flow-local slots exhausted\n", stderr);
        abort();
    }
    return key;
}
