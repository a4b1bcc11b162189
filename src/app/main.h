#pragma once
// Process start-up: options, checks, detaching, the run-as user, the pid file,
// the construction sequence and the accept loop.

// The whole life of the daemon; returns only an exit status for main().
int corvadine_main(int argc, char** argv);

// 0 when the file now holds this process's id; the id found in it when that
// process is alive; 1 when the file cannot be written.
int pid_check(const char* path);

void fix_gid();
void fix_uid();

// Builds every subsystem in its fixed order; exits with status 1 on failure.
void config();
[[noreturn]] void mainloop();
// The id of the next accepted connection; the counter skips 0 when it wraps.
unsigned clientid_next();

// Seconds that mktime of a broken-down GMT time is ahead of the real time.
int compute_gmtoffset();
