// Disk stores: the store rules, choosing a store for a new object, the
// journal (its line format, appending, rewriting through "journal.new",
// reading it back at start-up), what a configuration change does to the
// stores, and the thread that deletes object files.

#include "engine/cache/cache_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/compat.h"
#include "core/hash.h"
#include "core/log.h"
#include "core/mem.h"
#include "core/misc.h"
#include "core/number.h"
#include "core/timeutil.h"
#include "engine/cache/cache.h"
#include "engine/net/connection.h"

namespace {

// Every flag a journal line may carry; other bits are dropped.
constexpr unsigned JOURNAL_FLAGS = 0x3fff;
constexpr size_t JOURNAL_FIELDS_MIN = 5;
constexpr size_t JOURNAL_FIELDS_AGES = 9;
constexpr size_t JOURNAL_FIELDS_MAX = 10;

// Milliseconds between two deletions, so that many do not stall the disk.
constexpr useconds_t UNLINK_PAUSE_US = 10000;

bool parse_u64(const std::string& text, uint64_t most, uint64_t* out) {
    uint64_t value;
    if (!number_parse(text, 10, &value) || value > most) return false;
    *out = value;
    return true;
}

bool parse_flags(const std::string& text, int* out) {
    bool negative = !text.empty() && text[0] == '-';
    uint64_t magnitude;
    if (!parse_u64(negative ? text.substr(1) : text, 2147483647u, &magnitude)) return false;
    int value = static_cast<int>(magnitude);
    *out = static_cast<int>((negative ? -value : value) & static_cast<int>(JOURNAL_FLAGS));
    return true;
}

bool parse_time(const std::string& text, time_t* out) {
    uint64_t value;
    if (!parse_u64(text, static_cast<uint64_t>(INT64_MAX / 2), &value)) return false;
    *out = static_cast<time_t>(value);
    return true;
}

bool parse_age(const std::string& text, unsigned* out) {
    uint64_t value;
    if (!parse_u64(text, UINT32_MAX, &value)) return false;
    *out = static_cast<unsigned>(value);
    return true;
}

bool is_md5_text(const std::string& text) {
    if (text == "0") return true;
    if (text.size() != 32) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::vector<std::string> split_tabs(const std::string& line) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) return fields;
        start = tab + 1;
    }
}

void fsync_directory(const std::string& directory) {
    int fd = s_open(directory.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

bool write_whole(int fd, const std::string& text) {
    size_t written = 0;
    while (written < text.size()) {
        ssize_t n = write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        written += static_cast<size_t>(n);
    }
    return true;
}

// The next line without its newline, at most JOURNAL_LINE_MAX bytes of it
// kept: false at the end of the file. A longer line, or one holding a NUL
// byte, is read to its end and marked refused.
bool journal_line_next(FILE* in, std::string* line, bool* refused) {
    line->clear();
    *refused = false;
    bool any = false;
    int c;
    while ((c = getc_unlocked(in)) != EOF) {
        any = true;
        if (c == '\n') return true;
        if (c == '\0' || line->size() >= JOURNAL_LINE_MAX) *refused = true;
        else line->push_back(static_cast<char>(c));
    }
    return any;
}

// A directory that holds nothing: a store that has never kept an object,
// whose missing journal loses nothing.
bool directory_empty(const std::string& path) {
    DIR* directory = s_opendir(path.c_str());
    if (directory == NULL) return false;
    bool empty = true;
    while (struct dirent* entry = readdir(directory)) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
            empty = false;
            break;
        }
    }
    closedir(directory);
    return empty;
}

JournalRecord record_of(const CACHEMAP* object) {
    JournalRecord record;
    record.flags = static_cast<int>(object->flags);
    record.key = object->key;
    record.size = object->size;
    record.mtime = object->mtime;
    record.atime = object->atime;
    record.has_ages = true;
    record.ages = object->ages;
    record.md5 = object->md5;
    return record;
}

}  // namespace

// ---- store rules and names ----

const FieldTable<Store>& store_fields() {
    static const FieldTable<Store> table = fields_join(rule_head_fields<Store, &Store::head>(), {
        bind<&Store::directory>("directory", STRING),
        bind<&Store::size>("size", LONG_FILE_SIZE),
        bind<&Store::free_extra>("free_extra", LONG_FILE_SIZE),
        bind<&Store::verify_md5>("verify_md5", BOOL),
    });
    return table;
}

Store::Store(const FieldVector& fields)
    : size(0),
      free_extra(0),
      verify_md5(0),
      journal_fd(-1),
      journal_lines(0),
      entries(0),
      bytes(0),
      diskfull(false),
      journal_time(0),
      target(0) {
    fields_read(store_fields(), fields, this);
    while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
}

Store::~Store() { journal_close(); }

unsigned Store::used_percent() const {
    return size == 0 ? 0 : static_cast<unsigned>(static_cast<double>(bytes) * 100 / static_cast<double>(size));
}

void Store::journal_close() {
    if (journal_fd < 0) return;
    fsync(journal_fd);
    close(journal_fd);
    journal_fd = -1;
}

bool cache_key_usable(std::string_view key) {
    if (key.empty() || key.size() > CACHE_KEY_MAX) return false;
    for (char c : key) {
        unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) return false;
    }
    return true;
}

namespace {

std::string bucket_name(const std::string& key) {
    char bucket[8];
    snprintf(bucket, sizeof(bucket), "%.2x", hash_key(256, key.c_str()));
    return bucket;
}

}  // namespace

std::string cache_bucket_path(const std::string& directory, const std::string& key) {
    return directory + "/" + bucket_name(key);
}

std::string cache_file_name(const std::string& key) {
    char digest[33];
    md5_string(key.c_str(), digest);
    return bucket_name(key) + "/" + digest;
}

std::string cache_file_path(const std::string& directory, const std::string& key) {
    return directory + "/" + cache_file_name(key);
}

std::string CacheSection::filename(const CACHEMAP* object) const {
    return cache_file_path(object->store->directory, object->key);
}

// ---- journal lines ----

std::string journal_line_format(const JournalRecord& r) {
    if (!cache_key_usable(r.key) || !is_md5_text(r.md5)) return "";
    char head[64];
    snprintf(head, sizeof(head), "%d\t", r.flags);
    char tail[256];
    snprintf(tail, sizeof(tail), "\t%" PRIu64 "\t%lld\t%lld\t%u\t%u\t%u\t%u\t%s\n", r.size,
             static_cast<long long>(r.mtime), static_cast<long long>(r.atime), r.ages.min_age, r.ages.max_age,
             r.ages.validate_age, r.ages.lm_factor, r.md5.c_str());
    return head + r.key + tail;
}

bool journal_line_parse(const std::string& text, JournalRecord* r) {
    std::string line = text;
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (line.size() >= JOURNAL_LINE_MAX) return false;
    std::vector<std::string> fields = split_tabs(line);
    size_t count = fields.size();
    if (count < JOURNAL_FIELDS_MIN || count > JOURNAL_FIELDS_MAX) return false;
    if (!parse_flags(fields[0], &r->flags) || !cache_key_usable(fields[1])) return false;
    r->key = fields[1];
    if (!parse_u64(fields[2], NUMBER_MAX, &r->size) || !parse_time(fields[3], &r->mtime) ||
        !parse_time(fields[4], &r->atime))
        return false;
    r->has_ages = count >= JOURNAL_FIELDS_AGES;
    if (r->has_ages && (!parse_age(fields[5], &r->ages.min_age) || !parse_age(fields[6], &r->ages.max_age) ||
                        !parse_age(fields[7], &r->ages.validate_age) || !parse_age(fields[8], &r->ages.lm_factor)))
        return false;
    r->md5 = "0";
    if (count == JOURNAL_FIELDS_MAX) {
        if (!is_md5_text(fields[9])) return false;
        r->md5 = fields[9];
    }
    return true;
}

// ---- choosing a store ----

void CacheSection::select_store(CONNECTION_T* connection, CACHEMAP* object) {
    object->store.reset();
    int policy = settings.store_policy;
    if (policy != STORE_SELECT_BYTES && policy != STORE_SELECT_PERCENT) return;
    static const StringList no_profiles;
    const StringList& profiles = connection != NULL ? connection->profiles : no_profiles;
    std::shared_ptr<Store> best;
    uint64_t best_value = 0;
    for (const std::shared_ptr<Store>& store : stores) {
        if (!store->usable()) continue;
        if (store->over_size()) store->diskfull = true;
        if (!store->head.takes_part(profiles)) continue;
        uint64_t value = policy == STORE_SELECT_BYTES ? store->bytes : store->used_percent();
        if (best == NULL || value < best_value) {
            best = store;
            best_value = value;
        }
    }
    object->store = best;
}

// ---- the journal ----

namespace {

// Appends one line to the store's journal, opening it first when needed.
void journal_append(Store* store, const std::string& line) {
    if (store->journal_fd < 0) {
        std::string path = store->directory + "/journal";
        int fd = s_open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0644);
        if (fd < 0) return;
        putlog(LOG_CACHE, "opened new %s/journal [%d]", store->directory.c_str(), fd);
        store->journal_fd = fd;
    }
    if (!line.empty() && !write_whole(store->journal_fd, line))
        putlog(LOG_ERROR, "[system: write:%d:%s], in %s, cache: failed to write to [%d] %s/journal", errno,
               strerror(errno), "journal_add", store->journal_fd, store->directory.c_str());
}

// Replaces the store's journal with `text` through "journal.new": a
// journal that did not reach the disk whole never replaces one that did.
void journal_replace(Store* store, const std::string& text) {
    std::string journal = store->directory + "/journal";
    std::string fresh = journal + ".new";
    int fd = s_open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
    if (fd < 0) return;
    putlog(LOG_CACHE, "writing journal for %s", store->directory.c_str());
    bool written = write_whole(fd, text) && fsync(fd) == 0;
    written = close(fd) == 0 && written;
    if (!written) {
        putlog(LOG_ERROR, "[system: write:%d:%s], in %s, cache: failed to write to [%d] %s/journal", errno,
               strerror(errno), "journal_write", fd, store->directory.c_str());
        unlink(fresh.c_str());
        return;
    }
    store->journal_close();
    if (rename(fresh.c_str(), journal.c_str()) != 0)
        putlog(LOG_ERROR, "[system: rename:%d:%s], in %s, cache: unable to rename journal for %s", errno,
               strerror(errno), "journal_write", store->directory.c_str());
    fsync_directory(store->directory);
}

}  // namespace

void CacheSection::journal_add(CACHEMAP* object) {
    Store* store = object->store.get();
    if (store == NULL || !(object->flags & CACHE_DISK)) return;
    std::string line = journal_line_format(record_of(object));
    disk.post([owner = object->store, line] { journal_append(owner.get(), line); });
    store->journal_lines++;
    unsigned most = settings.journal_max;
    if (store->journal_lines >= (most != 0 ? most : JOURNAL_MAX_DEFAULT)) journal_write(object->store);
}

std::string CacheSection::journal_text(const Store* store) {
    std::string text;
    index_walk([&](CACHEMAP* object) {
        if (object->store.get() == store && (object->flags & CACHE_DISK)) text += journal_line_format(record_of(object));
    });
    return text;
}

void CacheSection::journal_write(const std::shared_ptr<Store>& store, bool at_once) {
    time_t now = utc_time(NULL);
    if (store->journal_time != 0 && now - store->journal_time < JOURNAL_REWRITE_INTERVAL) return;
    std::string text = journal_text(store.get());
    store->journal_lines = 0;
    store->journal_time = now;
    if (at_once) journal_replace(store.get(), text);
    else disk.post([store, text] { journal_replace(store.get(), text); });
}

void CacheSection::journal_read(Store* store) {
    std::shared_ptr<Store> owner;
    for (const std::shared_ptr<Store>& candidate : stores)
        if (candidate.get() == store) owner = candidate;
    std::string path = store->directory + "/journal";
    FILE* in = s_fopen(path.c_str(), "re");
    if (in == NULL) {
        path += ".new";
        in = s_fopen(path.c_str(), "re");
    }
    if (in == NULL) {
        // The rewrite that follows the reading creates the journal.
        if (directory_empty(store->directory))
            putlog(LOG_CACHE, "new store created: %s", store->directory.c_str());
        else
            putlog(LOG_WARNING, "cache: journal is missing for store: %s, all cached objects have been lost",
                   store->directory.c_str());
        return;
    }
    putlog(LOG_DEBUG, "cache: reading journal for store: %s", store->directory.c_str());
    std::string line;
    bool refused = false;
    unsigned long long number = 0;
    while (journal_line_next(in, &line, &refused)) {
        number++;
        JournalRecord record;
        if (refused || !journal_line_parse(line, &record)) {
            putlog(LOG_WARNING, "cache: refused line %llu of %s", number, path.c_str());
            continue;
        }
        journal_apply(store, owner, record);
    }
    fclose(in);
    journal_settle(store);
}

void CacheSection::journal_apply(Store* store, const std::shared_ptr<Store>& owner, const JournalRecord& record) {
    CACHEMAP* object = hash_find(record.key.c_str());
    if (object != NULL) {
        if (object->refcount > 0) return;
        if (object->store == NULL && object->data != NULL) {
            // Memory holds a newer copy than the file the line names.
            unlink_list_add(cache_file_path(store->directory, record.key));
            return;
        }
        if (object->store != NULL && object->store.get() != store && object->mtime > record.mtime) return;
    } else {
        object = new CACHEMAP;
        object->key = xstrdup(record.key.c_str());
        hash_add(object);
    }
    // A mapping keeps the size it has.
    if (object->data == NULL) object->size = record.size;
    object->atime = record.atime;
    object->flags = static_cast<unsigned>(record.flags);
    object->mtime = record.mtime;
    object->store = owner;
    if (record.has_ages) object->ages = record.ages;
    else select_refresh(NULL, object);
    strcpy(object->md5, record.md5.c_str());
}

// After the last line: objects whose last state is complete stay and are
// counted; the others go, with their files.
void CacheSection::journal_settle(Store* store) {
    const unsigned transient =
        CACHE_EXPIRED | CACHE_VALIDATE | CACHE_PREFETCHED | CACHE_VIOLATION | CACHE_MEM | CACHE_BUFFERWAIT;
    index_walk([&](CACHEMAP* object) {
        if (object->store.get() != store) return;
        if (object->refcount > 0) {
            if (object->flags & CACHE_DISK) {
                store->entries++;
                store->bytes += object->size;
            }
            return;
        }
        object->flags = (object->flags & ~transient) | CACHE_COND;
        if (object->data != NULL) object->flags |= CACHE_MEM;
        if ((object->flags & CACHE_DISK) && !(object->flags & (CACHE_WRITING | CACHE_INVALID | CACHE_DISCARD))) {
            object->complete = true;
            store->entries++;
            store->bytes += object->size;
            return;
        }
        putlog(LOG_DEBUG, "cache: object %s final state was invalid: %d", object->key, static_cast<int>(object->flags));
        hash_remove(object);
        if (object->data != NULL) mem_delete(object);
        if (object->flags & CACHE_DISK) unlink_list_add(filename(object));
        cache_free(object);
    });
}

void CacheSection::disk_delete(CACHEMAP* object) {
    Store* store = object->store.get();
    if (store != NULL) {
        if (!store->directory.empty()) unlink_list_add(filename(object));
        store->bytes = store->bytes > object->size ? store->bytes - object->size : 0;
        if (store->entries > 0) store->entries--;
    }
    object->flags &= ~CACHE_DISK;
}

// ---- configuration changes ----

void CacheSection::stores_update() {
    index_walk([&](CACHEMAP* object) {
        if (object->store == NULL) return;
        if (object->flags & CACHE_WRITING) {
            // In flight: it finishes uncached, and its file goes with it.
            mark_invalid(object);
            return;
        }
        std::shared_ptr<Store> match;
        for (const std::shared_ptr<Store>& store : stores)
            if (match == NULL && !store->directory.empty() && store->directory == object->store->directory)
                match = store;
        if (match != NULL) {
            object->store = match;
        } else if (object->refcount > 0 || object->data != NULL) {
            // The file stays, listed in its old store's journal.
            object->flags &= ~CACHE_DISK;
            object->store.reset();
        } else {
            hash_remove(object);
            cache_free(object);
        }
    });
    for (const std::shared_ptr<Store>& store : stores) {
        store->journal_time = 0;
        if (store->directory.empty()) continue;
        store->bytes = 0;
        store->entries = 0;
        journal_read(store.get());
        // Nothing queued uses the new store yet: its journal is settled now.
        journal_write(store, true);
    }
}

// ---- deleting files ----

void CacheSection::unlink_list_add(const std::string& path) {
    pthread_mutex_lock(&unlink_mutex);
    unlink_list.push_back(path);
    unlink_count++;
    pthread_cond_signal(&unlink_cond);
    pthread_mutex_unlock(&unlink_mutex);
}

void CacheSection::unlink_list_zap(const std::string& path) {
    pthread_mutex_lock(&unlink_mutex);
    for (auto entry = unlink_list.begin(); entry != unlink_list.end(); ++entry) {
        if (*entry != path) continue;
        unlink_list.erase(entry);
        if (unlink_count > 0) unlink_count--;
        break;
    }
    pthread_mutex_unlock(&unlink_mutex);
}

int CacheSection::unlink_pending() {
    pthread_mutex_lock(&unlink_mutex);
    int count = static_cast<int>(unlink_list.size());
    pthread_mutex_unlock(&unlink_mutex);
    return count;
}

void CacheSection::unlink_thread() {
    pthread_mutex_lock(&unlink_mutex);
    for (;;) {
        while (unlink_list.empty()) pthread_cond_wait(&unlink_cond, &unlink_mutex);
        // Deleted under the queue's mutex, so that a new file of the same
        // name, which takes its name out of the queue first, is never hit.
        std::string path = unlink_list.front();
        bool failed = unlink(path.c_str()) != 0;
        int before = unlink_count;
        unlink_list.pop_front();
        if (unlink_count > 0) unlink_count--;
        pthread_mutex_unlock(&unlink_mutex);
        usleep(UNLINK_PAUSE_US);
        if (failed) putlog(LOG_DEBUG, "error: cache: failed to delete file (1 of %d) %s", before, path.c_str());
        pthread_mutex_lock(&unlink_mutex);
    }
}
