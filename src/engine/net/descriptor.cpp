#include "engine/net/descriptor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>

#include "core/compat.h"
#include "core/flow_io.h"
#include "core/global.h"
#include "core/log.h"
#include "core/mem.h"
#include "core/misc.h"
#include "core/options.h"
#include "core/performance.h"

int seconds_to_ms(int seconds) {
    if (seconds < 0) return -1;
    return seconds > INT_MAX / 1000 ? INT_MAX : seconds * 1000;
}

// poll, repeated after a signal with the time that is left; on a flow it
// parks the flow on its loop. Returns what poll returns otherwise.
int poll_again_on_signal(struct pollfd* fds, nfds_t count, int timeout_ms) {
    return flow_poll(fds, static_cast<int>(count), timeout_ms);
}

int get_int_option(int fd, int level, int name) {
    int value = 0;
    socklen_t length = sizeof(value);
    getsockopt(fd, level, name, &value, &length);
    return value;
}

void set_int_option(int fd, int level, int name, int value) { setsockopt(fd, level, name, &value, sizeof(value)); }

int set_nonblocking(int fd, bool on) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return flags;
    return fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
}

void apply_keepalive_tuning(int fd, bool report) {
    if (report) {
        putlog(LOG_NETWORK, "System Default TCP_KEEPIDLE %d seconds", get_int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE));
        putlog(LOG_NETWORK, "System Default TCP_KEEPINTVL %d seconds",
               get_int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL));
        putlog(LOG_NETWORK, "System Default TCP_KEEPCNT %d probes", get_int_option(fd, IPPROTO_TCP, TCP_KEEPCNT));
    }
    if (TCP_KEEPIDLE_TIME > 0) {
        set_int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE, TCP_KEEPIDLE_TIME);
        if (report)
            putlog(LOG_NETWORK, "Changed TCP_KEEPIDLE to %d seconds", get_int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE));
    }
    if (TCP_KEEPINTVL_TIME > 0) {
        set_int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL, TCP_KEEPINTVL_TIME);
        if (report)
            putlog(LOG_NETWORK, "Changed TCP_KEEPINTVL to %d seconds",
                   get_int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL));
        if (TCP_KEEPCNT_COUNTS > 0) {
            set_int_option(fd, IPPROTO_TCP, TCP_KEEPCNT, TCP_KEEPCNT_COUNTS);
            if (report)
                putlog(LOG_NETWORK, "Changed TCP_KEEPCNT to %d probes", get_int_option(fd, IPPROTO_TCP, TCP_KEEPCNT));
        }
    }
}

char* address_text(const struct in_addr& address) {
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &address, text, sizeof(text)) == NULL) s_strncpy(text, "0.0.0.0", sizeof(text));
    return xstrdup(text);
}

void stat_count(const char* group, const char* counter) {
    if (global != NULL) global->stats.Tally(group, counter);
}

void perf_count(PerfEvent event) {
    if (performance_log == NULL) return;
    switch (event) {
    case PERF_NEW_CONNECTION: performance_log->set_new_connection(1); break;
    case PERF_CONNECTION_FAIL: performance_log->set_connection_fail(1); break;
    case PERF_DNS_HIT: performance_log->set_dns_hit(1); break;
    case PERF_DNS_MISS: performance_log->set_dns_miss(1); break;
    case PERF_DNS_FAIL: performance_log->set_dns_fail(1); break;
    }
}
