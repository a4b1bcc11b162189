#pragma once
// Who waits on which descriptor. Every flow parked on a descriptor has an
// interest here, on its own stack; the loops consult the registry when epoll
// reports the descriptor, and whoever closes a descriptor tells the registry
// first, which wakes its waiters at once instead of leaving them to their
// time-outs (epoll forgets a closed descriptor silently).
//
// Each descriptor number has an incarnation, counted up at every close
// notice: epoll reports carry it, so a report about an earlier file that had
// the same number wakes nobody.
//
// A descriptor whose owner promises the close notice (a socket) is adopted:
// the loops then keep it registered between waits instead of arming it for
// each one, which saves a system call per wait. Descriptors closed without a
// notice stay one-shot, as a stale registration of theirs could not be told
// from a live one.

#include <atomic>
#include <cstdint>

#include "core/flow_waiter.h"

class EventLoop;

struct FdInterest {
    FdInterest* next = nullptr;
    FdInterest* prev = nullptr;
    EventLoop* loop = nullptr;
    Waiter* waiter = nullptr;
    int fd = -1;
    short events = 0;   // POLLIN, POLLOUT wanted
    short revents = 0;  // what woke it
    bool linked = false;
};

// What a loop should do with its registration after a report.
struct Delivery {
    short still_wanted = 0;  // events the loop's remaining interests want
    bool woke = false;       // some interest of the loop was satisfied
    bool current = false;    // the report is about the current incarnation
};

class FdRegistry {
public:
    // Descriptors from 0 up to this limit can be waited on.
    static constexpr int MAX_FD = 1 << 22;

    static FdRegistry& instance();

    // Records the interest; returns false (errno EINVAL) for a descriptor out
    // of range. *incarnation is the descriptor's current one, *adopted
    // whether its owner gives a close notice.
    bool link(FdInterest* interest, uint32_t* incarnation, bool* adopted);
    // Does nothing for an interest that was woken and unlinked already.
    void unlink(FdInterest* interest);
    // Called by `loop` for an epoll report: wakes that loop's interests the
    // events satisfy, and says what the loop's other interests still want.
    Delivery deliver(int fd, uint32_t incarnation, EventLoop* loop, short revents);
    // Before the descriptor is closed: wakes every waiter with WAKE_CLOSED.
    void closing(int fd);
    // A new descriptor whose owner calls closing() before it closes it. Any
    // record of an earlier file with the number becomes stale.
    void adopt(int fd);
    // The descriptor's current incarnation and whether it is adopted; false
    // (errno EINVAL) for one out of range.
    bool incarnation(int fd, uint32_t* incarnation, bool* adopted);

private:
    // A line of its own per descriptor: neighbouring numbers are often
    // served by different loops, which would otherwise bounce one line.
    struct alignas(64) Entry {
        SpinLock lock;
        uint32_t incarnation = 0;
        bool adopted = false;
        FdInterest* head = nullptr;
    };
    static constexpr int CHUNK = 4096;
    static constexpr int CHUNKS = MAX_FD / CHUNK;

    FdRegistry() = default;
    Entry* entry(int fd, bool create);
    static void detach(Entry* entry, FdInterest* interest);

    std::atomic<Entry*> chunks_[CHUNKS] = {};
};
