// Measures a bandwidth group: 1 MB written through a socket throttled to
// 100000 B/s should take about 10 s, and the process's memory should not grow
// with the amount moved. Run by hand: build/tests/bench_throttle [bytes] [rate]

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/state.h"
#include "core/global.h"
#include "core/threads.h"
#include "engine/net/socket.h"

namespace {

long resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    long total = argc > 1 ? atol(argv[1]) : 1000000;
    unsigned rate = argc > 2 ? static_cast<unsigned>(atol(argv[2])) : 100000;
    threads_init();
    process_state_create();

    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 1;
    Socket writer(fds[0]);
    LimitGroup* group = new LimitGroup(rate);
    writer.SetRate(NULL, group);

    long received = 0;
    std::thread reader([&] {
        std::vector<char> block(65536);
        ssize_t got;
        while ((got = read(fds[1], block.data(), block.size())) > 0) received += got;
    });

    long before = resident_kib();
    long peak = before;
    std::vector<char> block(8192, 'x');
    auto start = std::chrono::steady_clock::now();
    for (long sent = 0; sent < total; sent += static_cast<long>(block.size())) {
        writer.Write(block.data(), static_cast<int>(block.size()));
        long now = resident_kib();
        if (now > peak) peak = now;
    }
    writer.Flush();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    shutdown(fds[0], SHUT_WR);
    reader.join();
    limitgroup_release(group);

    printf("moved %ld bytes at %u B/s in %.2f s (expected about %.2f s)\n", received, rate, seconds,
           static_cast<double>(total) / rate);
    printf("resident memory: %ld KiB before, %ld KiB peak (growth %ld KiB)\n", before, peak, peak - before);
    return 0;
}
