#pragma once
// Slave synchronisation: a proxy started with -M takes its master's
// configuration from the master's export (the reserved host name's "/xml"),
// once at start-up and then every -I seconds: the sections -S selects (all
// without it) less those -E names, compared without regard to case. A step
// that took every selected section writes the local configuration file (-c)
// and remembers the master's Last-Modified, so that an unchanged master is
// not loaded again; a step that failed leaves both, and the next one tries
// again. Every outcome is a log line.
//
// The fetch goes through the configuration fetcher (config_fetcher_set).
// Steps run on a thread of their own, woken by the timer, so that a master
// that is slow to answer holds up neither the timers nor start-up's end.

// One step; nothing unless the proxy is a slave. Steps never overlap.
void config_sync(void* unused);
// The timer's callback: asks the synchronisation thread for a step (wakes
// that come while a step runs ask for one more step, not one each).
void config_sync_wake(void* unused);
// The synchronisation thread: a step for every wake, for ever.
void* config_sync_thread(void* unused);
