#pragma once
// Shared pieces of the flow runtime's tests: a latch both flows and threads
// can count down and wait on, descriptor helpers that read before they
// wait, and a look at the process's thread count.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "core/flow_condition.h"
#include "core/flow_io.h"
#include "core/flow_mutex.h"
#include "core/flow_runtime.h"

// A runtime of `loops` loops and a small helper pool.
inline RuntimeOptions test_runtime(int loops, int helpers = 2) {
    RuntimeOptions options;
    options.loops = loops;
    options.helper_threads = helpers;
    return options;
}

class FlowLatch {
public:
    explicit FlowLatch(long count) : count_(count) {}
    void count_down() {
        mutex_.lock();
        if (--count_ == 0) zero_.notify_all();
        mutex_.unlock();
    }
    // False when `timeout_ms` passed first.
    bool wait(int64_t timeout_ms = 60000) {
        int64_t deadline = deadline_after(timeout_ms);
        mutex_.lock();
        while (count_ > 0 && zero_.wait_until(mutex_, deadline)) {
        }
        bool done = count_ == 0;
        mutex_.unlock();
        return done;
    }

private:
    FlowMutex mutex_;
    FlowCondition zero_;
    long count_;
};

inline long process_threads() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
    return -1;
}

// A connected pair of non-blocking local stream sockets.
inline bool nonblocking_pair(int fds[2]) {
    return socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) == 0;
}

// Reads what is there, waiting only when the read would block.
inline ssize_t read_or_wait(int fd, void* buffer, size_t size, int64_t timeout_ms = 10000) {
    for (;;) {
        ssize_t got = read(fd, buffer, size);
        if (got >= 0 || errno != EAGAIN) return got;
        if (flow_wait_fd(fd, POLLIN, timeout_ms) != WAIT_READY) return -1;
    }
}

// Writes all of it, waiting whenever the socket buffer is full.
inline bool write_or_wait(int fd, const void* data, size_t size, int64_t timeout_ms = 10000) {
    const char* at = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t put = write(fd, at, size);
        if (put > 0) {
            at += put;
            size -= static_cast<size_t>(put);
            continue;
        }
        if (put < 0 && errno != EAGAIN) return false;
        if (flow_wait_fd(fd, POLLOUT, timeout_ms) != WAIT_READY) return false;
    }
    return true;
}
