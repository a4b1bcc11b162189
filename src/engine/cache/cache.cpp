// The "cache" section itself: its fields, the index of objects, the flags
// and the small queries other parts make.

#include "engine/cache/cache.h"

#include <cstdlib>
#include <cstring>

#include "core/hash.h"
#include "core/log.h"
#include "core/mem.h"
#include "core/timeutil.h"
#include "engine/http/header.h"
#include "engine/net/connection.h"

CacheSection* cache_section = NULL;
time_t next_cache = 0;
pthread_rwlock_t no_cache = PTHREAD_RWLOCK_INITIALIZER;

namespace {

constexpr time_t CLEAN_INTERVAL_DEFAULT = 30;

const FieldTable<CacheSettings> CACHE_GLOBALS = {
    bind<&CacheSettings::enabled>("enabled", BOOL),
    bind<&CacheSettings::serve_violation>("serve_violation", BOOL),
    bind<&CacheSettings::max_size>("max_size", LONG_FILE_SIZE),
    bind<&CacheSettings::free_extra>("free_extra", LONG_FILE_SIZE),
    bind<&CacheSettings::minsize>("minsize", LONG_FILE_SIZE),
    bind<&CacheSettings::maxsize>("maxsize", LONG_FILE_SIZE),
    bind<&CacheSettings::prefetch_window>("prefetch_window", INT),
    bind<&CacheSettings::icpport>("icpport", INT),
    bind<&CacheSettings::icptimeout>("icptimeout", INT),
    bind<&CacheSettings::store_policy>("store_policy", STRING_SELECT_ONE),
    bind<&CacheSettings::journal_max>("journal_max", UINT),
    bind<&CacheSettings::clean_interval>("clean_interval", UINT),
};

// Nothing is admitted before the configuration has sized the cache.
void unsized(FieldVector* globals) {
    for (const char* name : {"max_size", "journal_max", "clean_interval"})
        (*globals)[field_position(CACHE_GLOBALS, name)].parse("0");
}

const char* const FLAG_NAMES[] = {"CACHE_WRITING",    "CACHE_INVALID",   "CACHE_EXPIRED", "CACHE_VALIDATE",
                                  "CACHE_PREFETCHED", "CACHE_VIOLATION", "CACHE_OFFLINE", "CACHE_DISK",
                                  "CACHE_MEM",        NULL,              "CACHE_CLEAN",   "CACHE_BUFFERWAIT",
                                  "CACHE_DISCARD",    "CACHE_FORCE"};

}  // namespace

CACHEMAP::CACHEMAP()
    : fd(-1),
      key(NULL),
      data(NULL),
      refcount(0),
      size(0),
      maplen(0),
      reserved(0),
      header_offset(0),
      flags(CACHE_COND),
      header(NULL),
      md5_verified(false),
      file_pending(false),
      complete(false),
      atime(0),
      mtime(0),
      expires(0),
      fresh_until(0),
      last_modified(0),
      touched(0) {
    strcpy(md5, "0");
}

CacheSection::CacheSection()
    : Section("cache", SECTION_MUTEX, section_layout(CACHE_GLOBALS, store_fields(), refresh_fields())),
      hashsize(CACHE_HASHSIZE),
      cachemaplist(CACHE_HASHSIZE),
      bytes(0),
      objects(0),
      last_clean(utc_time(NULL)),
      pressure(PRESSURE_NONE),
      cleaning(false),
      unlink_count(0) {
    pthread_mutex_init(&unlink_mutex, NULL);
    pthread_cond_init(&unlink_cond, NULL);
    unsized(&globals);
    next_cache_set(utc_time(NULL) + CACHE_STARTUP_DELAY);
    update_under_write_lock();
}

CacheSection::~CacheSection() {
    mutex_lock();
    for (auto& chain : cachemaplist) {
        for (CACHEMAP* object : chain) {
            if (object->data != NULL) mem_delete(object);
            cache_free(object);
        }
        chain.clear();
    }
    disk.run_here();
    for (auto& store : stores) store->journal_close();
    unlock();
    pthread_mutex_destroy(&unlink_mutex);
    pthread_cond_destroy(&unlink_cond);
}

void CacheSection::update() {
    fields_read(CACHE_GLOBALS, globals, &settings);
    // What is still queued for the old stores goes first: the new stores
    // read and rewrite the same journals.
    disk.run_here();
    for (auto& store : stores) store->journal_close();
    // Objects keep the stores they point to alive until they are matched
    // to the rebuilt ones by directory.
    stores.clear();
    for (const Item& item : subsections[0].items) stores.push_back(std::make_shared<Store>(item.fields));
    refreshes.clear();
    for (const Item& item : subsections[1].items) refreshes.emplace_back(item.fields);
    stores_update();
}

// ---- options ----

bool CacheSection::enabled() const { return settings.enabled != 0; }
uint64_t CacheSection::max_size() const { return settings.max_size; }
uint64_t CacheSection::free_extra() const { return settings.free_extra; }

uint64_t CacheSection::memory_high_water() const {
    return max_size() > free_extra() ? max_size() - free_extra() : 0;
}

time_t CacheSection::clean_interval() const {
    unsigned seconds = settings.clean_interval;
    return seconds != 0 ? seconds : CLEAN_INTERVAL_DEFAULT;
}

void CacheSection::next_cache_set(time_t when) {
    pthread_rwlock_wrlock(&no_cache);
    next_cache = when;
    pthread_rwlock_unlock(&no_cache);
}

int CacheSection::icpport_get() const { return atomic_read(&settings.icpport); }
int CacheSection::icptimeout_get() const { return atomic_read(&settings.icptimeout); }

void CacheSection::unlock_and_run_disk() {
    unlock();
    disk.run();
}

// ---- the index ----

void CacheSection::hash_add(CACHEMAP* object) {
    cachemaplist[hash_key(hashsize, object->key)].push_back(object);
}

CACHEMAP* CacheSection::hash_find(const char* key) const {
    for (CACHEMAP* object : cachemaplist[hash_key(hashsize, key)])
        if (strcmp(object->key, key) == 0) return object;
    return NULL;
}

void CacheSection::hash_remove(CACHEMAP* object) { cachemaplist[hash_key(hashsize, object->key)].remove(object); }

// ---- small queries ----

bool CacheSection::exists(const char* key) {
    if (key == NULL) return false;
    mutex_lock();
    bool found = hash_find(key) != NULL;
    unlock();
    return found;
}

int CacheSection::refcount(CACHEMAP* object) {
    mutex_lock();
    int count = object->refcount;
    if (count == 1) mark_invalid(object);
    unlock_and_run_disk();
    return count;
}

unsigned CacheSection::flag_get(CACHEMAP* object) {
    mutex_lock();
    unsigned flags = object->flags;
    unlock();
    return flags;
}

unsigned CacheSection::flag_set(CACHEMAP* object, unsigned bits) {
    mutex_lock();
    unsigned flags = object->flags |= bits;
    unlock();
    return flags;
}

unsigned CacheSection::flag_unset(CACHEMAP* object, unsigned bits) {
    mutex_lock();
    unsigned flags = object->flags &= ~bits;
    unlock();
    return flags;
}

std::string CacheSection::flag_names(unsigned flags) {
    std::string names;
    for (size_t bit = 0; bit < sizeof(FLAG_NAMES) / sizeof(FLAG_NAMES[0]); bit++) {
        if (FLAG_NAMES[bit] == NULL || !(flags & (1u << bit))) continue;
        if (!names.empty()) names += ", ";
        names += FLAG_NAMES[bit];
    }
    return names;
}

char* CacheSection::flag_string(CACHEMAP* object) { return xstrdup(flag_names(flag_get(object)).c_str()); }

std::string CacheSection::header_text(CACHEMAP* object) {
    mutex_lock();
    std::string text;
    if (object->data != NULL) text.assign(object->data, object->header_offset);
    unlock();
    return text;
}

HEADER* CacheSection::stored_head_copy(CACHEMAP* object) {
    mutex_lock();
    HEADER* copy = object->data != NULL ? http_header_dup(object->header) : NULL;
    unlock();
    return copy;
}

void CacheSection::state_locked(const CACHEMAP* object, CacheSnapshot* view) const {
    view->flags = object->flags;
    view->complete = object->complete;
    view->size = object->size;
    view->header_offset = object->header_offset;
    view->atime = object->atime;
    view->mtime = object->mtime;
    view->expires = object->expires;
    view->fresh_until = object->fresh_until;
    view->last_modified = object->last_modified;
    view->ages = object->ages;
    view->stored_age = object->terms.age;
    view->revalidate_when_stale = object->terms.revalidate_when_stale;
    if (object->header != NULL && (object->header->flags & HEADER_HAS_LENGTH)) {
        view->has_length = true;
        view->content_length = object->header->content_length;
    }
}

CacheSnapshot CacheSection::state(CACHEMAP* object) {
    CacheSnapshot view;
    mutex_lock();
    state_locked(object, &view);
    unlock();
    return view;
}

CacheSnapshot CacheSection::snapshot(CACHEMAP* object) {
    CacheSnapshot view;
    mutex_lock();
    state_locked(object, &view);
    view.md5 = object->md5;
    if (object->store != NULL) view.store_directory = object->store->directory;
    unlock();
    return view;
}

uint64_t CacheSection::bytes_get() {
    mutex_lock();
    uint64_t value = bytes;
    unlock();
    return value;
}

int64_t CacheSection::objects_get() {
    mutex_lock();
    int64_t value = objects;
    unlock();
    return value;
}

int CacheSection::pressure_get() {
    mutex_lock();
    int value = pressure;
    unlock();
    return value;
}

std::string cache_key(const CONNECTION_T* connection) {
    return cache_key_of(connection->request, (connection->flags & CONN_HTTPS) != 0);
}

std::string cache_key_of(const HEADER* request, bool over_tls) {
    if (request == NULL || request->url == NULL) return "";
    std::string key = request->url;
    // The same URL fetched over TLS is another object: its key names the
    // scheme and port actually used.
    if (over_tls && request->host != NULL && request->file != NULL)
        key = "https://" + std::string(request->host) + ":" + std::to_string(request->port) + request->file;
    return cache_key_usable(key) ? key : "";
}

void* unlink_thread(void*) {
    if (cache_section != NULL) cache_section->unlink_thread();
    return NULL;
}
