#pragma once
// Signal handling. Handlers only record the signal on a pipe; a service
// thread does the logging, the clean-up and the exit, so a handler never
// waits on a lock held by the thread it interrupted. The fatal signals
// (SIGSEGV, SIGABRT) write their backtrace with async-signal-safe calls only.

void signal_setup();

// Extra work for SIGUSR1 (the access logs register their rotation request).
void signal_on_rotation(void (*request_rotation)());

// Formats `when` as "%Y %m %d %H:%M:%S" in local time given the offset east
// of GMT, with arithmetic only, so a signal handler may call it. `out` holds
// at least 20 bytes.
void format_time_signal_safe(long when, long east_offset, char* out);
