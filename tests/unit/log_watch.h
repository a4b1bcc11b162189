#pragma once
// Test support: makes the main test thread able to log and reads back the
// lines logged since a mark, from the in-memory log ring.

#include <pthread.h>

#include <string>
#include <vector>

#include "core/global.h"
#include "core/log.h"
#include "core/options.h"
#include "core/threads.h"

// putlog needs a worker slot and reads the option globals; the ring needs
// `global`. Runs once: resetting the worker table under a live worker would
// take its slot away.
inline void logging_ready_for_tests() {
    static bool ready = false;
    if (ready) return;
    if (MAXTHREADS == 0) options_reset();
    threads_init();
    if (global == NULL) global_create();
    ready = true;
}

class LogWatch {
public:
    LogWatch() {
        logging_ready_for_tests();
        pthread_rwlock_rdlock(&global->logbuffer->lock);
        mark_ = global->logbuffer->head;
        pthread_rwlock_unlock(&global->logbuffer->lock);
    }

    // The lines logged since the watch was made, oldest first.
    std::vector<std::string> Lines() const {
        std::vector<std::string> lines;
        pthread_rwlock_rdlock(&global->logbuffer->lock);
        for (LOGBUFFER_LIST* node = global->logbuffer->head; node != NULL && node != mark_; node = node->next)
            lines.insert(lines.begin(), node->line);
        pthread_rwlock_unlock(&global->logbuffer->lock);
        return lines;
    }

    // How many of those lines contain the text.
    int Count(const std::string& text) const {
        int count = 0;
        for (const std::string& line : Lines())
            if (line.find(text) != std::string::npos) count++;
        return count;
    }

private:
    LOGBUFFER_LIST* mark_;
};
