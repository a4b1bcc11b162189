#include "core/stats.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "core/compat.h"
#include "core/encode.h"
#include "core/flow_read_mostly_lock.h"
#include "core/global.h"
#include "core/mem.h"
#include "core/mimetype.h"
#include "core/misc.h"
#include "core/timeutil.h"

int STAT_LIMIT = 100;

namespace {

// Which side of an open-ended group's lock a block holds; a fixed group has
// no lock, and the hold is then empty.
enum class NamesSide { READ, WRITE };

class NamesHold {
public:
    NamesHold(FlowReadMostlyLock* lock, NamesSide side) : lock_(lock), side_(side) {
        if (lock_ == NULL) return;
        if (side_ == NamesSide::READ) lock_->lock_shared();
        else lock_->lock();
    }
    ~NamesHold() {
        if (lock_ == NULL) return;
        if (side_ == NamesSide::READ) lock_->unlock_shared();
        else lock_->unlock();
    }
    NamesHold(const NamesHold&) = delete;
    NamesHold& operator=(const NamesHold&) = delete;

private:
    FlowReadMostlyLock* lock_;
    NamesSide side_;
};

bool own_usage(struct rusage* usage) { return getrusage(RUSAGE_SELF, usage) == 0; }

unsigned long statm_field(unsigned long statm_t::*field) {
    statm_t statm;
    return statm_load(&statm) ? statm.*field : 0;
}

// How a request is counted in a group: StatGroup::Tally for the fixed
// counters (a name the group lacks is not counted), StatGroup::TallyName for
// the open-ended groups (the first count of a name adds its counter).
using CountWay = void (StatGroup::*)(std::string_view, uint64_t);

void count_in(Stats* stats, KnownStatGroup group, std::string_view name, CountWay way) {
    StatGroup* found = stats->Known(group);
    if (found != NULL) (found->*way)(name, 1);
}

void count_everywhere(Stats* userstats, KnownStatGroup group, std::string_view name, CountWay way) {
    count_in(&global->stats, group, name, way);
    if (userstats != NULL) count_in(userstats, group, name, way);
}

void increment_everywhere(Stats* userstats, KnownStatGroup group, std::string_view name) {
    count_everywhere(userstats, group, name, &StatGroup::Tally);
}

const char* const KNOWN_GROUP_NAMES[STATS_KNOWN_GROUPS] = {
    "requests", "cache", "cache refresh", "hosts", "mimes", "ip addresses",
};

void add_numbers(Stats* stats, const char* group, int type, std::initializer_list<const char*> names) {
    stats->AddGroup(group, type);
    for (const char* name : names) stats->AddCounter(group, name, STAT_NUMBER);
}

void add_open_ended(Stats* stats, const char* group) {
    stats->AddGroup(group, STAT_GROUP_PERCENT);
    stats->Limit(group, STAT_LIMIT, STAT_PRUNE_OLDEST);
}

// The groups the global and the per-user objects share.
void add_traffic_groups(Stats* stats) {
    add_numbers(stats, "requests", STAT_GROUP_PLAIN, {"HTTP requests", "FTP requests", "CONNECT requests"});
}

void add_cache_groups(Stats* stats) {
    add_numbers(stats, "cache", STAT_GROUP_PERCENT, {"hit", "miss"});
    add_numbers(stats, "cache refresh", STAT_GROUP_PERCENT, {"hit", "miss"});
}

}  // namespace

int64_t StatStamp::now_micros() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * MICROS_PER_SECOND + now.tv_nsec / 1000;
}

StatStamp StatStamp::now() {
    StatStamp stamp;
    stamp.slots_.set(now_micros());
    return stamp;
}

StatStamp& StatStamp::operator=(const StatStamp& other) {
    slots_.set(other.micros());
    return *this;
}

int64_t StatStamp::micros() const {
    return slots_.fold(0, [](int64_t latest, int64_t micros) { return std::max(latest, micros); });
}

void StatStamp::advance_to_now() {
    std::atomic<int64_t>& own = slots_.own();
    int64_t wanted = now_micros();
    int64_t stamped = own.load(std::memory_order_relaxed);
    // A thread that shares the slot may have stamped it later still.
    while (stamped < wanted && !own.compare_exchange_weak(stamped, wanted, std::memory_order_relaxed)) {
    }
}

char* StatCounter::Get() const {
    if (flags & STAT_STRING) {
        char* text = text_callback != NULL ? text_callback() : NULL;
        return text != NULL ? text : xstrdup("");
    }
    uint64_t shown = (flags & STAT_CALLBACK) && number_callback != NULL ? number_callback()
                                                                         : value.load();
    if (flags & STAT_SIZE) return filesize(shown);
    char text[32];
    snprintf(text, sizeof(text), "%" PRIu64, shown);
    return xstrdup(text);
}

StatGroup::StatGroup(const std::string& name, int type) : type(type), name(name), limit(0), prune_mode(0) {}

StatGroup::~StatGroup() = default;

void StatGroup::Limit(int new_limit, int new_prune_mode) {
    if (new_limit > 0 && names_lock_ == NULL) names_lock_ = std::make_unique<FlowReadMostlyLock>();
    NamesHold hold(names_lock_.get(), NamesSide::WRITE);
    limit = new_limit > 0 ? static_cast<unsigned>(new_limit) : 0;
    prune_mode = new_prune_mode;
}

StatCounter* StatGroup::find(std::string_view counter_name) {
    for (StatCounter& counter : counters)
        if (counter.name == counter_name) return &counter;
    return NULL;
}

StatCounter& StatGroup::append(std::string_view counter_name, int flags) {
    Prune();
    StatCounter& counter = counters.emplace_back();
    counter.flags = flags;
    counter.name.assign(counter_name.data(), counter_name.size());
    counter.last_update = StatStamp::now();
    return counter;
}

bool StatGroup::add(std::string_view counter_name, int flags, stat_number_callback number, stat_text_callback text) {
    NamesHold hold(names_lock_.get(), NamesSide::WRITE);
    if (find(counter_name) != NULL) return false;
    StatCounter& counter = append(counter_name, flags);
    counter.number_callback = number;
    counter.text_callback = text;
    return true;
}

bool StatGroup::Add(std::string_view counter_name, int flags) { return add(counter_name, flags, NULL, NULL); }

bool StatGroup::Add(std::string_view counter_name, stat_number_callback callback, int flags) {
    if (!(flags & (STAT_NUMBER | STAT_SIZE)) || callback == NULL) return false;
    return add(counter_name, flags | STAT_CALLBACK, callback, NULL);
}

bool StatGroup::Add(std::string_view counter_name, stat_text_callback callback, int flags) {
    if (!(flags & STAT_STRING) || callback == NULL) return false;
    return add(counter_name, flags | STAT_CALLBACK, NULL, callback);
}

void StatGroup::change_counter(StatCounter& counter, uint64_t n, bool increase) {
    if (increase) {
        total.add(n);
        counter.value.add(n);
    } else {
        // A decrement takes off only what the counter holds, from it and
        // from the total, so neither wraps and the percentages stay right.
        total.take(counter.value.take(n));
    }
    if (limit != 0) counter.last_update.advance_to_now();
}

uint64_t StatGroup::change(std::string_view counter_name, uint64_t n, bool increase, bool read_back) {
    NamesHold hold(names_lock_.get(), NamesSide::READ);
    StatCounter* counter = find(counter_name);
    if (counter == NULL) return 0;
    change_counter(*counter, n, increase);
    return read_back ? counter->value.load() : 0;
}

uint64_t StatGroup::Increment(std::string_view counter_name, uint64_t n) {
    return change(counter_name, n, true, true);
}

uint64_t StatGroup::Decrement(std::string_view counter_name, uint64_t n) {
    std::lock_guard<std::mutex> turn(decrements_);
    return change(counter_name, n, false, true);
}

void StatGroup::Tally(std::string_view counter_name, uint64_t n) { change(counter_name, n, true, false); }

uint64_t StatGroup::count(std::string_view counter_name, uint64_t n, bool read_back) {
    {
        NamesHold hold(names_lock_.get(), NamesSide::READ);
        StatCounter* counter = find(counter_name);
        if (counter != NULL) {
            change_counter(*counter, n, true);
            return read_back ? counter->value.load() : 0;
        }
    }
    // A new name. Another thread may have added it since the search above.
    NamesHold hold(names_lock_.get(), NamesSide::WRITE);
    StatCounter* counter = find(counter_name);
    StatCounter& counted = counter != NULL ? *counter : append(counter_name, STAT_NUMBER);
    change_counter(counted, n, true);
    return read_back ? counted.value.load() : 0;
}

uint64_t StatGroup::Count(std::string_view counter_name, uint64_t n) { return count(counter_name, n, true); }

void StatGroup::TallyName(std::string_view counter_name, uint64_t n) { count(counter_name, n, false); }

void StatGroup::Prune() {
    if (limit == 0 || counters.empty() || counters.size() < limit - 1) return;
    std::list<StatCounter>::iterator victim = counters.begin();
    for (std::list<StatCounter>::iterator it = counters.begin(); it != counters.end(); ++it) {
        bool better = prune_mode == STAT_PRUNE_SMALLEST ? it->value.load() < victim->value.load()
                                                        : it->last_update.before(victim->last_update);
        if (better) victim = it;
    }
    counters.erase(victim);
}

std::string StatGroup::value_text(const StatCounter& counter) const {
    if (type != STAT_GROUP_PERCENT) {
        char* text = counter.Get();
        std::string result = text;
        free(text);
        return result;
    }
    uint64_t value = counter.value.load();
    // Requests go on counting while the page is made: a value loaded after
    // the total may have passed it.
    uint64_t whole = std::max(total.load(), value);
    // value * 100 / total, not value / total * 100: the latter loses a whole
    // percent to rounding for values such as 29 of 100.
    int percent = whole == 0 ? 0 : static_cast<int>(value * 100.0 / whole);
    char text[48];
    snprintf(text, sizeof(text), "%" PRIu64 " (%d%%)", value, percent);
    return text;
}

void StatGroup::Display(std::string& page) {
    NamesHold hold(names_lock_.get(), NamesSide::READ);
    page += "<tr><td align=\"center\"><table class=\"smalldialog\">\n";
    page += "<tr><td class=\"listhead\" colspan=\"2\" align=\"center\">" + name + "</td></tr>\n";
    bool even = true;
    for (const StatCounter& counter : counters) {
        page += even ? "<tr class=\"listeven\">" : "<tr class=\"listodd\">";
        page += "<td width=\"40%\">";
        // Counter names come from requests (hosts, MIME types, user names).
        char* escaped = string_to_html(counter.name.c_str(), HTML_LINE_BREAKS);
        page += escaped;
        free(escaped);
        page += "</td><td>" + value_text(counter) + "</td></tr>\n";
        even = !even;
    }
    page += "</table></td></tr>\n<tr><td><br></td></tr>\n";
}

StatGroup* Stats::Find(std::string_view group) {
    for (StatGroup& candidate : groups)
        if (candidate.name == group) return &candidate;
    return NULL;
}

void Stats::AddGroup(std::string_view name, int type) {
    if (Find(name) != NULL) return;
    StatGroup* added = &groups.emplace_back(std::string(name), type);
    for (int known = 0; known < STATS_KNOWN_GROUPS; known++)
        if (name == KNOWN_GROUP_NAMES[known]) known_[known] = added;
}

void Stats::Limit(std::string_view group, int limit, int prune_mode) {
    StatGroup* found = Find(group);
    if (found != NULL) found->Limit(limit, prune_mode);
}

bool Stats::AddCounter(std::string_view group, std::string_view name, int flags) {
    StatGroup* found = Find(group);
    return found != NULL && found->Add(name, flags);
}

bool Stats::AddCounter(std::string_view group, std::string_view name, stat_number_callback callback, int flags) {
    StatGroup* found = Find(group);
    return found != NULL && found->Add(name, callback, flags);
}

bool Stats::AddCounter(std::string_view group, std::string_view name, stat_text_callback callback, int flags) {
    StatGroup* found = Find(group);
    return found != NULL && found->Add(name, callback, flags);
}

uint64_t Stats::Increment(std::string_view group, std::string_view name, uint64_t n) {
    StatGroup* found = Find(group);
    return found != NULL ? found->Increment(name, n) : 0;
}

void Stats::Tally(std::string_view group, std::string_view name, uint64_t n) {
    StatGroup* found = Find(group);
    if (found != NULL) found->Tally(name, n);
}

uint64_t Stats::Decrement(std::string_view group, std::string_view name, uint64_t n) {
    StatGroup* found = Find(group);
    return found != NULL ? found->Decrement(name, n) : 0;
}

void Stats::Display(std::string& page) {
    for (StatGroup& group : groups) group.Display(page);
}

void globalstats_init() {
    Stats* stats = &global->stats;
    stats->AddGroup("system", STAT_GROUP_PLAIN);
    stats->AddCounter("system", "user time", stat_usertime, STAT_STRING);
    stats->AddCounter("system", "system time", stat_systime, STAT_STRING);
    stats->AddCounter("system", "memory resident", stat_resident, STAT_SIZE);
    stats->AddCounter("system", "memory size", stat_size, STAT_SIZE);
    stats->AddCounter("system", "memory shared", stat_share, STAT_SIZE);
    stats->AddCounter("system", "minor pagefaults", stat_minflt, STAT_NUMBER);
    stats->AddCounter("system", "major pagefaults", stat_majflt, STAT_NUMBER);
    add_traffic_groups(stats);
    add_numbers(stats, "network", STAT_GROUP_PLAIN, {"successful connections", "failed connections", "DNS failures"});
    stats->AddCounter("network", "bytes in", STAT_SIZE);
    stats->AddCounter("network", "bytes out", STAT_SIZE);
    add_numbers(stats, "DNS cache", STAT_GROUP_PERCENT, {"hit", "miss"});
    add_cache_groups(stats);
    add_numbers(stats, "connection pool", STAT_GROUP_PERCENT, {"hit", "miss"});
    for (const char* group : {"hosts", "mimes", "users", "ip addresses"}) add_open_ended(stats, group);
}

Stats* userstats_init() {
    Stats* stats = new Stats;
    add_traffic_groups(stats);
    add_cache_groups(stats);
    add_open_ended(stats, "hosts");
    add_open_ended(stats, "mimes");
    return stats;
}

Stats* stats_hold(Stats* stats) {
    stats->New();
    return stats;
}

bool stats_release(Stats* stats) {
    bool last = stats->Delete();
    if (last) delete stats;
    return last;
}

void statincr_httprequests(Stats* userstats) { increment_everywhere(userstats, STATS_REQUESTS, "HTTP requests"); }
void statincr_ftprequests(Stats* userstats) { increment_everywhere(userstats, STATS_REQUESTS, "FTP requests"); }
void statincr_connectrequests(Stats* userstats) { increment_everywhere(userstats, STATS_REQUESTS, "CONNECT requests"); }
void statincr_cachehit(Stats* userstats) { increment_everywhere(userstats, STATS_CACHE, "hit"); }
void statincr_cachemiss(Stats* userstats) { increment_everywhere(userstats, STATS_CACHE, "miss"); }
void statincr_cacherefreshhit(Stats* userstats) { increment_everywhere(userstats, STATS_CACHE_REFRESH, "hit"); }
void statincr_cacherefreshmiss(Stats* userstats) { increment_everywhere(userstats, STATS_CACHE_REFRESH, "miss"); }

void statdecr_cachehit(Stats* userstats) {
    global->stats.Decrement("cache", "hit");
    if (userstats != NULL) userstats->Decrement("cache", "hit");
}

void statincr_hosts(Stats* userstats, const char* host) {
    if (host != NULL) count_everywhere(userstats, STATS_HOSTS, host, &StatGroup::TallyName);
}

void statincr_mimes(Stats* userstats, const char* mime) {
    std::string_view type = mime_without_parameters(mime);
    if (!type.empty()) count_everywhere(userstats, STATS_MIMES, type, &StatGroup::TallyName);
}

void statincr_ipaddresses(const char* address) {
    if (address != NULL) count_in(&global->stats, STATS_IP_ADDRESSES, address, &StatGroup::TallyName);
}

bool statm_read_pages(statm_t* statm) {
    FILE* file = s_fopen("/proc/self/statm", "r");
    if (file == NULL) return false;
    char line[1024];
    bool read = fgets(line, sizeof(line), file) != NULL;
    fclose(file);
    return read && sscanf(line, "%lu %lu %lu %lu %lu %lu %lu", &statm->size, &statm->resident, &statm->share,
                          &statm->text, &statm->lib, &statm->data, &statm->dt) == 7;
}

bool statm_load(statm_t* statm) {
    if (!statm_read_pages(statm)) return false;
    unsigned long page = static_cast<unsigned long>(sysconf(_SC_PAGESIZE));
    for (unsigned long* field : {&statm->size, &statm->resident, &statm->share, &statm->text, &statm->lib,
                                 &statm->data, &statm->dt})
        *field *= page;
    return true;
}

uint64_t stat_size() { return statm_field(&statm_t::size); }
uint64_t stat_resident() { return statm_field(&statm_t::resident); }
uint64_t stat_share() { return statm_field(&statm_t::share); }

// The process's own usage, which already covers every thread, living or ended.
uint64_t stat_minflt() {
    struct rusage usage;
    return own_usage(&usage) ? static_cast<uint64_t>(usage.ru_minflt) : 0;
}

uint64_t stat_majflt() {
    struct rusage usage;
    return own_usage(&usage) ? static_cast<uint64_t>(usage.ru_majflt) : 0;
}

char* stat_usertime() {
    struct rusage usage;
    if (!own_usage(&usage)) memset(&usage, 0, sizeof(usage));
    return timeval_to_string(&usage.ru_utime);
}

char* stat_systime() {
    struct rusage usage;
    if (!own_usage(&usage)) memset(&usage, 0, sizeof(usage));
    return timeval_to_string(&usage.ru_stime);
}
