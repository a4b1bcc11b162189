// One cached object's life: opening it for reading or creating it, adding
// data to its mapping (and file), closing it as reader or writer, and
// invalidating it. Every function here but the public ones runs with the
// section mutex held.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <string>

#include "core/compat.h"
#include "core/global.h"
#include "core/log.h"
#include "core/mem.h"
#include "core/misc.h"
#include "core/options.h"
#include "core/performance.h"
#include "core/timeutil.h"
#include "engine/cache/cache.h"
#include "engine/http/header.h"
#include "engine/net/connection.h"

namespace {

// Mappings grow in steps of this many bytes...
constexpr uint64_t MAP_STEP = 65536;
// ...or at once to the announced length, but never more than this ahead of
// the data: a server's Content-Length is not trusted with the disk.
constexpr uint64_t MAP_AHEAD_MAX = UINT64_C(16) << 20;

// The most of a renewed object's body copied under the mutex at once.
constexpr uint64_t RENEW_PIECE = UINT64_C(1) << 20;

uint64_t round_up(uint64_t n, uint64_t step) { return (n + step - 1) / step * step; }

unsigned long long ull(uint64_t n) { return static_cast<unsigned long long>(n); }

// The stored head's length in a mapping: through its blank line, found
// within the first `limit` bytes; 0 when there is none, or a NUL byte
// comes first.
uint64_t stored_head_length(const char* data, uint64_t limit) {
    for (uint64_t i = 0; i < limit; i++) {
        if (data[i] == '\0') return 0;
        if (data[i] != '\n') continue;
        uint64_t next = i + 1;
        if (next < limit && data[next] == '\r') next++;
        if (next < limit && data[next] == '\n') return next + 1;
    }
    return 0;
}

void perf_mapping(bool created) {
    if (performance_log == NULL) return;
    if (created) performance_log->set_cache_mmaps_created(1);
    else performance_log->set_cache_mmaps_deleted(1);
}

}  // namespace

// ---- opening ----

CACHEMAP* CacheSection::cache_open(CONNECTION_T* connection, const char* key, const char* header_text, int mode) {
    if (key == NULL || !cache_key_usable(key)) return NULL;
    if ((mode & CACHE_WRITING) && header_text == NULL) return NULL;
    mutex_lock();
    time_t now = utc_time(NULL);
    bool refused = false;
    CACHEMAP* result = NULL;
    CACHEMAP* found = hash_find(key);
    if ((mode & CACHE_WRITING) || map_stored_outside(key, &found))
        result = open_settled(connection, key, found, header_text, mode, now, &refused);
    if (!refused) pressure_check(result, now);
    unlock_and_run_disk();
    return result;
}

CACHEMAP* CacheSection::open_settled(CONNECTION_T* connection, const char* key, CACHEMAP* found,
                                     const char* header_text, int mode, time_t now, bool* refused) {
    CACHEMAP* object = open_unlocked(connection, key, found, header_text, mode, now, refused);
    if (object == NULL || !(mode & CACHE_WRITING)) return object;
    // Readers that find it meanwhile wait for its file and its head.
    object->file_pending = true;
    bool made = (object->store == NULL || file_create_outside(object)) && head_add(object, header_text);
    object->file_pending = false;
    wake_readers(object);
    if (!made) {
        *refused = true;
        return refuse_open(object, now);
    }
    putlog(LOG_DEBUG, "cache header offset: %llu", ull(object->header_offset));
    return object;
}

CACHEMAP* CacheSection::open_unlocked(CONNECTION_T* connection, const char* key, CACHEMAP* found,
                                      const char* header_text, int mode, time_t now, bool* refused) {
    bool creating = (mode & CACHE_WRITING) != 0;
    if (!enabled() || (creating && connection != NULL && (connection->flags & CONN_CARP_PEER))) {
        *refused = true;
        return NULL;
    }
    CACHEMAP* object = found;
    if (object != NULL) {
        if (object->flags & CACHE_INVALID) {
            putlog(LOG_DEBUG, "cache: object is invalid");
            return NULL;
        }
        time_t window = settings.prefetch_window;
        if ((object->flags & CACHE_PREFETCHED) && now - object->mtime > window) object->flags &= ~CACHE_PREFETCHED;
        if (!creating) {
            bool go_on = false;
            CACHEMAP* result = open_existing(object, &go_on);
            if (!go_on) return result;
        } else if (object->refcount > 0 || (object->flags & CACHE_PREFETCHED)) {
            if (object->flags & CACHE_PREFETCHED)
                putlog(LOG_CACHE, "cache: attempted to recreate cached file within prefetch window");
            return NULL;
        } else {
            putlog(LOG_CACHE, "cache: recreating file");
            object->refcount++;
            invalidate_unlocked(object);
            object = NULL;
        }
    }
    if (object == NULL) {
        if (!creating) return NULL;
        object = create_unlocked(connection, key, mode, now);
    }
    // Steps shared by a new object and one found for reading.
    if (object->flags & CACHE_INVALID) {
        putlog(LOG_CACHE, "cache: uncachable: %s", object->key);
        *refused = true;
        return refuse_open(object, now);
    }
    if ((object->flags & CACHE_DISCARD) && object->mtime + CACHE_DISCARD_AGE < now) {
        *refused = true;
        return refuse_open(object, now);
    }
    object->atime = now;
    bool ready = creating ? prepare_new(connection, object, header_text) : prepare_read(object);
    if (!ready || !cacheable2(object->header)) {
        if (ready) putlog(LOG_ERROR, "cache: corrupt object: %s", object->key);
        *refused = true;
        return refuse_open(object, now);
    }
    if (creating) return object;
    check_header(object);
    bool offline = (mode & CACHE_OFFLINE) != 0;
    if ((object->flags & CACHE_VIOLATION) && !offline && settings.serve_violation == 0) {
        close_unlocked(object, false);
        return NULL;
    }
    return object;
}

// A found object, for reading: the object with a reference, or NULL.
// *go_on says the shared steps (header, freshness) still apply.
CACHEMAP* CacheSection::open_existing(CACHEMAP* object, bool* go_on) {
    const unsigned buffering = CACHE_WRITING | CACHE_BUFFERWAIT;
    if ((object->flags & buffering) == buffering) {
        object->refcount++;
        return object;
    }
    // Its writer is still making its file.
    if (object->file_pending && (!file_pending_wait(object) || (object->flags & CACHE_INVALID))) return NULL;
    if (object->data == NULL) {
        putlog(LOG_ERROR, "cache: failed to open cache file: %s", object->key);
        object->refcount++;
        invalidate_unlocked(object);
        return NULL;
    }
    object->refcount++;
    *go_on = true;
    return object;
}

CACHEMAP* CacheSection::create_unlocked(CONNECTION_T* connection, const char* key, int mode, time_t now) {
    CACHEMAP* object = new CACHEMAP;
    object->key = xstrdup(key);
    // The mode first: a forced object is kept whatever its rule says.
    object->flags |= static_cast<unsigned>(mode);
    select_refresh(connection, object);
    object->mtime = now;
    object->refcount = 1;
    hash_add(object);
    return object;
}

// A new object's store and parsed head (its file and first bytes follow,
// open_settled): false when refused.
bool CacheSection::prepare_new(CONNECTION_T* connection, CACHEMAP* object, const char* header_text) {
    select_store(connection, object);
    object->header = http_header_parse_response(header_text);
    if (object->header == NULL) {
        putlog(LOG_ERROR, "cache: corrupt object: %s", object->key);
        return false;
    }
    object->terms = freshness_terms(object->header);
    object->header_offset = strlen(header_text);
    uint64_t maxsize = settings.maxsize;
    const HEADER* head = object->header;
    if ((head->flags & HEADER_HAS_LENGTH) && maxsize != 0 && head->content_length > maxsize &&
        !(object->flags & CACHE_FORCE)) {
        putlog(LOG_CACHE, "cache: file size: %llu exceeds maxsize: %llu", ull(head->content_length), ull(maxsize));
        return false;
    }
    return true;
}

bool CacheSection::head_add(CACHEMAP* object, const char* header_text) {
    return reserve_outside(object, object->header_offset) &&
           add_unlocked(object, header_text, object->header_offset) != CACHE_ADD_FAILED;
}

// A mapped object's head parsed from its mapping: false when it has none.
bool CacheSection::prepare_read(CACHEMAP* object) {
    if (object->header != NULL) return true;
    uint64_t length = stored_head_length(object->data, std::min<uint64_t>(object->size, HEADER_MAX_SIZE));
    if (length != 0) {
        std::string text(object->data, length);
        object->header = http_header_parse_response(text.c_str());
    }
    if (object->header == NULL) {
        putlog(LOG_ERROR, "cache: corrupt object: %s", object->key);
        return false;
    }
    object->terms = freshness_terms(object->header);
    object->header_offset = length;
    return true;
}

void CacheSection::pressure_check(CACHEMAP* result, time_t now) {
    if (pressure == PRESSURE_SUSPENDED) return;
    time_t interval = clean_interval();
    if (bytes > memory_high_water() && now < last_clean + interval) {
        next_cache_set(last_clean + interval + CACHE_ADMISSION_DELAY + static_cast<time_t>(overload_factor) * 60);
        pressure = PRESSURE_SUSPENDED;
    }
    Store* store = result != NULL ? result->store.get() : NULL;
    bool store_full = store != NULL && store->over_size();
    if (store_full) store->diskfull = true;
    if (bytes > max_size() || store_full) clean();
}

CACHEMAP* CacheSection::refuse_open(CACHEMAP* object, time_t now) {
    time_t interval = clean_interval();
    if (bytes > memory_high_water() && now < last_clean + interval + 60)
        next_cache_set(last_clean + interval + CACHE_ADMISSION_DELAY);
    invalidate_unlocked(object);
    return NULL;
}

// ---- adding ----

int64_t CacheSection::add(CACHEMAP* object, const void* data, uint64_t len) {
    mutex_lock();
    int64_t result = CACHE_ADD_FAILED;
    if (!(object->flags & CACHE_INVALID) && !reserve_outside(object, len)) refuse_unlocked(object);
    else result = add_unlocked(object, data, len);
    unlock_and_run_disk();
    return result;
}

int64_t CacheSection::add_unlocked(CACHEMAP* object, const void* data, uint64_t len) {
    // A refused object takes nothing more.
    if (object->flags & CACHE_INVALID) return CACHE_ADD_FAILED;
    if (len == 0) return 0;
    if (!resize(object, len)) {
        refuse_unlocked(object);
        return CACHE_ADD_FAILED;
    }
    memcpy(object->data + object->size, data, len);
    object->size += len;
    bytes += len;
    if (object->flags & CACHE_DISK) {
        Store* store = object->store.get();
        store->bytes += len;
        if (store->over_size()) store->diskfull = true;
    }
    uint64_t maxsize = settings.maxsize;
    if (!(object->flags & CACHE_FORCE) && maxsize != 0 && object->size > maxsize) {
        putlog(LOG_DEBUG, "cache: invalidating object: file size: %llu exceeds maxsize: %llu", ull(object->size),
               ull(maxsize));
        refuse_unlocked(object);
        return CACHE_ADD_FAILED;
    }
    if (object->refcount > 1) wake_readers(object);
    clean_if_needed(object);
    return static_cast<int64_t>(len);
}

// Room in the mapping for n more bytes; n 0 trims the mapping (and file)
// to the data. False when the disk or memory refused.
bool CacheSection::resize(CACHEMAP* object, uint64_t n) {
    if (n > 0 && object->maplen >= object->size && object->maplen - object->size >= n) return true;
    if (n > UINT64_MAX - object->size - MAP_STEP) return false;
    uint64_t length = n > 0 ? mapping_length_for(object, n) : object->size;
    if (length == 0 || length == object->maplen) return true;
    return map_grow(object, length);
}

// The mapping's length for n (> 0) more bytes than the object holds.
uint64_t CacheSection::mapping_length_for(const CACHEMAP* object, uint64_t n) const {
    uint64_t wanted = object->size + n;
    uint64_t length = round_up(wanted, MAP_STEP);
    const HEADER* head = object->header;
    if (head != NULL && (head->flags & HEADER_HAS_LENGTH) && head->content_length <= UINT64_MAX - object->header_offset) {
        uint64_t announced = object->header_offset + head->content_length;
        if (announced >= wanted) length = std::min(announced, wanted + MAP_AHEAD_MAX);
    }
    return length;
}

bool CacheSection::map_grow(CACHEMAP* object, uint64_t length) {
    int fd = object->fd;
    if (fd >= 0 && length > object->reserved) {
        // Space is reserved before the mapping reaches it: a full disk then
        // refuses the object instead of faulting the process on a write.
        // The writer reserves it outside the mutex first (reserve_outside);
        // this is the fallback should a path not have.
        int error = posix_fallocate(fd, static_cast<off_t>(object->reserved),
                                    static_cast<off_t>(length - object->reserved));
        if (error != 0) {
            putlog(LOG_ERROR, "[system: posix_fallocate:%d:%s], in %s, cache: unable to resize memory map", error,
                   strerror(error), "resize");
            if (error == ENOSPC && object->store != NULL) object->store->diskfull = true;
            return false;
        }
        object->reserved = length;
    }
    void* mapped;
    const char* call;
    if (object->data == NULL) {
        call = "mmap";
        mapped = fd >= 0 ? mmap(NULL, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                         : mmap(NULL, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    } else {
        call = "p_mremap";
        mapped = p_mremap(object->data, object->maplen, length, fd);
    }
    if (mapped == MAP_FAILED) {
        int error = errno;
        putlog(LOG_ERROR, "[system: %s:%d:%s], in %s, cache: unable to create memory map", call, error,
               strerror(error), "resize");
        putlog(LOG_ADVICE, "%s error: %d [%s] Please check system memory configuration", call, error, strerror(error));
        putlog(LOG_ADVICE, "cache: memory: %lld objects, %llu bytes, Memory cache size: %llu bytes, Memory free extra: "
               "%llu bytes", static_cast<long long>(objects), ull(bytes), ull(max_size()), ull(free_extra()));
        return false;
    }
    bool fresh = object->data == NULL;
    object->data = static_cast<char*>(mapped);
    object->maplen = length;
    if (fd >= 0 && length < object->reserved) {
        disk.post([fd, length] {
            if (ftruncate(fd, static_cast<off_t>(length)) != 0)
                putlog(LOG_ERROR, "[system: ftruncate:%d:%s], in %s, cache: unable to resize memory map", errno,
                       strerror(errno), "resize");
        });
        object->reserved = length;
    }
    if (fresh) mapping_counted(object);
    if (madvise(object->data, length, MADV_WILLNEED) != 0)
        putlog(LOG_DEBUG, "[system: madvise:%d:%s], in %s, cache: unable to create memory map", errno,
               strerror(errno), "resize");
    return true;
}

void CacheSection::mapping_counted(CACHEMAP* object) {
    object->flags |= CACHE_MEM;
    objects++;
    perf_mapping(true);
}

bool CacheSection::md5_check(CACHEMAP* object, const char* known) {
    if (object->store == NULL || !object->store->verify_md5) {
        strcpy(object->md5, "0");
        return true;
    }
    if ((object->flags & CACHE_WRITING) || object->md5_verified) return true;
    char digest[33];
    if (known != NULL) snprintf(digest, sizeof(digest), "%s", known);
    else md5_bytes(object->data, object->size, digest);
    object->md5_verified = true;
    if (strcmp(object->md5, "0") == 0) {
        strcpy(object->md5, digest);
        return true;
    }
    if (strcmp(object->md5, digest) == 0) return true;
    putlog(LOG_ERROR, "cache: md5 mismatch, expected: %s got: %s", object->md5, digest);
    return false;
}

// ---- closing and invalidating ----

void CacheSection::cache_close(CACHEMAP* object, bool created) {
    mutex_lock();
    close_unlocked(object, created);
    unlock_and_run_disk();
}

void CacheSection::close_unlocked(CACHEMAP* object, bool created) {
    object->refcount--;
    if (created) {
        writer_finish(object);
        return;
    }
    // A reader of an object still being written leaves it to the writer.
    if (object->flags & (CACHE_WRITING | CACHE_BUFFERWAIT)) return;
    if (object->flags & CACHE_INVALID) {
        release_if_unused(object);
        return;
    }
    touch_unlocked(object, 0);
}

// The writer's close: the object becomes complete, or goes when it is
// invalid, short of its announced length, or below the minimum size.
void CacheSection::writer_finish(CACHEMAP* object) {
    HEADER* head = object->header;
    uint64_t body = object->size - object->header_offset;
    if (!(object->flags & CACHE_INVALID) && head != NULL && (head->flags & HEADER_HAS_LENGTH) &&
        head->content_length != body) {
        putlog(LOG_WARNING, "cache: %s ended after %llu of %llu bytes", object->key, ull(body),
               ull(head->content_length));
        mark_invalid(object);
    }
    if (!(object->flags & CACHE_INVALID) && head != NULL) {
        head->flags |= HEADER_HAS_LENGTH;
        head->content_length = body;
        head->chunked = 0;
        resize(object, 0);
        msync(object->data, object->size, MS_ASYNC);
    }
    file_close_later(object);
    object->flags &= ~(CACHE_WRITING | CACHE_BUFFERWAIT);
    uint64_t minsize = settings.minsize;
    if (!(object->flags & (CACHE_INVALID | CACHE_FORCE)) && object->size < minsize) {
        putlog(LOG_DEBUG, "cache: file size: %llu less than minsize: %llu", ull(object->size), ull(minsize));
        mark_invalid(object);
    }
    if (object->flags & CACHE_INVALID) {
        wake_readers(object);
        release_if_unused(object);
        return;
    }
    md5_check(object);
    object->complete = true;
    touch_unlocked(object, 1);
    wake_readers(object);
}

void CacheSection::invalidate(CACHEMAP* object) {
    mutex_lock();
    invalidate_unlocked(object);
    unlock_and_run_disk();
}

void CacheSection::invalidate_key(const char* key) {
    if (key == NULL) return;
    mutex_lock();
    CACHEMAP* object = hash_find(key);
    if (object != NULL && !(object->flags & CACHE_INVALID)) {
        object->refcount++;
        invalidate_unlocked(object);
    }
    unlock_and_run_disk();
}

void CacheSection::retire(CACHEMAP* object) {
    mutex_lock();
    retire_unlocked(object);
    unlock_and_run_disk();
}

// Out of the index at once, with its file: a successor may take its name
// while the caller still reads the old mapping (which keeps the data).
void CacheSection::retire_unlocked(CACHEMAP* object) {
    if (hash_find(object->key) != object) return;
    mark_invalid(object);
    hash_remove(object);
    if (!(object->flags & CACHE_DISK)) return;
    Store* store = object->store.get();
    // Queued before any call on a successor's file of the same name.
    if (store != NULL && !store->directory.empty()) disk.post([path = filename(object)] { unlink(path.c_str()); });
    if (store != NULL) {
        store->bytes = store->bytes > object->size ? store->bytes - object->size : 0;
        if (store->entries > 0) store->entries--;
    }
    object->flags &= ~CACHE_DISK;
}

CACHEMAP* CacheSection::renew(CONNECTION_T* connection, CACHEMAP* object, const char* header_text) {
    // What the successor keeps of the old object's state.
    const unsigned kept = CACHE_CLEAN | CACHE_FORCE | CACHE_DISCARD;
    std::string key = object->key;
    mutex_lock();
    CACHEMAP* renewed = NULL;
    const char* body = NULL;
    uint64_t length = 0;
    if (object->complete && object->data != NULL && !(object->flags & CACHE_INVALID) &&
        hash_find(object->key) == object) {
        body = object->data + object->header_offset;
        length = object->size - object->header_offset;
        retire_unlocked(object);
        time_t now = utc_time(NULL);
        bool refused = false;
        renewed = open_settled(connection, key.c_str(), hash_find(key.c_str()), header_text,
                               CACHE_WRITING | (object->flags & kept), now, &refused);
        if (!refused) pressure_check(renewed, now);
    }
    unlock_and_run_disk();
    if (renewed == NULL) return NULL;
    // A complete object does not move while it is referenced: its body is
    // copied without the mutex, a piece at a time.
    for (uint64_t done = 0; done < length;) {
        uint64_t piece = std::min(length - done, RENEW_PIECE);
        if (add(renewed, body + done, piece) == CACHE_ADD_FAILED) break;
        done += piece;
    }
    cache_close(renewed, true);
    return cache_open(connection, key.c_str(), NULL, 0);
}

// Marks the object invalid, the caller keeping its reference: a writer
// that is still adding data learns it at its next add.
void CacheSection::mark_invalid(CACHEMAP* object) {
    if (!(object->flags & CACHE_INVALID)) {
        putlog(LOG_DEBUG, "cache: invalidated: %s", object->key);
        object->flags |= CACHE_INVALID;
        journal_add(object);
    }
    object->flags &= ~CACHE_WRITING;
    wake_readers(object);
}

// The add was refused: the object is invalid, the writer keeps its
// reference until it closes.
void CacheSection::refuse_unlocked(CACHEMAP* object) {
    mark_invalid(object);
    clean_if_needed(object);
}

void CacheSection::invalidate_unlocked(CACHEMAP* object) {
    mark_invalid(object);
    object->refcount--;
    release_if_unused(object);
}

// Frees an object nobody references: its mapping, its file, its place in
// the index.
void CacheSection::release_if_unused(CACHEMAP* object) {
    if (object->refcount > 0) return;
    if (object->data != NULL) mem_delete(object);
    file_close_later(object);
    if (object->flags & CACHE_DISK) disk_delete(object);
    hash_remove(object);
    cache_free(object);
}

void CacheSection::mem_delete(CACHEMAP* object) {
    if (object->data == NULL) return;
    http_header_free(object->header);
    object->header = NULL;
    madvise(object->data, object->maplen, MADV_DONTNEED);
    munmap(object->data, object->maplen);
    object->data = NULL;
    object->maplen = 0;
    bytes = bytes > object->size ? bytes - object->size : 0;
    objects--;
    perf_mapping(false);
    object->flags &= ~CACHE_MEM;
}

// The object's file descriptor is closed once the calls queued before on
// it have run.
void CacheSection::file_close_later(CACHEMAP* object) {
    if (object->fd < 0) return;
    int fd = object->fd;
    object->fd = -1;
    disk.post([fd] { close(fd); });
}

void CacheSection::cache_free(CACHEMAP* object) {
    file_close_later(object);
    http_header_free(object->header);
    free(object->key);
    delete object;
}

// ---- times ----

void CacheSection::touch_unlocked(CACHEMAP* object, int also_mtime) {
    time_t now = utc_time(NULL);
    object->atime = now;
    // Access times are kept to the second: a second read within the same
    // second would write the same times to the file and the same line to
    // the journal again, on every hit.
    if (also_mtime != 1 && object->touched == now) return;
    object->touched = now;
    if (also_mtime == 1) object->mtime = now;
    if (object->store != NULL && (object->flags & CACHE_DISK)) {
        std::array<struct timespec, 2> times;
        times[0].tv_sec = object->atime - gmtoffset;
        times[0].tv_nsec = 0;
        times[1].tv_sec = object->mtime - gmtoffset;
        times[1].tv_nsec = 0;
        disk.post([path = filename(object), times] {
            utimensat(AT_FDCWD, path.c_str(), times.data(), AT_SYMLINK_NOFOLLOW);
        });
    }
    journal_add(object);
}

void CacheSection::touch(CACHEMAP* object, int also_mtime) {
    mutex_lock();
    touch_unlocked(object, also_mtime);
    unlock_and_run_disk();
}

void CacheSection::validated(CACHEMAP* object) {
    mutex_lock();
    object->flags &= ~CACHE_VALIDATE;
    touch_unlocked(object, 1);
    unlock_and_run_disk();
}

void CacheSection::wake_readers(CACHEMAP* object) { object->cond.notify_all(); }

void CacheSection::clean_if_needed(const CACHEMAP* object) {
    bool store_full = object->store != NULL && object->store->over_size();
    if (store_full || bytes > max_size()) clean();
}
