#pragma once
// The file-system calls of the cache's disk stores (journal lines and
// rewrites, object files' times, truncations and closes), run in the order
// the cache asked for them, but never under the cache's mutex and never on
// a loop's thread: the cache queues a call while it holds its mutex, and
// once it has let the mutex go runs what is queued on the helper pool, its
// flow parked meanwhile (outside flows the calls run in place). One caller
// runs the queue at a time, so the calls keep their order; the others
// leave their calls to it.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

#include "core/flow_condition.h"

class DiskQueue {
public:
    using Call = std::function<void()>;

    DiskQueue() = default;
    DiskQueue(const DiskQueue&) = delete;
    DiskQueue& operator=(const DiskQueue&) = delete;

    // Queues a call (the cache's mutex may be held): its ticket.
    uint64_t post(Call call);
    // Runs the queued calls unless another caller runs them, and returns
    // once the call of `ticket` has run (0: no call to wait for). Never
    // called with the cache's mutex held.
    void run(uint64_t ticket = 0);
    // Runs every queued call in place, first blocking the thread until a
    // helper running the queue is done: for the cache's configuration
    // changes and its end, which hold its mutex and need the files settled.
    void run_here();
    // Sees every call just before it runs, on the thread it runs on.
    static void set_observer(void (*observer)());

private:
    // Runs calls until the queue is empty, then gives up the running.
    void drain();

    std::mutex mutex_;
    std::deque<Call> queue_;
    std::atomic<uint64_t> posted_{0};
    std::atomic<uint64_t> done_{0};
    bool running_ = false;
    FlowCondition ran_;             // a call ran: flows and threads waiting for their ticket
    std::condition_variable idle_;  // nobody runs the queue: run_here
};
