#pragma once
// Waiting for descriptors and for time. On a flow these park the flow on its
// loop; on a plain thread they are poll(2) and a sleep, so code that runs in
// both places calls them alike.
//
// The expected use reads first and waits only when the read would block
// (EAGAIN on a non-blocking descriptor): a busy connection then costs no wait
// and no epoll system call at all.

#include <poll.h>

#include <cstdint>

enum WaitResult {
    WAIT_READY = 0,      // an event wanted, or an error or hang-up, is there
    WAIT_TIMED_OUT = 1,
    WAIT_ERROR = 2,      // errno: EBADF (closed meanwhile), ECANCELED (shutdown), ...
};

// Waits until `fd` has one of `events` (POLLIN, POLLOUT), an error or a
// hang-up, or `timeout_ms` passes (-1: no time-out, 0: only look). *revents,
// when given, receives what was found (poll's bits).
WaitResult flow_wait_fd(int fd, short events, int64_t timeout_ms, short* revents = nullptr);

// poll(2) for up to FLOW_POLL_MAX descriptors: the number of ready ones, 0 on
// time-out, -1 with errno on failure (EBADF for a descriptor closed while
// waited on, ECANCELED at shutdown, EINVAL for too many descriptors).
constexpr int FLOW_POLL_MAX = 16;
int flow_poll(struct pollfd* fds, int count, int64_t timeout_ms);

// Must be called before closing a descriptor that a flow may be waiting on:
// the waiters wake at once with EBADF rather than at their time-outs, and
// later reports about the closed file are ignored.
void flow_fd_closing(int fd);

// A new descriptor whose owner will call flow_fd_closing before closing it
// (every close, without exception): waits on it then cost no epoll_ctl
// each, as the loops keep it registered between them.
void flow_fd_adopt(int fd);

// Sleeps for `ms` milliseconds; false when cut short by a shutdown.
bool flow_sleep_ms(int64_t ms);
