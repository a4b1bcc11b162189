#pragma once
// The timer list, run once a second by the timer thread. Due times are on the
// monotonic clock so that a change of the wall clock neither stalls nor
// floods the timers.

#include <pthread.h>
#include <ctime>

constexpr unsigned TIMER_REPEAT = 1;

struct TIMERS_LIST {
    TIMERS_LIST* prev;
    TIMERS_LIST* next;
    int id;
    int interval;
    time_t due;
    unsigned flags;
    void (*fn)(void*);
    void* arg;
};

struct TIMERS {
    pthread_mutex_t mutex;
    int next_id;
    TIMERS_LIST* head;
};

// Seconds on the monotonic clock.
time_t monotonic_seconds();

TIMERS* timers_init();
int timers_add(TIMERS* timers, int interval, int repeat, void (*fn)(void*), void* arg);
int timers_remove(TIMERS* timers, int id);
// Runs every timer due at `now` (monotonic seconds).
void timers_check_at(TIMERS* timers, time_t now);
void timers_check(TIMERS* timers);
void* timer_thread(void*);
