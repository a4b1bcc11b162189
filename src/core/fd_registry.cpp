#include "core/fd_registry.h"

#include <poll.h>

#include <cerrno>
#include <mutex>
#include <new>

FdRegistry& FdRegistry::instance() {
    // Never destroyed: flows of other static objects may still wait at exit.
    static FdRegistry* registry = new FdRegistry();
    return *registry;
}

FdRegistry::Entry* FdRegistry::entry(int fd, bool create) {
    if (fd < 0 || fd >= MAX_FD) return nullptr;
    std::atomic<Entry*>& slot = chunks_[fd / CHUNK];
    Entry* chunk = slot.load(std::memory_order_acquire);
    if (chunk == nullptr) {
        if (!create) return nullptr;
        Entry* fresh = new Entry[CHUNK];
        if (!slot.compare_exchange_strong(chunk, fresh, std::memory_order_acq_rel)) delete[] fresh;
        else chunk = fresh;
    }
    return &chunk[fd % CHUNK];
}

void FdRegistry::detach(Entry* entry, FdInterest* interest) {
    if (interest->prev != nullptr) interest->prev->next = interest->next;
    else entry->head = interest->next;
    if (interest->next != nullptr) interest->next->prev = interest->prev;
    interest->next = interest->prev = nullptr;
    interest->linked = false;
}

bool FdRegistry::link(FdInterest* interest, uint32_t* incarnation, bool* adopted) {
    Entry* at = entry(interest->fd, true);
    if (at == nullptr) {
        errno = EINVAL;
        return false;
    }
    std::lock_guard<SpinLock> hold(at->lock);
    interest->prev = nullptr;
    interest->next = at->head;
    if (at->head != nullptr) at->head->prev = interest;
    at->head = interest;
    interest->linked = true;
    *incarnation = at->incarnation;
    *adopted = at->adopted;
    return true;
}

void FdRegistry::unlink(FdInterest* interest) {
    Entry* at = entry(interest->fd, false);
    if (at == nullptr) return;
    std::lock_guard<SpinLock> hold(at->lock);
    if (interest->linked) detach(at, interest);
}

Delivery FdRegistry::deliver(int fd, uint32_t incarnation, EventLoop* loop, short revents) {
    Delivery delivery;
    Entry* at = entry(fd, false);
    if (at == nullptr) return delivery;
    std::lock_guard<SpinLock> hold(at->lock);
    if (at->incarnation != incarnation) return delivery;
    delivery.current = true;
    FdInterest* interest = at->head;
    while (interest != nullptr) {
        FdInterest* next = interest->next;
        if (interest->loop == loop) {
            short matched = revents & (interest->events | POLLERR | POLLHUP | POLLNVAL);
            if (matched != 0) {
                detach(at, interest);
                // Set before the wake-up: the woken flow may run at once.
                interest->revents = matched;
                interest->waiter->wake(WAKE_SIGNALLED);
                delivery.woke = true;
            } else {
                delivery.still_wanted |= interest->events;
            }
        }
        interest = next;
    }
    return delivery;
}

void FdRegistry::closing(int fd) {
    Entry* at = entry(fd, false);
    if (at == nullptr) return;
    std::lock_guard<SpinLock> hold(at->lock);
    at->incarnation++;
    at->adopted = false;
    while (at->head != nullptr) {
        FdInterest* interest = at->head;
        detach(at, interest);
        interest->revents = POLLNVAL;
        interest->waiter->wake(WAKE_CLOSED);
    }
}

void FdRegistry::adopt(int fd) {
    Entry* at = entry(fd, true);
    if (at == nullptr) return;
    std::lock_guard<SpinLock> hold(at->lock);
    at->incarnation++;
    at->adopted = true;
}

bool FdRegistry::incarnation(int fd, uint32_t* incarnation, bool* adopted) {
    Entry* at = entry(fd, true);
    if (at == nullptr) {
        errno = EINVAL;
        return false;
    }
    std::lock_guard<SpinLock> hold(at->lock);
    *incarnation = at->incarnation;
    *adopted = at->adopted;
    return true;
}
