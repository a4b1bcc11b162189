#pragma once
// Pieces shared by the connection-pool tests: connected descriptor pairs,
// a clock the tests move by hand, threads that own a worker-table slot, and
// checks of what the far end of a connection sees.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/threads.h"
#include "test_support.h"

// Two connected stream descriptors: the pool's end and the far end.
struct DescriptorPair {
    int ours;
    int peer;
};

inline DescriptorPair unix_pair() {
    int fds[2] = {-1, -1};
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
    return {fds[0], fds[1]};
}

// A TCP connection over loopback: the accepted end is ours.
inline DescriptorPair loopback_pair() {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    EXPECT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    EXPECT_EQ(0, listen(listener, 1));
    EXPECT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length));
    int peer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(0, connect(peer, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    int ours = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
    close(listener);
    return {ours, peer};
}

// Ends a TCP connection with a reset instead of an orderly close.
inline void reset_connection(int fd) {
    struct linger abort_close = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_close, sizeof(abort_close));
    close(fd);
}

// The ways a parked client ends its connection: `handed` when a worker must
// still get it (it sent a request before it shut its writing side).
struct HangUpCase {
    const char* name;
    bool tcp;
    std::function<void(int)> end;
    bool handed;
};

inline std::vector<HangUpCase> hang_up_cases() {
    return {
        {"socket pair closed", false, [](int peer) { close(peer); }, false},
        {"loopback closed", true, [](int peer) { close(peer); }, false},
        {"loopback reset", true, reset_connection, false},
        {"request sent, then writing shut", true,
         [](int peer) {
             EXPECT_EQ(3, write(peer, "GET", 3));
             shutdown(peer, SHUT_WR);
         },
         true},
    };
}

// True when the far end sees the connection closed within two seconds.
inline bool closed_at_peer(int peer) {
    struct pollfd wait = {peer, POLLIN, 0};
    if (poll(&wait, 1, 2000) <= 0) return false;
    char byte;
    ssize_t got = recv(peer, &byte, 1, MSG_DONTWAIT);
    return got == 0 || (got < 0 && errno == ECONNRESET);
}

// True when the connection is still open and silent at the far end.
inline bool open_at_peer(int peer) {
    char byte;
    return recv(peer, &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
}

// The clock the pools are given in tests.
inline std::atomic<time_t> fake_seconds{1000};
inline time_t fake_clock() { return fake_seconds.load(); }

inline bool wait_until(const std::function<bool()>& done, int seconds = 10) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        usleep(2000);
    }
    return true;
}

// Runs a function on a thread that owns a worker-table slot, as the pool
// threads do (they log and set their client id).
class SlotThread {
public:
    explicit SlotThread(std::function<void()> body) : body(std::move(body)) {
        started = thread_create_internal(&SlotThread::run, this) >= 0;
        EXPECT_TRUE(started);
    }
    ~SlotThread() { Wait(); }
    SlotThread(const SlotThread&) = delete;
    SlotThread& operator=(const SlotThread&) = delete;

    void Wait() {
        std::unique_lock<std::mutex> hold(lock);
        finished.wait(hold, [this] { return done || !started; });
    }
    // True once the thread sits in poll(), so that what the test does next
    // happens while it waits there.
    bool WaitUntilPolling() {
        return wait_until([this] {
            pid_t id = tid.load();
            if (id == 0) return false;
            std::string call = read_file("/proc/self/task/" + std::to_string(id) + "/syscall");
            long number = atol(call.c_str());
#ifdef SYS_poll
            if (number == SYS_poll) return true;
#endif
            return number == SYS_ppoll;
        });
    }

private:
    static void* run(void* self) {
        SlotThread* thread = static_cast<SlotThread*>(self);
        thread->tid = static_cast<pid_t>(syscall(SYS_gettid));
        thread->body();
        std::lock_guard<std::mutex> hold(thread->lock);
        thread->done = true;
        thread->finished.notify_all();
        return NULL;
    }

    std::function<void()> body;
    std::atomic<pid_t> tid{0};
    bool started = false;
    bool done = false;
    std::mutex lock;
    std::condition_variable finished;
};
