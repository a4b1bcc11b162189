#pragma once
// Stacks for flows. Each stack is its own anonymous mapping with an
// inaccessible guard region at its low end, so running off the end faults
// instead of overwriting a neighbour; the kernel backs only the pages a flow
// has touched. A pool per event loop keeps stacks of ended flows for reuse:
// the first few keep their pages (warm, no fault on reuse), the rest give
// their pages back to the kernel, and beyond a bound they are unmapped.

#include <cstddef>
#include <mutex>
#include <vector>

struct FlowStack {
    char* base = nullptr;  // start of the mapping, the guard region included
    size_t mapped = 0;     // whole mapping
    size_t guard = 0;      // inaccessible bytes at `base`

    bool valid() const { return base != nullptr; }
    // Lowest usable byte and the usable size: a stack grows down from top().
    char* bottom() const { return base + guard; }
    size_t usable() const { return mapped - guard; }
    char* top() const { return base + mapped; }
    // True when `address` lies in the guard region.
    bool in_guard(const void* address) const;
};

// The usable size a flow stack gets for a request of `bytes`: at least
// FLOW_STACK_MIN, rounded up to whole pages.
size_t flow_stack_size(size_t bytes);
constexpr size_t FLOW_STACK_MIN = 64 * 1024;
// Bytes of the guard region. Frames larger than it are probed page by page
// (-fstack-clash-protection), so one fault always lands in it.
size_t flow_stack_guard();

// Maps a stack of `usable` bytes (a flow_stack_size result); invalid with
// errno set when the kernel refuses (out of memory, too many mappings).
FlowStack flow_stack_map(size_t usable);
void flow_stack_unmap(FlowStack& stack);
// Gives the pages of the stack below `keep_from` back to the kernel: a flow
// that is about to wait for long keeps only what its current frames use.
void flow_stack_release_below(const FlowStack& stack, const void* keep_from);

class StackPool {
public:
    // Stacks of `usable` bytes; up to `warm` idle stacks keep their pages,
    // up to `idle` are kept at all.
    StackPool(size_t usable, size_t warm, size_t idle);
    ~StackPool();
    StackPool(const StackPool&) = delete;
    StackPool& operator=(const StackPool&) = delete;

    // Any thread may take or give back a stack.
    FlowStack take();
    void give_back(FlowStack stack);

    size_t stack_size() const { return usable_; }
    size_t idle_count();
    size_t warm_count();

private:
    const size_t usable_;
    const size_t warm_limit_;
    const size_t idle_limit_;
    std::mutex mutex_;
    // Most recently returned last: its pages are the likeliest to be cached.
    std::vector<FlowStack> warm_;
    std::vector<FlowStack> cold_;
};
