#pragma once
// Descriptor-level helpers that the sockets, the listeners, the outgoing
// connects and the tunnel share: socket options, polls that survive
// signals, addresses as text, and the counters they feed.

#include <netinet/in.h>
#include <poll.h>

#include <cstdint>

// poll's answers that mean the descriptor is broken or gone.
constexpr short FAULT_EVENTS = POLLERR | POLLHUP | POLLNVAL;

// A time-out in seconds as poll's milliseconds: -1 (no limit) stays -1, and
// a very long one is cut to the largest poll takes.
int seconds_to_ms(int seconds);
// poll, repeated after a signal. Returns what poll returns otherwise.
int poll_again_on_signal(struct pollfd* fds, nfds_t count, int timeout_ms);

int get_int_option(int fd, int level, int name);
void set_int_option(int fd, int level, int name, int value);
int set_nonblocking(int fd, bool on);
// Sets the TCP keep-alive tuning of the options (-y, -k, -o); the probe
// count goes only with the interval. With `report` every value is logged as
// the system has it.
void apply_keepalive_tuning(int fd, bool report);

// The address as dotted text, a heap string.
char* address_text(const struct in_addr& address);

// Counts one event in a group of the global statistics.
void stat_count(const char* group, const char* counter);

// The network's events in the performance log.
enum PerfEvent { PERF_NEW_CONNECTION, PERF_CONNECTION_FAIL, PERF_DNS_HIT, PERF_DNS_MISS, PERF_DNS_FAIL };
void perf_count(PerfEvent event);
