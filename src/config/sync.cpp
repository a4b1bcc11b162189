#include "config/sync.h"

#include <strings.h>
#include <tinyxml2.h>

#include <pthread.h>
#include <ctime>
#include <string>

#include "config/document.h"
#include "config/section.h"
#include "config/text.h"
#include "config/values.h"
#include "core/log.h"
#include "core/options.h"
#include "core/timeutil.h"

namespace {

// Held through a step, so that the start-up step and the thread's never
// run at once.
pthread_mutex_t step_lock = PTHREAD_MUTEX_INITIALIZER;

// Plain POSIX objects: they have no destructor that could wait at exit for
// the thread parked on them.
pthread_mutex_t wake_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t wake_signal = PTHREAD_COND_INITIALIZER;
bool wake_pending = false;

void failure_line() { putlog(LOG_ERROR, "sync: failed to syncronize with master"); }

// Whether a comma list names the section, without regard to case.
bool list_names(const char* list, const std::string& section) {
    for (const std::string& name : StringList(list, ','))
        if (!name.empty() && strcasecmp(name.c_str(), section.c_str()) == 0) return true;
    return false;
}

bool section_selected(const std::string& section) {
    if (syncsections[0] != '\0' && !list_names(syncsections, section)) return false;
    return nosyncsections[0] == '\0' || !list_names(nosyncsections, section);
}

time_t document_time_get() {
    pthread_mutex_lock(&documentlock);
    time_t when = documentsynctime;
    pthread_mutex_unlock(&documentlock);
    return when;
}

void document_time_set(time_t when) {
    pthread_mutex_lock(&documentlock);
    documentsynctime = when;
    pthread_mutex_unlock(&documentlock);
}

// The master's answer, its body parsed, or NULL after the lines that say
// why; *master_time is the answer's Last-Modified. Sets *unchanged when the
// master has not changed since the last step that took its document.
tinyxml2::XMLDocument* master_document(time_t* master_time, bool* unchanged) {
    *unchanged = false;
    std::string url = text_printf("http://%s:%d/%s/xml", masterhost, masterport, INTERFACE_HOST);
    ConfigFetched answer;
    std::string reason;
    if (!config_fetch(url, &answer, &reason)) {
        putlog(LOG_ERROR, "sync: No Response from %s:%d", masterhost, masterport);
        return NULL;
    }
    if (answer.status != 200) {
        putlog(LOG_ERROR, "sync: %s:%d responded with %s", masterhost, masterport, std::to_string(answer.status).c_str());
        return NULL;
    }
    if (answer.last_modified.empty() || !http_date_local_read(answer.last_modified.c_str(), master_time)) {
        putlog(LOG_ERROR, "sync: Cannot estimate last configuration update of %s", masterhost);
        return NULL;
    }
    if (*master_time == document_time_get()) {
        putlog(LOG_DEBUG, "sync: already syncronized with %s:%d at %lld", masterhost, masterport,
               static_cast<long long>(*master_time));
        *unchanged = true;
        return NULL;
    }
    std::string error;
    tinyxml2::XMLDocument* parsed = config_document_parse(answer.body.data(), answer.body.size(), &error);
    if (parsed == NULL) putlog(LOG_ERROR, "sync: invalid data recieved from %s:%d", masterhost, masterport);
    return parsed;
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
    for (const std::string& entry : names)
        if (entry == name) return true;
    return false;
}

// Loads the selected sections from the master's document: true when every
// one of them was there and held no flawed value.
bool sections_take(tinyxml2::XMLDocument* parsed) {
    putlog(LOG_SYNC, "syncronizing with %s:%d", masterhost, masterport);
    ConfigLoadResult result = config_document_take(parsed, LOAD_REPLACE, section_selected);
    for (const auto& entry : Section::map) {
        if (contains(result.missing, entry.first))
            putlog(LOG_ERROR, "sync: failed to syncronize section: %s ", entry.first.c_str());
        else if (contains(result.loaded, entry.first))
            putlog(LOG_SYNC, "syncronized section: %s", entry.first.c_str());
    }
    return result.missing.empty() && result.flawed == 0;
}

void sync_step() {
    time_t master_time = 0;
    bool unchanged = false;
    tinyxml2::XMLDocument* parsed = master_document(&master_time, &unchanged);
    if (parsed == NULL) {
        if (!unchanged) failure_line();
        return;
    }
    if (!sections_take(parsed)) {
        putlog(LOG_ERROR, "sync: failed to synchronize local configuration file %s", configfile);
        failure_line();
        return;
    }
    if (!config_save(configfile)) {
        putlog(LOG_ERROR, "sync: failed to synchronize local configuration file %s", configfile);
        return;
    }
    putlog(LOG_SYNC, "synchronized local configuration file %s", configfile);
    document_time_set(master_time);
}

// The one place the synchronisation thread waits.
void sync_wait_for_wake() {
    pthread_mutex_lock(&wake_lock);
    while (!wake_pending) pthread_cond_wait(&wake_signal, &wake_lock);
    wake_pending = false;
    pthread_mutex_unlock(&wake_lock);
}

}  // namespace

void config_sync(void*) {
    if (slave == 0) return;
    pthread_mutex_lock(&step_lock);
    sync_step();
    pthread_mutex_unlock(&step_lock);
}

void config_sync_wake(void*) {
    pthread_mutex_lock(&wake_lock);
    wake_pending = true;
    pthread_cond_signal(&wake_signal);
    pthread_mutex_unlock(&wake_lock);
}

void* config_sync_thread(void*) {
    for (;;) {
        sync_wait_for_wake();
        config_sync(NULL);
    }
    return NULL;
}
