#include "core/performance.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/compat.h"
#include "core/options.h"
#include "core/threads.h"
#include "core/timers.h"

const char* const performance_legend =
    "Time Stamp (YYYYMMDDhhmmss),Elapsed Time,Client Connections Handled,Client Connections Closed,"
    "Client Transactions Handled,Client Connections in Pool,Spare Client Threads,Client Threads in Use,"
    "Client Threads in Waiting,Threads Starting up,Threads Reserved for Prefetching,Threading Errors,"
    "Outbound Connections created,Outbound Connections Failed,Outbound Connection Pool Reused,"
    "Outbound Connections in Pool,Bytes in (KBytes),Bytes Out (KBytes),Caching Objects Created in Memory,"
    "Caching Objects Removed from Memory,DNS Queries Reused,New DNS Queries,DNS Query failures,"
    "Total System Memory (KBytes),Free System Memory (KBytes),Corvadine Virtual Memory (KBytes),"
    "Corvadine Resident Memory (KBytes),Corvadine Shared Memory (KBytes),Corvadine Code Memory (KBytes),"
    "Corvadine Data Memory (KBytes),Corvadine Library Memory (KBytes)\n";

const int performance_log_write_invl = 2;

PerformanceLog* performance_log = NULL;

namespace {

constexpr int THREAD_STATES = 5;

uint64_t pages_in_kbytes(long pages, uint64_t pagesize) {
    return pages > 0 ? static_cast<uint64_t>(pages) * pagesize / 1024 : 0;
}

void append_number(std::string& line, unsigned long long value) {
    char text[32];
    snprintf(text, sizeof(text), ",%llu", value);
    line += text;
}

}  // namespace

PerformanceLog::PerformanceLog() : start_clock(monotonic_seconds()), fd(-1) {
    gettimeofday(&start_time, NULL);
    long page = sysconf(_SC_PAGESIZE);
    pagesize = page > 0 ? static_cast<uint64_t>(page) : 4096;
    total_system_memory = pages_in_kbytes(sysconf(_SC_PHYS_PAGES), pagesize);
}

PerformanceLog::~PerformanceLog() {
    if (fd >= 0) close(fd);
}

bool PerformanceLog::read_memory_usage(statm_t* statm) {
    if (!statm_read_pages(statm)) return false;
    unsigned long kbytes_per_page = static_cast<unsigned long>(pagesize / 1024);
    for (unsigned long* field : {&statm->size, &statm->resident, &statm->share, &statm->text, &statm->lib,
                                 &statm->data, &statm->dt})
        *field *= kbytes_per_page;
    return true;
}

std::string PerformanceLog::Build() {
    char stamp[32];
    time_t now = time(NULL);
    struct tm local;
    localtime_r(&now, &local);
    strftime(stamp, sizeof(stamp), "%Y%m%d%H%M%S", &local);

    long states[THREAD_STATES];
    thread_count_states(states);
    statm_t memory;
    if (!read_memory_usage(&memory)) memset(&memory, 0, sizeof(memory));

    std::string line = stamp;
    // Elapsed time on the monotonic clock, so a clock step never shows.
    append_number(line, static_cast<unsigned long long>(monotonic_seconds() - start_clock));
    for (uint64_t value : {get_connections_handled(), get_connections_closed(), get_requests_completed(),
                           get_clients_in_pool()})
        append_number(line, value);
    for (long count : states) append_number(line, static_cast<unsigned long long>(count));
    for (uint64_t value : {get_threading_error(), get_new_connection(), get_connection_fail(),
                           get_connection_pool_hit(), get_connection_pool_size(), get_bytes_in() >> 10,
                           get_bytes_out() >> 10, get_cache_mmaps_created(), get_cache_mmaps_deleted(), get_dns_hit(),
                           get_dns_miss(), get_dns_fail(), total_system_memory,
                           pages_in_kbytes(sysconf(_SC_AVPHYS_PAGES), pagesize)})
        append_number(line, value);
    for (unsigned long value : {memory.size, memory.resident, memory.share, memory.text, memory.data, memory.lib})
        append_number(line, value);
    line += '\n';
    return line;
}

void PerformanceLog::Write() {
    std::string line = Build();
    if (plogfile[0] == '\0') return;
    if (fd < 0) {
        fd = s_open64(plogfile, O_RDWR | O_CREAT | O_APPEND, 0640);
        if (fd < 0) return;
        if (lseek(fd, 0, SEEK_END) == 0) {
            ssize_t ignored = write(fd, performance_legend, strlen(performance_legend));
            (void)ignored;
        }
    }
    ssize_t ignored = write(fd, line.data(), line.size());
    (void)ignored;
}

void* performance_check(void*) {
    // Due times on the monotonic clock: the time writing takes does not
    // delay the lines after it.
    struct timespec due;
    clock_gettime(CLOCK_MONOTONIC, &due);
    for (;;) {
        performance_log->Write();
        due.tv_sec += performance_log_write_invl;
        // After a stall (a suspended machine) the lines go on from now
        // instead of catching up in a burst.
        if (due.tv_sec < monotonic_seconds()) clock_gettime(CLOCK_MONOTONIC, &due);
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, NULL) == EINTR) {
        }
    }
    return NULL;
}
