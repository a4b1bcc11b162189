#include "core/timers.h"

#include <unistd.h>

#include <cstdlib>

#include "core/global.h"
#include "core/log.h"
#include "core/mem.h"

namespace {

// Inserts before the first entry due later, so entries due at the same time
// keep their insertion order. The caller holds the mutex.
void insert_sorted(TIMERS* timers, TIMERS_LIST* entry) {
    TIMERS_LIST* prev = NULL;
    TIMERS_LIST* next = timers->head;
    while (next != NULL && next->due <= entry->due) {
        prev = next;
        next = next->next;
    }
    entry->prev = prev;
    entry->next = next;
    if (next != NULL) next->prev = entry;
    if (prev != NULL) prev->next = entry;
    else timers->head = entry;
}

void unlink_entry(TIMERS* timers, TIMERS_LIST* entry) {
    if (entry->prev != NULL) entry->prev->next = entry->next;
    else timers->head = entry->next;
    if (entry->next != NULL) entry->next->prev = entry->prev;
    entry->prev = entry->next = NULL;
}

}  // namespace

time_t monotonic_seconds() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec;
}

TIMERS* timers_init() {
    TIMERS* timers = static_cast<TIMERS*>(xmalloc(sizeof(TIMERS)));
    if (timers == NULL) FATAL_ALLOC(sizeof(TIMERS));
    pthread_mutex_init(&timers->mutex, NULL);
    return timers;
}

int timers_add(TIMERS* timers, int interval, int repeat, void (*fn)(void*), void* arg) {
    TIMERS_LIST* entry = static_cast<TIMERS_LIST*>(xmalloc(sizeof(TIMERS_LIST)));
    if (entry == NULL) FATAL_ALLOC(sizeof(TIMERS_LIST));
    entry->interval = interval;
    entry->flags = repeat ? TIMER_REPEAT : 0;
    entry->fn = fn;
    entry->arg = arg;
    pthread_mutex_lock(&timers->mutex);
    entry->id = timers->next_id++;
    entry->due = monotonic_seconds() + interval;
    insert_sorted(timers, entry);
    int id = entry->id;
    pthread_mutex_unlock(&timers->mutex);
    putlog(LOG_DEBUG, "added timer %d", id);
    return id;
}

int timers_remove(TIMERS* timers, int id) {
    pthread_mutex_lock(&timers->mutex);
    TIMERS_LIST* entry = timers->head;
    while (entry != NULL && entry->id != id) entry = entry->next;
    if (entry != NULL) {
        unlink_entry(timers, entry);
        free(entry);
    }
    pthread_mutex_unlock(&timers->mutex);
    return entry != NULL ? 1 : 0;
}

void timers_check_at(TIMERS* timers, time_t now) {
    pthread_mutex_lock(&timers->mutex);
    while (timers->head != NULL && now >= timers->head->due) {
        TIMERS_LIST* entry = timers->head;
        entry->fn(entry->arg);
        unlink_entry(timers, entry);
        if (!(entry->flags & TIMER_REPEAT)) {
            free(entry);
            continue;
        }
        // A timer that fell behind runs once, then keeps its rhythm from now.
        entry->due += entry->interval;
        if (entry->due <= now) entry->due = now + 1;
        insert_sorted(timers, entry);
    }
    pthread_mutex_unlock(&timers->mutex);
}

void timers_check(TIMERS* timers) { timers_check_at(timers, monotonic_seconds()); }

void* timer_thread(void*) {
    for (;;) {
        sleep(1);
        timers_check(global->timers);
    }
    return NULL;
}
