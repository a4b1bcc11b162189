#pragma once
// The performance log: every 2 seconds one comma-separated line of 31 columns
// describing the proxy's load is appended to the -r file. The counters behind
// it are set by the accept loop, the pools, the network layer, the cache and
// the worker loop as events happen; each has its own lock so unrelated events
// never contend.

#include <pthread.h>
#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <string>

#include "core/stats.h"

// The legend line, the 31 column names joined by "," with a newline.
extern const char* const performance_legend;
// Seconds between two lines.
extern const int performance_log_write_invl;

// Counted by every loop at once: one atomic word, no lock to queue on.
class PerformanceCounter {
public:
    PerformanceCounter() = default;
    PerformanceCounter(const PerformanceCounter&) = delete;
    PerformanceCounter& operator=(const PerformanceCounter&) = delete;

    uint64_t get() const { return value.load(std::memory_order_relaxed); }
    void add(uint64_t n) { value.fetch_add(n, std::memory_order_relaxed); }
    void assign(uint64_t n) { value.store(n, std::memory_order_relaxed); }

private:
    std::atomic<uint64_t> value{0};
};

class PerformanceLog {
public:
    PerformanceLog();
    ~PerformanceLog();
    PerformanceLog(const PerformanceLog&) = delete;
    PerformanceLog& operator=(const PerformanceLog&) = delete;

    // Latest values: the accepted connection's id, the parked clients, the
    // pooled server connections.
    uint64_t get_connections_handled() { return connections_handled.get(); }
    void set_connections_handled(unsigned long long n) { connections_handled.assign(n); }
    uint64_t get_clients_in_pool() { return clients_in_pool.get(); }
    void set_clients_in_pool(unsigned long long n) { clients_in_pool.assign(n); }
    uint64_t get_connection_pool_size() { return connection_pool_size.get(); }
    void set_connection_pool_size(unsigned long long n) { connection_pool_size.assign(n); }

    // Running totals: the setters add.
    uint64_t get_connections_closed() { return connections_closed.get(); }
    void set_connections_closed(unsigned long long n) { connections_closed.add(n); }
    uint64_t get_requests_completed() { return requests_completed.get(); }
    void set_requests_completed(unsigned long long n) { requests_completed.add(n); }
    uint64_t get_threading_error() { return threading_error.get(); }
    void set_threading_error(unsigned long long n) { threading_error.add(n); }
    uint64_t get_new_connection() { return new_connection.get(); }
    void set_new_connection(unsigned long long n) { new_connection.add(n); }
    uint64_t get_connection_fail() { return connection_fail.get(); }
    void set_connection_fail(unsigned long long n) { connection_fail.add(n); }
    uint64_t get_connection_pool_hit() { return connection_pool_hit.get(); }
    void set_connection_pool_hit(unsigned long long n) { connection_pool_hit.add(n); }
    uint64_t get_bytes_in() { return bytes_in.get(); }
    void set_bytes_in(unsigned long long n) { bytes_in.add(n); }
    uint64_t get_bytes_out() { return bytes_out.get(); }
    void set_bytes_out(unsigned long long n) { bytes_out.add(n); }
    uint64_t get_cache_mmaps_created() { return cache_mmaps_created.get(); }
    void set_cache_mmaps_created(unsigned long long n) { cache_mmaps_created.add(n); }
    uint64_t get_cache_mmaps_deleted() { return cache_mmaps_deleted.get(); }
    void set_cache_mmaps_deleted(unsigned long long n) { cache_mmaps_deleted.add(n); }
    uint64_t get_dns_hit() { return dns_hit.get(); }
    void set_dns_hit(unsigned long long n) { dns_hit.add(n); }
    uint64_t get_dns_miss() { return dns_miss.get(); }
    void set_dns_miss(unsigned long long n) { dns_miss.add(n); }
    uint64_t get_dns_fail() { return dns_fail.get(); }
    void set_dns_fail(unsigned long long n) { dns_fail.add(n); }

    // "/proc/self/statm" in KBytes; false when it cannot be read.
    bool read_memory_usage(statm_t* statm);
    // One line of the file, newline included.
    std::string Build();
    // Appends Build()'s line to the -r file, opening it (with the legend
    // when it is new or empty) at the first line.
    void Write();

    struct timeval start_time;

private:
    PerformanceCounter connections_handled;
    PerformanceCounter connections_closed;
    PerformanceCounter requests_completed;
    PerformanceCounter clients_in_pool;
    PerformanceCounter threading_error;
    PerformanceCounter new_connection;
    PerformanceCounter connection_fail;
    PerformanceCounter connection_pool_hit;
    PerformanceCounter connection_pool_size;
    PerformanceCounter bytes_in;
    PerformanceCounter bytes_out;
    PerformanceCounter cache_mmaps_created;
    PerformanceCounter cache_mmaps_deleted;
    PerformanceCounter dns_hit;
    PerformanceCounter dns_miss;
    PerformanceCounter dns_fail;

    time_t start_clock;  // monotonic seconds at construction
    uint64_t pagesize;
    uint64_t total_system_memory;  // KBytes
    int fd;                        // kept open once opened; never rotated
};

// Made by config() before the sections; never destroyed.
extern PerformanceLog* performance_log;

// The thread body: a line at once, then one every performance_log_write_invl
// seconds, whether or not a file is named.
void* performance_check(void*);
