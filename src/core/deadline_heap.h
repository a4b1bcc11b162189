#pragma once
// Deadlines of one event loop: a binary min-heap of nodes that live inside
// the waits themselves (no allocation per time-out), each knowing its place
// so that a wait that ends early leaves the heap in O(log n). Deadlines are
// milliseconds on the monotonic clock; nodes due at the same millisecond
// come out in the order they went in.

#include <cstddef>
#include <cstdint>
#include <vector>

// Milliseconds on the monotonic clock: unaffected by changes of the wall clock.
int64_t monotonic_ms();
// The deadline `timeout_ms` from now; a negative time-out is no deadline.
constexpr int64_t NO_DEADLINE = INT64_MAX;
int64_t deadline_after(int64_t timeout_ms);

struct DeadlineNode {
    int64_t deadline = NO_DEADLINE;
    uint64_t order = 0;
    size_t index = SIZE_MAX;  // place in the heap; SIZE_MAX while outside
    void (*fire)(DeadlineNode* node) = nullptr;

    bool queued() const { return index != SIZE_MAX; }
};

class DeadlineHeap {
public:
    void add(DeadlineNode* node, int64_t deadline);
    // Does nothing for a node that is not in the heap.
    void remove(DeadlineNode* node);
    // The earliest deadline, NO_DEADLINE when empty.
    int64_t earliest() const;
    // Takes out and returns the earliest node if it is due at `now`, else null.
    DeadlineNode* pop_due(int64_t now);
    size_t size() const { return nodes_.size(); }

private:
    bool before(size_t a, size_t b) const;
    void place(size_t index, DeadlineNode* node);
    void sift_up(size_t index);
    void sift_down(size_t index);

    std::vector<DeadlineNode*> nodes_;
    uint64_t next_order_ = 0;
};
