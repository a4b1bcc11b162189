#pragma once
// Statistics: named counters in named groups, shown as HTML tables. One Stats
// object holds the process-wide figures (GLOBAL.stats); every access rule owns
// a smaller one that the connections it admits share, so traffic is also
// counted per user. Counters are 64-bit: byte totals and long-running counts
// pass 2^32.
//
// Every request counts in a dozen groups from every loop, so counting takes
// no lock that the loops share: values and totals are sums spread over
// per-thread slots (SpreadSum), which a count adds to without a line that
// the other loops write. A group
// without a limit is fixed: all its counters are added at start-up, before
// anything counts in it, and its list is then only read. An open-ended group
// (a limit; hosts, MIME types, users, addresses) adds and prunes counters
// while requests count, under the writer side of its own read-mostly lock;
// a count of a name it already has takes only the reader side, which writes
// no line that another CPU uses.

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/atom.h"
#include "core/spread_sum.h"

class FlowReadMostlyLock;

constexpr int STAT_GROUP_PLAIN = 0;
constexpr int STAT_GROUP_PERCENT = 1;

constexpr int STAT_PRUNE_OLDEST = 0;
constexpr int STAT_PRUNE_SMALLEST = 1;

constexpr int STAT_NUMBER = 1;
constexpr int STAT_SIZE = 2;
constexpr int STAT_STRING = 4;
constexpr int STAT_CALLBACK = 8;

// The limit of the open-ended groups (hosts, MIME types, users, addresses).
extern int STAT_LIMIT;

// The numbers of "/proc/self/statm", in its order.
struct statm_t {
    unsigned long size;
    unsigned long resident;
    unsigned long share;
    unsigned long text;
    unsigned long lib;
    unsigned long data;
    unsigned long dt;
};

typedef uint64_t (*stat_number_callback)();
typedef char* (*stat_text_callback)();

// When a counter was added or last changed, in microseconds of the
// monotonic clock (a wall-clock step must not make fresh counters look old):
// what pruning the oldest compares. Counts stamp it from every loop, so each
// thread stamps a slot of its own (as SpreadSum adds), and the stamp is the
// latest of the slots; it never moves back.
class StatStamp {
public:
    StatStamp() = default;
    StatStamp(long seconds, long microseconds) { slots_.set(seconds * MICROS_PER_SECOND + microseconds); }
    StatStamp(const StatStamp& other) { slots_.set(other.micros()); }
    // Sets the stamp, for start-up and tests, not beside counts.
    StatStamp& operator=(const StatStamp& other);

    static StatStamp now();
    bool before(const StatStamp& other) const { return micros() < other.micros(); }
    // Moves the calling thread's slot on to the clock's time now.
    void advance_to_now();

private:
    static constexpr int64_t MICROS_PER_SECOND = 1000000;
    static int64_t now_micros();
    int64_t micros() const;

    SpreadSlots<int64_t> slots_;
};

struct StatCounter {
    int flags = 0;
    std::string name;
    stat_number_callback number_callback = NULL;
    stat_text_callback text_callback = NULL;
    // What counts change is spread over lines of their own: every loop
    // counts the same names (a request, a miss, the bytes), and a search
    // that passes this counter reads only lines that stay put.
    SpreadSum value;
    // Stamped by every change in a group with a limit; a group without one
    // never prunes, and stamps only additions.
    StatStamp last_update;

    // The display text (number, byte size or the callback's text); the
    // caller frees it.
    char* Get() const;
};

class StatGroup {
public:
    StatGroup(const std::string& name, int type);
    ~StatGroup();
    // A group owns a lock: it is built in place and never copied.
    StatGroup(const StatGroup&) = delete;
    StatGroup& operator=(const StatGroup&) = delete;

    // Set at start-up: a limit makes the group open-ended.
    void Limit(int limit, int prune_mode);
    // At start-up only for a group without a limit (see the top of the file).
    bool Add(std::string_view name, int flags);
    bool Add(std::string_view name, stat_number_callback callback, int flags);
    bool Add(std::string_view name, stat_text_callback callback, int flags);
    // The counter's new value, 0 when there is no such counter. A decrement
    // stops at 0.
    uint64_t Increment(std::string_view name, uint64_t n = 1);
    uint64_t Decrement(std::string_view name, uint64_t n = 1);
    // Adds n to the number counter of that name, adding the counter first
    // (as Add does, pruning a full group) when there is none yet.
    uint64_t Count(std::string_view name, uint64_t n = 1);
    // As Increment and Count, without reading the new value back, which
    // costs a read of every slot of the counter: what requests count with.
    void Tally(std::string_view name, uint64_t n = 1);
    void TallyName(std::string_view name, uint64_t n = 1);
    // Makes room for one more counter; the caller holds the writer side of
    // the lock, or is the start-up of a group without a limit.
    void Prune();
    // Appends the group's table rows.
    void Display(std::string& page);

    int type;
    std::string name;
    unsigned limit;
    int prune_mode;
    std::list<StatCounter> counters;

private:
    // Made by Limit: only a group with a limit changes its list while
    // requests count in it.
    std::unique_ptr<FlowReadMostlyLock> names_lock_;
    // Decrements, which are rare, take turns: the value one reads back is
    // then what its own decrement left, whatever the others do.
    std::mutex decrements_;

    // Makes room and appends a new counter at 0; the caller holds the writer
    // side and knows the name is free.
    StatCounter& append(std::string_view counter_name, int flags);
    bool add(std::string_view counter_name, int flags, stat_number_callback number, stat_text_callback text);
    // The counter's new value when `read_back`, else 0.
    uint64_t change(std::string_view counter_name, uint64_t n, bool increase, bool read_back);
    uint64_t count(std::string_view counter_name, uint64_t n, bool read_back);
    // Adds or takes off n, stamping a counter of a limited group; the caller
    // holds either side of the lock, since only the list needs it.
    void change_counter(StatCounter& counter, uint64_t n, bool increase);
    StatCounter* find(std::string_view counter_name);
    std::string value_text(const StatCounter& counter) const;

public:
    // Every count in the group adds to it, from every loop: spread over
    // lines of their own, away from what searches by name read.
    SpreadSum total;
};

// The groups that every request counts in, reached without a search by name.
enum KnownStatGroup {
    STATS_REQUESTS,
    STATS_CACHE,
    STATS_CACHE_REFRESH,
    STATS_HOSTS,
    STATS_MIMES,
    STATS_IP_ADDRESSES,
    STATS_KNOWN_GROUPS,
};

// The reference count (Atom) changes with every connection a rule admits:
// the groups start on the next line, which only start-up writes.
class Stats : public Atom {
public:
    void AddGroup(std::string_view name, int type);
    void Limit(std::string_view group, int limit, int prune_mode);
    bool AddCounter(std::string_view group, std::string_view name, int flags);
    bool AddCounter(std::string_view group, std::string_view name, stat_number_callback callback, int flags);
    bool AddCounter(std::string_view group, std::string_view name, stat_text_callback callback, int flags);
    uint64_t Increment(std::string_view group, std::string_view name, uint64_t n = 1);
    uint64_t Decrement(std::string_view group, std::string_view name, uint64_t n = 1);
    // Increment without the read back (StatGroup::Tally).
    void Tally(std::string_view group, std::string_view name, uint64_t n = 1);
    // Appends every group as an HTML table row, in creation order.
    void Display(std::string& page);

    StatGroup* Find(std::string_view group);
    // The known group, null when this object has none of that name.
    StatGroup* Known(KnownStatGroup group) const { return known_[group]; }

    // Fixed once the initialisation functions have filled it, so read
    // without a lock.
    alignas(64) std::list<StatGroup> groups;

private:
    StatGroup* known_[STATS_KNOWN_GROUPS] = {};
};

// Fills GLOBAL.stats; run once at start-up.
void globalstats_init();
// A new per-user object holding one reference.
Stats* userstats_init();
// Takes one more reference to a shared object.
Stats* stats_hold(Stats* stats);
// Drops a reference; the last one destroys the object. True when it did.
bool stats_release(Stats* stats);

// Per-request counting, globally and in the connection's per-user object
// (`userstats`, NULL when it has none).
void statincr_httprequests(Stats* userstats);
void statincr_ftprequests(Stats* userstats);
void statincr_connectrequests(Stats* userstats);
void statincr_cachehit(Stats* userstats);
void statdecr_cachehit(Stats* userstats);
void statincr_cachemiss(Stats* userstats);
void statincr_cacherefreshhit(Stats* userstats);
void statincr_cacherefreshmiss(Stats* userstats);
void statincr_hosts(Stats* userstats, const char* host);
// Counted by type and subtype; parameters are dropped.
void statincr_mimes(Stats* userstats, const char* mime);
// Global only.
void statincr_ipaddresses(const char* address);

// "/proc/self/statm" in bytes; false when it cannot be read.
bool statm_load(statm_t* statm);
// The same numbers in pages.
bool statm_read_pages(statm_t* statm);

// Callbacks of the "system" group.
uint64_t stat_size();
uint64_t stat_resident();
uint64_t stat_share();
uint64_t stat_minflt();
uint64_t stat_majflt();
char* stat_usertime();
char* stat_systime();
