#include "core/signals.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "core/compat.h"
#include "core/global.h"
#include "core/log.h"
#include "core/options.h"
#include "core/threads.h"

namespace {

constexpr int BACKTRACE_FRAMES = 20;

int signal_pipe[2] = {-1, -1};
// Set by a crash handler: a termination request arriving meanwhile must not
// turn the crash into a clean exit.
volatile sig_atomic_t crashing = 0;
std::vector<void (*)()> rotation_requests;

void record_signal(int signal_number) {
    int saved_errno = errno;
    unsigned char byte = static_cast<unsigned char>(signal_number);
    // A full pipe drops the signal: one pending copy is enough.
    ssize_t ignored = write(signal_pipe[1], &byte, 1);
    (void)ignored;
    errno = saved_errno;
}

void write_all(int fd, const char* text, size_t length) {
    while (length > 0) {
        ssize_t written = write(fd, text, length);
        if (written <= 0) return;
        text += written;
        length -= written;
    }
}

// Digits of a non-negative number, left-padded with zeros to `width`.
char* put_number(char* out, long value, int width) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0 && n < 23);
    while (n < width) digits[n++] = '0';
    while (n > 0) *out++ = digits[--n];
    return out;
}

void crash_handler(int signal_number) {
    crashing = 1;
    // The lines still buffered go first, so the report follows them.
    int fd = log_crash_descriptor();
    if (fd < 0) fd = 2;
    void* frames[BACKTRACE_FRAMES];
    int count = backtrace(frames, BACKTRACE_FRAMES);
    backtrace_symbols_fd(frames, count, fd);

    char stamp[24];
    format_time_signal_safe(time(NULL), -static_cast<long>(gmtoffset), stamp);
    const char* message = signal_number == SIGSEGV ? " [0] advice: Recieved Signal for Segmentation violation\n"
                                                   : " [0] error: Recieved Signal for IOT trap \n";
    write_all(fd, stamp, strlen(stamp));
    write_all(fd, message, strlen(message));
    if (pidfile[0] != '\0') unlink(pidfile);
    // A crash is never a success, whichever signal reported it.
    _exit(1);
}

void handle_recorded_signal(int signal_number) {
    switch (signal_number) {
    case SIGHUP:
        putlog(LOG_ADVICE, "Recieved HUP Signal for cleaning cache and closing all FDs");
        fd_failure();
        break;
    case SIGTERM:
        if (crashing) break;
        putlog(LOG_ADVICE, "Recieved TERM Signal to EXIT");
        if (pidfile[0] != '\0') unlink(pidfile);
        fflush(stdout);
        // Nothing buffered may be lost on a clean stop.
        log_flush();
        // Other threads are still running: skip the static destructors.
        _exit(0);
    case SIGUSR1:
        putlog(LOG_ADVICE, "Recieved Signal for Log Rotation");
        log_request_rotation();
        for (void (*request)() : rotation_requests) request();
        break;
    case SIGUSR2:
        putlog(LOG_ADVICE, "Recieved Test Signal for USR2");
        break;
    case SIGPIPE:
        putlog(LOG_ERROR, "Recieved Signal for Broken pipe");
        break;
    }
}

void* signal_thread(void*) {
    for (;;) {
        struct pollfd wait = {signal_pipe[0], POLLIN, 0};
        if (poll(&wait, 1, -1) < 0) continue;
        unsigned char byte;
        while (read(signal_pipe[0], &byte, 1) == 1) handle_recorded_signal(byte);
    }
    return NULL;
}

void install(int signal_number, void (*handler)(int), int flags) {
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = handler;
    action.sa_flags = SA_RESTART | flags;
    sigemptyset(&action.sa_mask);
    sigaction(signal_number, &action, NULL);
}

}  // namespace

void format_time_signal_safe(long when, long east_offset, char* out) {
    long local = when + east_offset;
    long days = local / 86400;
    long seconds = local % 86400;
    if (seconds < 0) {
        seconds += 86400;
        days--;
    }
    // Civil date from a day count (days since 1970-01-01).
    long z = days + 719468;
    long era = (z >= 0 ? z : z - 146096) / 146097;
    long doe = z - era * 146097;
    long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long mp = (5 * doy + 2) / 153;
    long day = doy - (153 * mp + 2) / 5 + 1;
    long month = mp < 10 ? mp + 3 : mp - 9;
    long year = yoe + era * 400 + (month <= 2 ? 1 : 0);

    char* p = put_number(out, year, 4);
    *p++ = ' ';
    p = put_number(p, month, 2);
    *p++ = ' ';
    p = put_number(p, day, 2);
    *p++ = ' ';
    p = put_number(p, seconds / 3600, 2);
    *p++ = ':';
    p = put_number(p, seconds / 60 % 60, 2);
    *p++ = ':';
    p = put_number(p, seconds % 60, 2);
    *p = '\0';
}

void signal_on_rotation(void (*request_rotation)()) { rotation_requests.push_back(request_rotation); }

void signal_setup() {
    if (signal_pipe[0] < 0 && pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        putlog(LOG_ERROR, "[system: pipe:%d:%s], in %s, unable to create signal pipe", errno, strerror(errno),
               "signal_setup");
        return;
    }
    // The first backtrace() loads its unwinder, which allocates: do it now,
    // not inside a crash handler.
    void* warm_up[1];
    backtrace(warm_up, 1);

    thread_create_internal(signal_thread, NULL);
    for (int signal_number : {SIGHUP, SIGTERM, SIGUSR1, SIGUSR2, SIGPIPE}) install(signal_number, record_signal, 0);
    // Reset to the default action first, so a crash inside the handler ends
    // the process instead of looping. On a thread with a signal stack (an
    // event loop, whose flow may have run off its own stack) the handler
    // runs there.
    install(SIGSEGV, crash_handler, SA_RESETHAND | SA_ONSTACK);
    install(SIGABRT, crash_handler, SA_RESETHAND | SA_ONSTACK);
}
