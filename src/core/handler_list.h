#pragma once
// An ordered list of handler registrations that worker threads walk while
// another thread may still register (a configuration load adds the ICAP
// client's handlers while requests run). A walk takes a snapshot and holds no
// lock while handlers run, so a handler may do network I/O or register
// further handlers; a change copies the list under the writers' mutex and
// publishes the copy. Walks already under way finish on the list they took.

#include <cstddef>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

// Entry is a small value with a `handler` member; a handler is registered
// at most once, whatever else the entry holds.
template <typename Entry>
class HandlerList {
public:
    using Handler = decltype(Entry::handler);
    using Snapshot = std::shared_ptr<const std::vector<Entry>>;

    HandlerList() : entries(std::make_shared<const std::vector<Entry>>()) {}
    HandlerList(const HandlerList&) = delete;
    HandlerList& operator=(const HandlerList&) = delete;

    // Appends the entry: 1, or 0 when its handler is already registered.
    int Add(const Entry& entry) {
        std::lock_guard<std::mutex> guard(writers);
        Snapshot current = Get();
        for (const Entry& registered : *current)
            if (registered.handler == entry.handler) return 0;
        auto grown = std::make_shared<std::vector<Entry>>(*current);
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
            auto shrunk = std::make_shared<std::vector<Entry>>(*current);
            shrunk->erase(shrunk->begin() + static_cast<std::ptrdiff_t>(i));
            Publish(std::move(shrunk));
            return 1;
        }
        return 0;
    }

    // A shared lock, not std::atomic_load: libstdc++ guards atomic
    // shared_ptr access with a mutex, which every worker then queued on
    // several times per request.
    Snapshot Get() const {
        std::shared_lock<std::shared_mutex> reading(published);
        return entries;
    }

    size_t Count() const { return Get()->size(); }

    // Keeps the first `count` entries: what a module that declines to load
    // registered is taken back out.
    void Truncate(size_t count) {
        std::lock_guard<std::mutex> guard(writers);
        Snapshot current = Get();
        if (count >= current->size()) return;
        auto kept = current->begin() + static_cast<std::ptrdiff_t>(count);
        Publish(std::make_shared<std::vector<Entry>>(current->begin(), kept));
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
    void Publish(std::shared_ptr<std::vector<Entry>> list) {
        Snapshot replaced(std::move(list));
        {
            std::unique_lock<std::shared_mutex> writing(published);
            entries.swap(replaced);
        }
        // The old list is released outside the lock.
    }

    std::mutex writers;
    mutable std::shared_mutex published;
    Snapshot entries;
};
