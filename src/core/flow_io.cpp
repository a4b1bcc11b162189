#include "core/flow_io.h"

#include <cerrno>
#include <ctime>

#include "core/deadline_heap.h"
#include "core/event_loop.h"
#include "core/fd_registry.h"
#include "core/flow.h"
#include "core/flow_waiter.h"

namespace {

// poll(2) with the time-out kept across interruptions.
int thread_poll(struct pollfd* fds, int count, int64_t timeout_ms) {
    int64_t deadline = deadline_after(timeout_ms);
    for (;;) {
        int64_t left = deadline == NO_DEADLINE ? -1 : deadline - monotonic_ms();
        if (left < -1) left = 0;
        int ready = poll(fds, static_cast<nfds_t>(count), left > INT32_MAX ? INT32_MAX : static_cast<int>(left));
        if (ready >= 0 || errno != EINTR) return ready;
    }
}

int fail(int error) {
    errno = error;
    return -1;
}

// A flow's sleep; false when the loop's shutdown cut it short.
bool sleep_until(int64_t deadline) {
    Waiter waiter;
    return waiter.wait_until(deadline, true) == WAKE_TIMED_OUT;
}

// One flow's wait on a few descriptors, all on its stack.
class DescriptorWait {
public:
    DescriptorWait(struct pollfd* fds, int count) : fds_(fds), count_(count), loop_(flow_current()->loop) {}

    int run(int64_t timeout_ms) {
        for (int i = 0; i < count_; i++) fds_[i].revents = 0;
        int error = register_all();
        // A failure ends the wait at once. Either way the flow parks exactly
        // once: a wake-up may have come already (a close notice from another
        // thread), and it queued the flow to run.
        if (error != 0) waiter_.wake(WAKE_SIGNALLED);
        waiter_.wait_until(deadline_after(timeout_ms), true);
        for (int i = 0; i < linked_; i++) FdRegistry::instance().unlink(&interests_[i]);
        if (error != 0) return fail(error);
        return outcome();
    }

private:
    // Links and arms every descriptor; an error ends the wait at once.
    int register_all() {
        FdRegistry& registry = FdRegistry::instance();
        for (int i = 0; i < count_; i++) {
            FdInterest& interest = interests_[i];
            interest.loop = loop_;
            interest.waiter = &waiter_;
            interest.fd = fds_[i].fd;
            interest.events = fds_[i].events;
            uint32_t incarnation;
            bool adopted;
            if (!registry.link(&interest, &incarnation, &adopted)) return errno;
            linked_ = i + 1;
            int error = loop_->arm(fds_[i].fd, incarnation, fds_[i].events, adopted);
            if (error == EPERM) {
                // Not pollable (a regular file): always ready, as poll says.
                interest.revents = fds_[i].events & (POLLIN | POLLOUT);
                registry.unlink(&interest);
                waiter_.wake(WAKE_SIGNALLED);
            } else if (error != 0) {
                return error;
            }
        }
        return 0;
    }

    int outcome() {
        switch (waiter_.reason()) {
        case WAKE_TIMED_OUT: return 0;
        case WAKE_CANCELLED: return fail(ECANCELED);
        case WAKE_CLOSED: return fail(EBADF);
        default: break;
        }
        // Every descriptor reported before the flow ran is named; one that
        // becomes ready later is found at the next wait, as the callers
        // read before they wait.
        int ready = 0;
        for (int i = 0; i < count_; i++) {
            fds_[i].revents = interests_[i].revents;
            if (fds_[i].revents != 0) ready++;
        }
        return ready;
    }

    struct pollfd* fds_;
    const int count_;
    EventLoop* const loop_;
    Waiter waiter_;
    FdInterest interests_[FLOW_POLL_MAX];
    int linked_ = 0;
};

}  // namespace

int flow_poll(struct pollfd* fds, int count, int64_t timeout_ms) {
    if (count < 0 || count > FLOW_POLL_MAX) {
        errno = EINVAL;
        return -1;
    }
    // Looking without waiting needs no loop.
    if (!in_flow() || timeout_ms == 0) return thread_poll(fds, count, timeout_ms);
    if (count == 0) return sleep_until(deadline_after(timeout_ms)) ? 0 : fail(ECANCELED);
    DescriptorWait wait(fds, count);
    return wait.run(timeout_ms);
}

WaitResult flow_wait_fd(int fd, short events, int64_t timeout_ms, short* revents) {
    struct pollfd one = {fd, events, 0};
    int ready = flow_poll(&one, 1, timeout_ms);
    if (revents != nullptr) *revents = one.revents;
    if (ready < 0) return WAIT_ERROR;
    if (ready == 0) return WAIT_TIMED_OUT;
    // poll reports a descriptor that is not open in revents, not as a failure.
    if (one.revents & POLLNVAL) {
        errno = EBADF;
        return WAIT_ERROR;
    }
    return WAIT_READY;
}

void flow_fd_closing(int fd) { FdRegistry::instance().closing(fd); }

void flow_fd_adopt(int fd) { FdRegistry::instance().adopt(fd); }

bool flow_sleep_ms(int64_t ms) {
    if (ms < 0) ms = 0;
    if (!in_flow()) {
        struct timespec left = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
        while (nanosleep(&left, &left) != 0 && errno == EINTR) {
        }
        return true;
    }
    return sleep_until(deadline_after(ms));
}
