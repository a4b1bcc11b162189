#include "core/flow.h"

#include <sched.h>

#include "core/event_loop.h"

namespace {

thread_local Flow* running_flow = nullptr;

}  // namespace

Flow* flow_current() { return running_flow; }

void flow_set_current(Flow* flow) {
    running_flow = flow;
    locals_switch_to(flow != nullptr ? &flow->locals : nullptr);
}

void flow_park() { running_flow->context.switch_out(); }

void flow_make_ready(Flow* flow) { flow->loop->make_ready(flow); }

void flow_yield() {
    Flow* self = running_flow;
    if (self == nullptr) {
        sched_yield();
        return;
    }
    flow_make_ready(self);
    flow_park();
}
