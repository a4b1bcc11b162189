#pragma once
// Tells the address and thread sanitizers about stack switches, so that a
// flow's frames are not taken for a thread's and no false report follows.
// Without a sanitizer every function here is empty.

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define CORVADINE_ASAN 1
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#if defined(__SANITIZE_THREAD__)
#define CORVADINE_TSAN 1
#include <sanitizer/tsan_interface.h>
#endif

// Clears poisoned shadow left by frames that never returned normally.
inline void sanitizer_unpoison(void* address, size_t size) {
#ifdef CORVADINE_ASAN
    __asan_unpoison_memory_region(address, size);
#else
    (void)address;
    (void)size;
#endif
}

// The sanitizers' view of one side of a switch: the stack it runs on.
struct SanitizerStack {
    const void* bottom = nullptr;
    size_t size = 0;
    void* fake_stack = nullptr;  // the address sanitizer's saved frames
    void* thread_fiber = nullptr;  // the thread sanitizer's fiber
};

// Just before leaving `from` for `to`. `from_ends` when `from` is a flow
// that has finished and will never be resumed.
inline void sanitizer_before_switch(SanitizerStack& from, const SanitizerStack& to, bool from_ends) {
#ifdef CORVADINE_ASAN
    __sanitizer_start_switch_fiber(from_ends ? nullptr : &from.fake_stack, to.bottom, to.size);
#endif
#ifdef CORVADINE_TSAN
    __tsan_switch_to_fiber(to.thread_fiber, 0);
#endif
    (void)from;
    (void)to;
    (void)from_ends;
}

// First thing on `now` after a switch; learns where the side it came from
// lives (`came_from` may be null when that is known already).
inline void sanitizer_after_switch(SanitizerStack& now, SanitizerStack* came_from) {
#ifdef CORVADINE_ASAN
    const void* bottom = nullptr;
    size_t size = 0;
    __sanitizer_finish_switch_fiber(now.fake_stack, &bottom, &size);
    if (came_from != nullptr) {
        came_from->bottom = bottom;
        came_from->size = size;
    }
#endif
    (void)now;
    (void)came_from;
}

// The thread sanitizer wants a fiber object for every flow, and the one of
// the thread a loop runs on.
inline void sanitizer_flow_created(SanitizerStack& flow) {
#ifdef CORVADINE_TSAN
    flow.thread_fiber = __tsan_create_fiber(0);
#endif
    (void)flow;
}

inline void sanitizer_flow_destroyed(SanitizerStack& flow) {
#ifdef CORVADINE_TSAN
    if (flow.thread_fiber != nullptr) __tsan_destroy_fiber(flow.thread_fiber);
    flow.thread_fiber = nullptr;
#endif
    (void)flow;
}

inline void sanitizer_thread_side(SanitizerStack& thread) {
#ifdef CORVADINE_TSAN
    thread.thread_fiber = __tsan_get_current_fiber();
#endif
    (void)thread;
}
