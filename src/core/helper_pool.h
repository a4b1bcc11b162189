#pragma once
// A small bounded pool of OS threads for the calls a flow cannot wait on
// through a descriptor: name resolution, PAM, file-system calls, starting
// and reaping processes, any library call that blocks. The calling flow
// parks until its call has run, so its loop goes on with its other flows;
// called from a plain thread (a helper included) the call simply runs there.
//
// At most `limit` threads ever exist; calls beyond them queue in order.
// A call that itself waits for another helper call must not be made from a
// helper: with every helper busy it would wait for ever. Inside the call the
// flow's own state (flow_local.h) is current, so its log lines keep their
// client id; flow_current() is null there.

#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/flow_local.h"
#include "core/flow_waiter.h"

class HelperPool {
public:
    explicit HelperPool(int limit);
    // Runs what is queued, then ends the threads.
    ~HelperPool();
    HelperPool(const HelperPool&) = delete;
    HelperPool& operator=(const HelperPool&) = delete;

    // Runs call() on a helper while the calling flow is parked, or inline
    // outside flows; returns its result, rethrows what it threw.
    template <typename Call>
    auto run(Call&& call) -> decltype(call());

    int limit() const { return limit_; }
    int threads_started();
    int queued();

private:
    struct Job {
        void (*invoke)(void* call) = nullptr;
        void* call = nullptr;
        LocalStore* locals = nullptr;
        Waiter done;
        Job* next = nullptr;
    };

    // Queues the call and parks the calling flow until it has run.
    void submit_and_wait(void* call, void (*invoke)(void* call));
    void serve();
    static bool caller_is_flow();

    const int limit_;
    std::mutex mutex_;
    std::condition_variable work_;
    Job* head_ = nullptr;
    Job* tail_ = nullptr;
    int queued_ = 0;
    int idle_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

namespace helper_detail {

// What a call gave back: its value, or nothing for a void call.
template <typename Result>
struct Outcome {
    std::optional<Result> value;
    template <typename Call>
    void take(Call& call) { value.emplace(call()); }
    Result give() { return std::move(*value); }
};

template <>
struct Outcome<void> {
    template <typename Call>
    void take(Call& call) { call(); }
    void give() {}
};

}  // namespace helper_detail

template <typename Call>
auto HelperPool::run(Call&& call) -> decltype(call()) {
    using Result = decltype(call());
    if (!caller_is_flow()) return call();

    // The call and its outcome live on the parked flow's stack.
    struct Pending {
        std::remove_reference_t<Call>* call;
        std::exception_ptr failure;
        helper_detail::Outcome<Result> outcome;
    };
    Pending pending{&call, nullptr, {}};
    submit_and_wait(&pending, [](void* opaque) {
        Pending& work = *static_cast<Pending*>(opaque);
        try {
            work.outcome.take(*work.call);
        } catch (...) {
            work.failure = std::current_exception();
        }
    });
    if (pending.failure) std::rethrow_exception(pending.failure);
    return pending.outcome.give();
}
