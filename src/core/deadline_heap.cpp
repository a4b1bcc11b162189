#include "core/deadline_heap.h"

#include <ctime>

int64_t monotonic_ms() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int64_t deadline_after(int64_t timeout_ms) {
    if (timeout_ms < 0) return NO_DEADLINE;
    int64_t now = monotonic_ms();
    return timeout_ms > NO_DEADLINE - now ? NO_DEADLINE : now + timeout_ms;
}

bool DeadlineHeap::before(size_t a, size_t b) const {
    const DeadlineNode* x = nodes_[a];
    const DeadlineNode* y = nodes_[b];
    return x->deadline != y->deadline ? x->deadline < y->deadline : x->order < y->order;
}

void DeadlineHeap::place(size_t index, DeadlineNode* node) {
    nodes_[index] = node;
    node->index = index;
}

void DeadlineHeap::sift_up(size_t index) {
    while (index > 0) {
        size_t parent = (index - 1) / 2;
        if (!before(index, parent)) break;
        DeadlineNode* moving = nodes_[index];
        place(index, nodes_[parent]);
        place(parent, moving);
        index = parent;
    }
}

void DeadlineHeap::sift_down(size_t index) {
    for (;;) {
        size_t smallest = index;
        size_t left = 2 * index + 1;
        size_t right = left + 1;
        if (left < nodes_.size() && before(left, smallest)) smallest = left;
        if (right < nodes_.size() && before(right, smallest)) smallest = right;
        if (smallest == index) return;
        DeadlineNode* moving = nodes_[index];
        place(index, nodes_[smallest]);
        place(smallest, moving);
        index = smallest;
    }
}

void DeadlineHeap::add(DeadlineNode* node, int64_t deadline) {
    if (node->queued()) remove(node);
    node->deadline = deadline;
    node->order = next_order_++;
    nodes_.push_back(node);
    node->index = nodes_.size() - 1;
    sift_up(node->index);
}

void DeadlineHeap::remove(DeadlineNode* node) {
    if (!node->queued()) return;
    size_t index = node->index;
    size_t last = nodes_.size() - 1;
    node->index = SIZE_MAX;
    if (index != last) {
        place(index, nodes_[last]);
        nodes_.pop_back();
        // The moved node may belong above or below its new place.
        sift_up(index);
        sift_down(index);
    } else {
        nodes_.pop_back();
    }
}

int64_t DeadlineHeap::earliest() const { return nodes_.empty() ? NO_DEADLINE : nodes_[0]->deadline; }

DeadlineNode* DeadlineHeap::pop_due(int64_t now) {
    if (nodes_.empty() || nodes_[0]->deadline > now) return nullptr;
    DeadlineNode* node = nodes_[0];
    remove(node);
    return node;
}
