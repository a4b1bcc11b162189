#include "core/helper_pool.h"

#include <pthread.h>

#include "core/flow.h"

HelperPool::HelperPool(int limit) : limit_(limit < 1 ? 1 : limit) {}

HelperPool::~HelperPool() {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        stopping_ = true;
    }
    work_.notify_all();
    for (std::thread& thread : threads_) thread.join();
}

bool HelperPool::caller_is_flow() { return in_flow(); }

int HelperPool::threads_started() {
    std::lock_guard<std::mutex> hold(mutex_);
    return static_cast<int>(threads_.size());
}

int HelperPool::queued() {
    std::lock_guard<std::mutex> hold(mutex_);
    return queued_;
}

void HelperPool::submit_and_wait(void* call, void (*invoke)(void* call)) {
    Job job;
    job.call = call;
    job.invoke = invoke;
    job.locals = &current_locals();
    bool start_thread = false;
    {
        std::unique_lock<std::mutex> hold(mutex_);
        if (stopping_) {
            // Too late for a helper: the caller's loop waits, but the call runs.
            hold.unlock();
            invoke(call);
            return;
        }
        if (tail_ != nullptr) tail_->next = &job;
        else head_ = &job;
        tail_ = &job;
        queued_++;
        // A new thread only when none is idle and the bound allows it.
        if (idle_ < queued_ && static_cast<int>(threads_.size()) < limit_) {
            threads_.emplace_back([this] { serve(); });
            start_thread = true;
        }
    }
    if (!start_thread) work_.notify_one();
    job.done.wait();
}

void HelperPool::serve() {
    pthread_setname_np(pthread_self(), "flow helper");
    std::unique_lock<std::mutex> hold(mutex_);
    for (;;) {
        while (head_ == nullptr && !stopping_) {
            idle_++;
            work_.wait(hold);
            idle_--;
        }
        if (head_ == nullptr) return;
        Job* job = head_;
        head_ = job->next;
        if (head_ == nullptr) tail_ = nullptr;
        queued_--;
        hold.unlock();
        {
            // The parked flow's state is the call's: its client id, its slot.
            LocalStoreScope as_caller(job->locals);
            job->invoke(job->call);
        }
        job->done.wake(WAKE_SIGNALLED);
        hold.lock();
    }
}
