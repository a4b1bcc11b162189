#pragma once
// An ordered list of handler registrations that worker flows walk while
// another thread may still register (a configuration load adds the ICAP
// client's handlers while requests run). A change copies the list under the
// writers' mutex and publishes the copy with one atomic store; a walk reads
// the published list with one atomic load, writing nothing shared, so the
// loops of every CPU walk it at once without passing a cache line between
// them. A published list is never changed and never freed while the
// HandlerList lives: a walk may still be on it, its flow parked in a handler
// doing network I/O, long after a change. Changes come from module and
// configuration loads, so the lists kept are few and small.

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

template <typename Entry>
class HandlerList {
public:
    using Handler = decltype(Entry::handler);
    using Snapshot = const std::vector<Entry>*;

    HandlerList() { Publish(std::make_unique<std::vector<Entry>>()); }
    HandlerList(const HandlerList&) = delete;
    HandlerList& operator=(const HandlerList&) = delete;

    // Appends the entry: 1, or 0 when its handler is already registered.
    int Add(const Entry& entry) {
        std::lock_guard<std::mutex> guard(writers);
        Snapshot current = Get();
        for (const Entry& registered : *current)
            if (registered.handler == entry.handler) return 0;
        auto grown = std::make_unique<std::vector<Entry>>(*current);
        grown->push_back(entry);
        Publish(std::move(grown));
        return 1;
    }

    // Erases the first entry of the handler: 1, or 0 when there is none.
    int Remove(Handler handler) {
        std::lock_guard<std::mutex> guard(writers);
        Snapshot current = Get();
        for (size_t i = 0; i < current->size(); i++) {
            if ((*current)[i].handler != handler) continue;
            auto shrunk = std::make_unique<std::vector<Entry>>(*current);
            shrunk->erase(shrunk->begin() + static_cast<std::ptrdiff_t>(i));
            Publish(std::move(shrunk));
            return 1;
        }
        return 0;
    }

    Snapshot Get() const { return entries.load(std::memory_order_acquire); }

    size_t Count() const { return Get()->size(); }

    // Keeps the first `count` entries: what a module that declines to load
    // registered is taken back out.
    void Truncate(size_t count) {
        std::lock_guard<std::mutex> guard(writers);
        Snapshot current = Get();
        if (count >= current->size()) return;
        auto kept = current->begin() + static_cast<std::ptrdiff_t>(count);
        Publish(std::make_unique<std::vector<Entry>>(current->begin(), kept));
    }

    // Calls, in registration order, every handler whose entry `matches`
    // accepts; with stop_when_handled the walk ends after a handler returns
    // exactly 1. The last handler's result, 0 when none ran.
    template <typename Match, typename... Args>
    int Run(Match matches, bool stop_when_handled, Args... args) const {
        int result = 0;
        Snapshot current = Get();
        for (const Entry& entry : *current) {
            if (!matches(entry)) continue;
            result = entry.handler(args...);
            if (stop_when_handled && result == 1) break;
        }
        return result;
    }

private:
    // The writers' mutex is held (or the list is being built).
    void Publish(std::unique_ptr<std::vector<Entry>> list) {
        entries.store(list.get(), std::memory_order_release);
        published.push_back(std::move(list));
    }

    std::mutex writers;
    std::vector<std::unique_ptr<std::vector<Entry>>> published;
    std::atomic<const std::vector<Entry>*> entries{nullptr};
};
