#include "core/flow_stack.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "core/flow_sanitizer.h"

namespace {

size_t page_size() {
    static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

size_t round_up_to_pages(size_t bytes) {
    size_t page = page_size();
    return (bytes + page - 1) / page * page;
}

// A recycled stack must not carry the previous flow's poisoned frames.
void forget_old_frames(const FlowStack& stack) { sanitizer_unpoison(stack.bottom(), stack.usable()); }

}  // namespace

bool FlowStack::in_guard(const void* address) const {
    const char* at = static_cast<const char*>(address);
    return valid() && at >= base && at < base + guard;
}

size_t flow_stack_size(size_t bytes) { return round_up_to_pages(bytes < FLOW_STACK_MIN ? FLOW_STACK_MIN : bytes); }

size_t flow_stack_guard() { return page_size(); }

FlowStack flow_stack_map(size_t usable) {
    FlowStack stack;
    size_t guard = flow_stack_guard();
    size_t mapped = usable + guard;
    // No swap reservation: only touched pages count, as for thread stacks.
    void* base = mmap(NULL, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK,
                      -1, 0);
    if (base == MAP_FAILED) return stack;
    if (mprotect(base, guard, PROT_NONE) != 0) {
        int error = errno;
        munmap(base, mapped);
        errno = error;
        return stack;
    }
    stack.base = static_cast<char*>(base);
    stack.mapped = mapped;
    stack.guard = guard;
    return stack;
}

void flow_stack_unmap(FlowStack& stack) {
    if (!stack.valid()) return;
    forget_old_frames(stack);
    munmap(stack.base, stack.mapped);
    stack = FlowStack();
}

void flow_stack_release_below(const FlowStack& stack, const void* keep_from) {
    uintptr_t page = page_size();
    uintptr_t from = reinterpret_cast<uintptr_t>(stack.bottom());
    // The page holding `keep_from` stays, and the red zone below the stack
    // pointer with it.
    uintptr_t until = (reinterpret_cast<uintptr_t>(keep_from) - page) & ~(page - 1);
    if (until <= from || until > reinterpret_cast<uintptr_t>(stack.top())) return;
    sanitizer_unpoison(reinterpret_cast<void*>(from), until - from);
    madvise(reinterpret_cast<void*>(from), until - from, MADV_DONTNEED);
}

StackPool::StackPool(size_t usable, size_t warm, size_t idle)
    : usable_(flow_stack_size(usable)), warm_limit_(warm), idle_limit_(idle < warm ? warm : idle) {}

StackPool::~StackPool() {
    for (FlowStack& stack : warm_) flow_stack_unmap(stack);
    for (FlowStack& stack : cold_) flow_stack_unmap(stack);
}

FlowStack StackPool::take() {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        std::vector<FlowStack>& from = !warm_.empty() ? warm_ : cold_;
        if (!from.empty()) {
            FlowStack stack = from.back();
            from.pop_back();
            return stack;
        }
    }
    return flow_stack_map(usable_);
}

void StackPool::give_back(FlowStack stack) {
    if (!stack.valid()) return;
    forget_old_frames(stack);
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (warm_.size() < warm_limit_) {
            warm_.push_back(stack);
            return;
        }
    }
    // Beyond the warm ones the pages go back to the kernel (outside the
    // lock: a system call); the mapping stays for reuse.
    madvise(stack.bottom(), stack.usable(), MADV_DONTNEED);
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (warm_.size() + cold_.size() < idle_limit_) {
            cold_.push_back(stack);
            return;
        }
    }
    flow_stack_unmap(stack);
}

size_t StackPool::idle_count() {
    std::lock_guard<std::mutex> hold(mutex_);
    return warm_.size() + cold_.size();
}

size_t StackPool::warm_count() {
    std::lock_guard<std::mutex> hold(mutex_);
    return warm_.size();
}
