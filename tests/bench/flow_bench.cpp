// Costs of the flow runtime, run by hand: build/tests/bench_flows [rounds]
//   switch:    two flows of one loop yielding to each other (one switch each way)
//   park/wake: a flow parked on a condition, woken by a flow of another loop
//   socket:    a byte ping-ponged over a socket pair between two loops' flows
//   helper:    a blocking call sent to the helper pool and back

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "core/flow_condition.h"
#include "core/flow_io.h"
#include "core/flow_mutex.h"
#include "core/flow_runtime.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs `body` as the only thing on a fresh two-loop runtime and waits for it.
template <typename Body>
double timed(Body body) {
    RuntimeOptions options;
    options.loops = 2;
    options.helper_threads = 2;
    Runtime runtime(options);
    runtime.start();
    Clock::time_point start = Clock::now();
    body(runtime);
    runtime.shutdown();
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

void report(const char* what, double nanoseconds, long rounds) {
    printf("%-10s %10.1f ns per round trip (%ld rounds)\n", what, nanoseconds / rounds, rounds);
}

void bench_switch(long rounds) {
    double spent = timed([rounds](Runtime& runtime) {
        for (int side = 0; side < 2; side++)
            runtime.spawn_on(0, [rounds] {
                for (long i = 0; i < rounds; i++) flow_yield();
            });
        while (runtime.live_flows() > 0) usleep(1000);
    });
    // Each round is one yield of each flow: two switches out, two in.
    report("switch", spent, rounds);
}

void bench_park_wake(long rounds) {
    double spent = timed([rounds](Runtime& runtime) {
        FlowMutex mutex;
        FlowCondition turn;
        long ball = 0;
        for (int side = 0; side < 2; side++)
            runtime.spawn_on(side, [&, side] {
                mutex.lock();
                for (long i = 0; i < rounds; i++) {
                    while (ball % 2 != side) turn.wait(mutex);
                    ball++;
                    turn.notify_one();
                }
                mutex.unlock();
            });
        while (runtime.live_flows() > 0) usleep(1000);
    });
    report("park/wake", spent, rounds);
}

void bench_socket(long rounds) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) return;
    double spent = timed([rounds, fds](Runtime& runtime) {
        for (int side = 0; side < 2; side++)
            runtime.spawn_on(side, [rounds, fd = fds[side], side] {
                char byte = 'x';
                for (long i = 0; i < rounds; i++) {
                    if (side == 0 && write(fd, &byte, 1) != 1) return;
                    while (read(fd, &byte, 1) != 1)
                        if (flow_wait_fd(fd, POLLIN, 5000) != WAIT_READY) return;
                    if (side == 1 && write(fd, &byte, 1) != 1) return;
                }
            });
        while (runtime.live_flows() > 0) usleep(1000);
    });
    close(fds[0]);
    close(fds[1]);
    report("socket", spent, rounds);
}

void bench_helper(long rounds) {
    double spent = timed([rounds](Runtime& runtime) {
        runtime.spawn([rounds] {
            long sum = 0;
            for (long i = 0; i < rounds; i++) sum += run_blocking([i] { return i; });
            if (sum < 0) abort();
        });
        while (runtime.live_flows() > 0) usleep(1000);
    });
    report("helper", spent, rounds);
}

}  // namespace

int main(int argc, char** argv) {
    long rounds = argc > 1 ? atol(argv[1]) : 200000;
    if (rounds < 1) rounds = 1;
    bench_switch(rounds);
    bench_park_wake(rounds / 4 + 1);
    bench_socket(rounds / 4 + 1);
    bench_helper(rounds / 20 + 1);
    return 0;
}
