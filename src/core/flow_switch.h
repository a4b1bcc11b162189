#pragma once
// The one place where stacks are switched: a flow's context and the loop's,
// on top of Boost.Context's fiber (its assembly switch saves and restores the
// callee-saved registers only, with no system call). The sanitizers are told
// about every switch here.

#include <boost/context/fiber.hpp>

#include "core/flow_sanitizer.h"
#include "core/flow_stack.h"

class FlowContext {
public:
    using Entry = void (*)(void* argument);

    FlowContext() = default;
    ~FlowContext();
    FlowContext(const FlowContext&) = delete;
    FlowContext& operator=(const FlowContext&) = delete;

    // Sets the context up on `stack` to call entry(argument) at the first
    // switch_in(). The stack must outlive the context.
    void prepare(const FlowStack& stack, Entry entry, void* argument);

    // The loop's side: runs the flow until it switches out or its entry
    // returns. False once it has returned.
    bool switch_in();

    // The flow's side: back to the loop that switched in.
    void switch_out();

    bool finished() const { return finished_; }

private:
    void run_entry();

    boost::context::fiber flow_;  // the flow while it is switched out
    boost::context::fiber loop_;  // the loop while the flow runs
    Entry entry_ = nullptr;
    void* argument_ = nullptr;
    bool finished_ = false;
    SanitizerStack flow_stack_;
    SanitizerStack loop_stack_;
};
