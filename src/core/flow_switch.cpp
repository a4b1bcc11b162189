#include "core/flow_switch.h"

#include <cstdlib>
#include <utility>

namespace context = boost::context;

namespace {

// The stack belongs to the flow, which gives it back to its pool itself once
// the context has ended: the fiber must not free it.
struct BorrowedStack {
    context::stack_context allocate() { abort(); }
    void deallocate(context::stack_context&) noexcept {}
};

}  // namespace

FlowContext::~FlowContext() {
    // Destroying a fiber that has not finished would unwind it with an
    // exception from the loop's side; flows always run to their end.
    if (flow_) abort();
    sanitizer_flow_destroyed(flow_stack_);
}

void FlowContext::prepare(const FlowStack& stack, Entry entry, void* argument) {
    entry_ = entry;
    argument_ = argument;
    finished_ = false;
    flow_stack_.bottom = stack.bottom();
    flow_stack_.size = stack.usable();
    sanitizer_flow_created(flow_stack_);

    context::stack_context described;
    described.sp = stack.top();
    described.size = stack.usable();
    flow_ = context::fiber(std::allocator_arg, context::preallocated(stack.top(), stack.usable(), described),
                           BorrowedStack(), [this](context::fiber&& loop) {
                               loop_ = std::move(loop);
                               sanitizer_after_switch(flow_stack_, &loop_stack_);
                               run_entry();
                               sanitizer_before_switch(flow_stack_, loop_stack_, true);
                               return std::move(loop_);
                           });
}

void FlowContext::run_entry() {
    entry_(argument_);
    finished_ = true;
}

bool FlowContext::switch_in() {
    sanitizer_thread_side(loop_stack_);
    sanitizer_before_switch(loop_stack_, flow_stack_, false);
    flow_ = std::move(flow_).resume();
    sanitizer_after_switch(loop_stack_, nullptr);
    return !finished_;
}

void FlowContext::switch_out() {
    sanitizer_before_switch(flow_stack_, loop_stack_, false);
    loop_ = std::move(loop_).resume();
    sanitizer_after_switch(flow_stack_, &loop_stack_);
}
