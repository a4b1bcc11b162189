#pragma once
// The object cache: HTTP and FTP responses kept as memory-mapped objects
// (the stored response head followed by the body), optionally backed by a
// file in a disk store, found by their URL in an in-memory index. One
// request writes an object while others already read it; readers wait on
// the object's condition for more data. The section "cache" holds the
// switches and sizes, the disk stores and the refresh rules; its mutex
// guards every object, the index and the counters.
//
// Rules the code keeps: no socket write while the mutex is held (a
// complete object never moves while referenced, so it is written from its
// mapping after the mutex is released; an object still being written is
// copied out a block at a time); no call on the journal, nor on the object
// files' times, truncation or closing, under the mutex either (they are
// queued in order, and run on the helper pool once it is let go); nothing
// a server or the disk does ends the process (a failing file or mapping
// refuses the object, and the transfer goes on uncached); truncated
// transfers never become objects.

#include <pthread.h>

#include <cstdint>
#include <ctime>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "config/section.h"
#include "engine/cache/cache_store.h"
#include "engine/cache/disk_queue.h"
#include "engine/cache/freshness.h"

class Filebuf;
struct CONNECTION_T;
struct HEADER;

// Object flags (CACHEMAP.flags).
constexpr unsigned CACHE_WRITING = 0x1;       // a writer is still adding data
constexpr unsigned CACHE_INVALID = 0x2;       // never served; freed with its last reference
constexpr unsigned CACHE_EXPIRED = 0x4;       // stale by the freshness rules
constexpr unsigned CACHE_VALIDATE = 0x8;      // revalidation asked for
constexpr unsigned CACHE_PREFETCHED = 0x10;   // stored by the prefetcher
constexpr unsigned CACHE_VIOLATION = 0x20;    // the response forbade caching
constexpr unsigned CACHE_OFFLINE = 0x40;      // open mode: offline or diagnostic look-up
constexpr unsigned CACHE_DISK = 0x80;         // has a file in its store
constexpr unsigned CACHE_MEM = 0x100;         // mapped in memory
constexpr unsigned CACHE_COND = 0x200;        // cond is initialised
constexpr unsigned CACHE_CLEAN = 0x400;       // checked by an antivirus adapter
constexpr unsigned CACHE_BUFFERWAIT = 0x800;  // a buffered download others wait for
constexpr unsigned CACHE_DISCARD = 0x1000;    // temporary, dropped 60 s after mtime
constexpr unsigned CACHE_FORCE = 0x2000;      // kept whatever the sizes and rules say

constexpr int CACHE_ADD_FAILED = -1;

// Memory pressure (CacheSection.pressure).
constexpr int PRESSURE_NONE = 0;
constexpr int PRESSURE_DEFERRED = 1;
constexpr int PRESSURE_UNDERDIMENSIONED = 2;
constexpr int PRESSURE_SUSPENDED = 3;

// How a new object chooses its store (store_policy).
constexpr int STORE_SELECT_BYTES = 0;
constexpr int STORE_SELECT_PERCENT = 1;

// Buckets of the index.
constexpr int CACHE_HASHSIZE = 104729;
// New objects are admitted only from next_cache + this many seconds on.
constexpr time_t CACHE_ADMISSION_DELAY = 120;
// next_cache at start-up is the start time plus this.
constexpr time_t CACHE_STARTUP_DELAY = 60;
// A temporary (CACHE_DISCARD) object lives this long after its mtime.
constexpr time_t CACHE_DISCARD_AGE = 60;

// One cached object. Created by an open (or a journal line), freed when it
// is invalid and its last reference goes, or when cleaning drops it.
struct CACHEMAP {
    CACHEMAP();
    ~CACHEMAP() = default;
    CACHEMAP(const CACHEMAP&) = delete;
    CACHEMAP& operator=(const CACHEMAP&) = delete;

    FlowCondition cond;    // notified on new data, the writer's close and invalidation
    int fd;                // the object file while it is written; -1 otherwise
    char* key;             // the URL; unique in the index
    char* data;            // the mapping: stored head, then body; NULL when unmapped
    int refcount;          // references held by open users
    uint64_t size;         // bytes stored (head + body)
    uint64_t maplen;       // length of the mapping
    uint64_t reserved;     // bytes of the file reserved on disk
    uint64_t header_offset;  // length of the stored head = start of the body
    unsigned flags;
    HEADER* header;        // the parsed stored head; NULL until parsed
    std::shared_ptr<Store> store;  // NULL: a memory-only object
    char md5[33];          // of the stored bytes, or "0" when unknown
    bool md5_verified;     // checked against the file in this run
    bool file_pending;     // its file is made or mapped outside the mutex: openers wait on cond
    bool complete;         // the writer finished it whole (or it came from a journal)
    time_t atime;          // last access
    time_t mtime;          // stored, completed or last validated
    time_t expires;        // absolute expiry; 0 = none
    time_t fresh_until;    // heuristic expiry; 0 = none
    time_t last_modified;  // parsed Last-Modified; 0 = none
    time_t touched;        // the last access written to the file and the journal
    RefreshAges ages;      // min_age, max_age, validate_age, lm_factor of its rule
    FreshnessTerms terms;  // what the parsed head says about freshness; read with it
};

// The fields of an object as one moment under the mutex saw them.
struct CacheSnapshot {
    unsigned flags = 0;
    bool complete = false;
    uint64_t size = 0;
    uint64_t header_offset = 0;
    time_t atime = 0;
    time_t mtime = 0;
    time_t expires = 0;
    time_t fresh_until = 0;
    time_t last_modified = 0;
    RefreshAges ages;
    int64_t stored_age = 0;              // the Age it was stored with
    bool revalidate_when_stale = false;  // never served stale
    std::string md5;
    std::string store_directory;  // empty for a memory-only object
    bool has_length = false;      // the stored head announced a Content-Length
    uint64_t content_length = 0;
    uint64_t body_size() const { return size > header_offset ? size - header_offset : 0; }
};

// The section-level values.
struct CacheSettings {
    int enabled = 0;
    int serve_violation = 0;
    uint64_t max_size = 0;
    uint64_t free_extra = 0;
    uint64_t minsize = 0;
    uint64_t maxsize = 0;
    int prefetch_window = 0;
    int icpport = 0;
    int icptimeout = 0;
    int store_policy = 0;
    unsigned journal_max = 0;
    unsigned clean_interval = 0;
};

class CacheSection : public Section {
public:
    CacheSection();
    ~CacheSection() override;
    void update() override;

    // ---- objects ----
    // A referenced object, or NULL. mode CACHE_WRITING creates an object
    // from the response head text (other bits are flags of the new
    // object); without it the key is looked up (CACHE_OFFLINE also serves
    // objects the server forbade to cache).
    CACHEMAP* cache_open(CONNECTION_T* connection, const char* key, const char* header_text, int mode);
    // Appends body data: len, or CACHE_ADD_FAILED when the object was
    // refused (it is then invalid, and takes nothing more).
    int64_t add(CACHEMAP* object, const void* data, uint64_t len);
    // Drops the caller's reference; `created` is true for the writer,
    // whose close makes the object complete.
    void cache_close(CACHEMAP* object, bool created);
    // Gives up the caller's reference and makes the object invalid.
    void invalidate(CACHEMAP* object);
    // After a successful revalidation: fresh times, a journal line.
    void validated(CACHEMAP* object);
    // A revalidated object whose head changed: a new object with that head
    // and the same body takes its place, referenced for reading (NULL when
    // none could be made, or it may not be served). The old one, still
    // referenced by the caller, is no longer found.
    CACHEMAP* renew(CONNECTION_T* connection, CACHEMAP* object, const char* header_text);
    // The object is no longer found, nor kept; the caller's reference still
    // reads it.
    void retire(CACHEMAP* object);
    // The object of that key, if any, becomes invalid.
    void invalidate_key(const char* key);
    void touch(CACHEMAP* object, int also_mtime);

    // ---- reading ----
    // Up to max body bytes from `offset` of the body, waiting while the
    // writer has not got that far: the count, 0 at the end of a complete
    // object, -1 when the object became invalid (its writer failed).
    int read_at(CACHEMAP* object, uint64_t offset, char* buf, int max);
    // The whole body in a new buffer, waiting for the writer; NULL when the
    // writer failed.
    Filebuf* read_filebuf(CACHEMAP* object);
    // Writes the body to the client (side 0) or server (side 1) socket:
    // the bytes handed to it, or -1 when the socket or the writer failed.
    int64_t send(CACHEMAP* object, CONNECTION_T* connection, int side);
    // The progress page of a buffered download ("downloading").
    void send_status(CONNECTION_T* connection, CACHEMAP* object);
    // The stored head text, copied.
    std::string header_text(CACHEMAP* object);
    // A copy of the object's parsed stored head (the caller frees it), or
    // NULL when it has none: what parsing header_text() again would give,
    // without the parse.
    HEADER* stored_head_copy(CACHEMAP* object);
    CacheSnapshot snapshot(CACHEMAP* object);
    // The same but for md5 and store_directory, left empty: what the road
    // reads on every hit, without a copy of either text.
    CacheSnapshot state(CACHEMAP* object);

    // ---- state ----
    bool exists(const char* key);
    // The reference count; 1 (the caller alone) also makes the object invalid.
    int refcount(CACHEMAP* object);
    unsigned flag_get(CACHEMAP* object);
    unsigned flag_set(CACHEMAP* object, unsigned bits);
    unsigned flag_unset(CACHEMAP* object, unsigned bits);
    // The names of the set flags in bit order, ", "-separated (a new string).
    char* flag_string(CACHEMAP* object);
    static std::string flag_names(unsigned flags);
    int icpport_get() const;
    int icptimeout_get() const;

    // ---- freshness ----
    // Whether the request's Cache-Control makes the object stale for this
    // request (the decision stays with the request).
    bool check(CACHEMAP* object, const HEADER* request);

    // ---- stores, journal, cleaning ----
    void unlink_list_add(const std::string& path);
    void unlink_list_zap(const std::string& path);
    // The body of the deletion thread; never returns.
    void unlink_thread();
    // Files waiting for the deletion thread.
    int unlink_pending();
    // Totals for pages and tests, under the mutex.
    uint64_t bytes_get();
    int64_t objects_get();
    int pressure_get();

private:
    // Everything below runs with the section mutex held.
    // `found` is the key's object in the index, or NULL.
    CACHEMAP* open_unlocked(CONNECTION_T* connection, const char* key, CACHEMAP* found, const char* header_text,
                            int mode, time_t now, bool* refused);
    // open_unlocked, and for a new object its file and its head: the
    // mutex is let go while the file is made.
    CACHEMAP* open_settled(CONNECTION_T* connection, const char* key, CACHEMAP* found, const char* header_text,
                           int mode, time_t now, bool* refused);
    CACHEMAP* open_existing(CACHEMAP* object, bool* go_on);
    CACHEMAP* create_unlocked(CONNECTION_T* connection, const char* key, int mode, time_t now);
    bool prepare_new(CONNECTION_T* connection, CACHEMAP* object, const char* header_text);
    bool prepare_read(CACHEMAP* object);
    void pressure_check(CACHEMAP* result, time_t now);
    CACHEMAP* refuse_open(CACHEMAP* object, time_t now);
    int64_t add_unlocked(CACHEMAP* object, const void* data, uint64_t len);
    // The object files' calls that take the disk's time, run on the disk
    // queue with the mutex let go (cache_files.cpp).
    void call_outside_mutex(DiskQueue::Call call);
    bool file_create_outside(CACHEMAP* object);
    bool reserve_outside(CACHEMAP* object, uint64_t n);
    bool map_stored_outside(const char* key, CACHEMAP** found);
    bool file_pending_wait(CACHEMAP* object);
    uint64_t mapping_length_for(const CACHEMAP* object, uint64_t n) const;
    bool head_add(CACHEMAP* object, const char* header_text);
    bool resize(CACHEMAP* object, uint64_t n);
    bool map_grow(CACHEMAP* object, uint64_t length);
    void mapping_counted(CACHEMAP* object);
    void refuse_unlocked(CACHEMAP* object);
    void close_unlocked(CACHEMAP* object, bool created);
    void writer_finish(CACHEMAP* object);
    void mark_invalid(CACHEMAP* object);
    void invalidate_unlocked(CACHEMAP* object);
    void retire_unlocked(CACHEMAP* object);
    void release_if_unused(CACHEMAP* object);
    void mem_delete(CACHEMAP* object);
    void cache_free(CACHEMAP* object);
    // digest: of the object's bytes when the caller has it, else NULL.
    bool md5_check(CACHEMAP* object, const char* digest = NULL);
    void touch_unlocked(CACHEMAP* object, int also_mtime);
    void wake_readers(CACHEMAP* object);
    void clean_if_needed(const CACHEMAP* object);

    void state_locked(const CACHEMAP* object, CacheSnapshot* view) const;
    void select_refresh(CONNECTION_T* connection, CACHEMAP* object);
    void check_header(CACHEMAP* object);

    void select_store(CONNECTION_T* connection, CACHEMAP* object);
    void journal_add(CACHEMAP* object);
    // The journal rewritten from the index: queued, or (for a store that
    // no queued call uses yet) at once.
    void journal_write(const std::shared_ptr<Store>& store, bool at_once = false);
    std::string journal_text(const Store* store);
    void file_close_later(CACHEMAP* object);
    // Lets the mutex go, then runs the disk calls the locked part queued.
    void unlock_and_run_disk();
    void journal_read(Store* store);
    void journal_apply(Store* store, const std::shared_ptr<Store>& owner, const JournalRecord& record);
    void journal_settle(Store* store);
    void disk_delete(CACHEMAP* object);
    void stores_update();
    std::string filename(const CACHEMAP* object) const;

    void clean();
    void clean_deferred(time_t now, time_t interval);
    void clean_pass(time_t threshold, time_t now);
    void clean_object(CACHEMAP* object, time_t threshold, time_t now);
    void clean_log(const char* when);

    void hash_add(CACHEMAP* object);
    CACHEMAP* hash_find(const char* key) const;
    void hash_remove(CACHEMAP* object);
    // Calls f(object) for every object in index order; f may free the
    // object it is given, and no other.
    template <typename F>
    void index_walk(F f);

    // Option values (the caller holds the mutex).
    bool enabled() const;
    uint64_t max_size() const;
    uint64_t free_extra() const;
    // max_size − free_extra, 0 when the reserve is the larger.
    uint64_t memory_high_water() const;
    time_t clean_interval() const;
    void next_cache_set(time_t when);

    CacheSettings settings;
    std::vector<std::shared_ptr<Store>> stores;
    // The stores' file-system calls, queued under the mutex and run
    // after it is let go.
    DiskQueue disk;
    std::vector<Refresh> refreshes;

    int hashsize;
    std::vector<std::list<CACHEMAP*>> cachemaplist;
    uint64_t bytes;   // of every mapped object
    int64_t objects;  // mapped objects
    time_t last_clean;
    int pressure;
    bool cleaning;

    pthread_mutex_t unlink_mutex;
    pthread_cond_t unlink_cond;
    std::list<std::string> unlink_list;
    int unlink_count;
};

template <typename F>
void CacheSection::index_walk(F f) {
    for (auto& chain : cachemaplist) {
        for (auto node = chain.begin(); node != chain.end();) {
            CACHEMAP* object = *node;
            ++node;  // taken first: f may remove the object
            f(object);
        }
    }
}

extern CacheSection* cache_section;

// The admission gate: no new object while now < next_cache + 120, read and
// written under the lock no_cache.
extern time_t next_cache;
extern pthread_rwlock_t no_cache;

// The thread that deletes queued object files (started at start-up).
void* unlink_thread(void* arg);

// The key of the request's object: its URL, with the scheme "https" when
// it is fetched over TLS; empty when the request's URL cannot be a key.
std::string cache_key(const CONNECTION_T* connection);
// The same for a request head, fetched over TLS or not.
std::string cache_key_of(const HEADER* request, bool over_tls);
