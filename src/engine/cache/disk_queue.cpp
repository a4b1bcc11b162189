#include "engine/cache/disk_queue.h"

#include <utility>

#include "core/flow_runtime.h"

namespace {

std::atomic<void (*)()> call_observer{nullptr};

}  // namespace

void DiskQueue::set_observer(void (*observer)()) { call_observer.store(observer); }

uint64_t DiskQueue::post(Call call) {
    std::lock_guard<std::mutex> hold(mutex_);
    queue_.push_back(std::move(call));
    return posted_.fetch_add(1) + 1;
}

void DiskQueue::run(uint64_t ticket) {
    // Nothing queued and nothing to wait for: the common case, without the lock.
    if (done_.load() == posted_.load()) return;
    std::unique_lock<std::mutex> hold(mutex_);
    if (!running_ && !queue_.empty()) {
        running_ = true;
        hold.unlock();
        run_blocking([this] { drain(); });
        hold.lock();
    }
    while (done_.load() < ticket) ran_.wait_until_any(hold, NO_DEADLINE);
}

void DiskQueue::run_here() {
    std::unique_lock<std::mutex> hold(mutex_);
    idle_.wait(hold, [this] { return !running_; });
    running_ = true;
    hold.unlock();
    drain();
}

void DiskQueue::drain() {
    std::unique_lock<std::mutex> hold(mutex_);
    while (!queue_.empty()) {
        Call call = std::move(queue_.front());
        queue_.pop_front();
        hold.unlock();
        if (void (*observer)() = call_observer.load()) observer();
        call();
        call = nullptr;  // what it captured goes before the next call
        hold.lock();
        done_.fetch_add(1);
        ran_.notify_all();
    }
    running_ = false;
    idle_.notify_all();
}
