#pragma once
// Disk stores of the object cache: a directory per store with one file per
// object ("%s/%.2x/%s": the directory, the key's bucket of 256, the MD5 of
// the key) and a journal, an append-only text file of object states from
// which the index is rebuilt at start-up. This header holds the store rule
// and the journal's line format; CacheSection (engine/cache.h) does the
// rest, its file-system calls through its DiskQueue (disk_queue.h).

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "config/field.h"
#include "config/rules/rule.h"
#include "engine/cache/freshness.h"

// The most a journal line may take, newline included; longer lines are
// refused when read.
constexpr size_t JOURNAL_LINE_MAX = 8192;
// Keys longer than this are not cached: their journal line must fit.
constexpr size_t CACHE_KEY_MAX = 4096;
// Lines appended before the journal is rewritten, when the section says 0.
constexpr unsigned JOURNAL_MAX_DEFAULT = 128000;
// A journal is rewritten at most this often (seconds).
constexpr time_t JOURNAL_REWRITE_INTERVAL = 30;

// One disk store: [0] enabled, [1] comment, [2] profiles, [3] directory,
// [4] size, [5] free_extra, [6] verify_md5; then the running state.
class Store {
public:
    explicit Store(const FieldVector& fields);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Usable for new objects: enabled, with a directory and a size.
    bool usable() const { return head.enabled != 0 && !directory.empty() && size != 0; }
    bool over_size() const { return bytes > size; }
    // bytes x 100 / size, 0 for a store without size.
    unsigned used_percent() const;
    // Flushes and closes the append descriptor of the journal. Like every
    // use of journal_fd, only from a call of the cache's disk queue, or
    // where nothing runs that queue.
    void journal_close();

    RuleHead head;
    std::string directory;
    uint64_t size;
    uint64_t free_extra;
    int verify_md5;

    int journal_fd;
    unsigned journal_lines;
    int64_t entries;
    uint64_t bytes;
    bool diskfull;
    time_t journal_time;
    uint64_t target;
};

// The fields of a store rule.
const FieldTable<Store>& store_fields();

// The state of one object as a journal line gives it.
struct JournalRecord {
    int flags = 0;
    std::string key;
    uint64_t size = 0;
    time_t mtime = 0;
    time_t atime = 0;
    bool has_ages = false;  // fields 6 to 9 were present
    RefreshAges ages;
    std::string md5 = "0";  // 32 lowercase hex digits, or "0" when unknown
};

// The line, ending in a newline; empty for a key that a line cannot carry.
std::string journal_line_format(const JournalRecord& record);
// Parses one line (with or without its newline): false, leaving *record
// unspecified, for a line that is not a valid journal line.
bool journal_line_parse(const std::string& line, JournalRecord* record);

// Whether a key may name a cached object: not empty, within CACHE_KEY_MAX,
// and free of control bytes (the journal is tab- and line-separated).
bool cache_key_usable(std::string_view key);
// The object file of a key in a store directory: "%s/%.2x/%s".
std::string cache_file_path(const std::string& directory, const std::string& key);
// The same file named inside its store: "%.2x/%s".
std::string cache_file_name(const std::string& key);
// The bucket directory of that file: "%s/%.2x".
std::string cache_bucket_path(const std::string& directory, const std::string& key);
