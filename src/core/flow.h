#pragma once
// A flow: one thread of control on a light stack of its own, run by one
// event loop, which switches between its flows in user space whenever the
// running one waits. Code on a flow reads as blocking code; only the waits
// differ (flow_io.h, flow_mutex.h, flow_condition.h, flow_rwlock.h and the
// helper pool), and they park the flow instead of its OS thread.
//
// A flow never moves to another loop: thread-local state of libraries (the
// TLS library's error queue, errno, addresses of thread-local variables the
// compiler keeps in registers across a call) stays valid across its waits.

#include <cstdint>
#include <functional>

#include "core/flow_local.h"
#include "core/flow_stack.h"
#include "core/flow_switch.h"

class EventLoop;

struct Flow {
    std::function<void()> body;
    EventLoop* loop = nullptr;
    FlowStack stack;
    FlowContext context;
    LocalStore locals;
    Flow* next_ready = nullptr;  // link of the loop's run queue
    uint64_t id = 0;
};

// The flow running on this thread, null on a plain thread.
Flow* flow_current();
inline bool in_flow() { return flow_current() != nullptr; }

// Lets the other ready flows of the loop run first; on a plain thread it
// yields the processor.
void flow_yield();

// The waits' side of scheduling (flow_waiter.cpp and flow_io.cpp): switch
// the current flow out until someone makes it ready. The caller must have
// arranged exactly one flow_make_ready() for this park before calling.
void flow_park();
// Queues a parked flow to run again on its loop; any thread may call it.
void flow_make_ready(Flow* flow);

// The loop's side (event_loop.cpp).
void flow_set_current(Flow* flow);
