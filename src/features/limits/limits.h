#pragma once
// The section "limits": what the users of a profile may do over time. A rule
// refuses its requests during a time window, caps their number, caps the
// bytes they download and upload, and throttles the download rate. Every
// enabled rule whose profiles and window match a request applies to it, and
// counts what the request used; a rule's counters belong to the rule, not to
// a user, and return to 0 within a second of the end of its window.
//
// The road asks check_and_block for every request once it is authenticated
// and has its second profile pass (ROAD_LIMITS_CHECK): it sets the request's
// download and upload allowances, which the relay enforces, and the rate of
// the client socket. What the request used is counted when it is over
// (ROAD_REQUEST_END).

#include <atomic>
#include <cstdint>
#include <ctime>
#include <list>
#include <memory>
#include <string>

#include "config/field_binding.h"
#include "config/rules/rule.h"
#include "config/rules/time_window.h"
#include "config/section.h"
#include "engine/net/request_slots.h"

class LimitGroup;
struct CONNECTION_T;

// Limit.options bits, in the order of the schema's choice list.
constexpr unsigned LIMIT_COUNT_CACHE = 0x1;  // answers from the cache count too
constexpr unsigned LIMIT_NO_COUNT = 0x2;     // the rule's counters never grow
constexpr unsigned LIMIT_SHARED_RATE = 0x4;  // one rate for every request the rule matches

// The section-level fields.
struct LimitSettings {
    int enabled = 0;
};

// A counter of bytes or requests: 64-bit, and it stops at its maximum
// rather than wrapping to a small number that would give a quota back.
class LimitCounter {
public:
    uint64_t get() const { return value.load(std::memory_order_relaxed); }
    void add(uint64_t n);
    void clear() { value.store(0, std::memory_order_relaxed); }

private:
    std::atomic<uint64_t> value{0};
};

// What remains of a quota once `used` of it is spent: 0 when the counter has
// reached or passed it.
uint64_t quota_remainder(uint64_t quota, uint64_t used);

struct LimitGroupRelease {
    void operator()(LimitGroup* group) const;
};

// One rule; its counters start at 0 whenever the rules are rebuilt.
class Limit {
public:
    RuleHead head;
    int block = 0;               // 1: refuse every matching request
    std::string block_template;  // empty: "blocked" or "maxrequests"
    TimeWindow window;
    uint64_t download_quota = 0;  // 0: none
    uint64_t upload_quota = 0;
    unsigned max_requests = 0;
    unsigned download_rate = 0;  // bytes per second; 0: no throttling
    unsigned options = 0;        // LIMIT_* bits

    // Counted by requests that read the rules under the read lock: the
    // counters change atomically.
    mutable LimitCounter downloaded;
    mutable LimitCounter uploaded;
    mutable LimitCounter requests;
    // With LIMIT_SHARED_RATE the group every matching request is throttled
    // through; the rule holds one reference.
    std::unique_ptr<LimitGroup, LimitGroupRelease> shared_group;

    // Enabled, the profiles accept `have`, and `now` lies in the window.
    bool matches(const StringList& have, const tm& now) const { return head.takes_part(have) && window.holds(now); }
    bool counters_clear() const { return downloaded.get() == 0 && uploaded.get() == 0 && requests.get() == 0; }
};

extern const FieldTable<LimitSettings> LIMIT_GLOBALS;
extern const FieldTable<Limit> LIMIT_RULE;

// How a request fared with the rules: its allowances, the rate its client
// socket is to have, and the refusal when a rule refused it.
struct LimitVerdict {
    bool matched = false;         // some rule matched
    uint64_t download_limit = UINT64_MAX;
    uint64_t upload_limit = UINT64_MAX;
    uint64_t download_quota = 0;  // the quota of the rule that set download_limit
    uint64_t upload_quota = 0;
    bool count_cache = false;     // a rule with LIMIT_COUNT_CACHE matched
    bool rate_taken = false;      // a rule's rate was taken (possibly 0, lifting an earlier one)
    unsigned rate = 0;
    LimitGroup* shared_group = nullptr;  // the rate's group when it is a shared one
    // A refusal: its page, its reason for the access log, its LIMIT_TYPE,
    // and whether it is a time block (which is logged).
    std::string page;
    bool time_block = false;
    const char* reason = nullptr;
    const char* limit_type = nullptr;
};

// What a request used, for the counters.
struct LimitUsage {
    uint64_t download_bytes = 0;
    uint64_t upload_bytes = 0;
    bool body_from_cache = false;  // answered from a cache entry this request did not write
};

// The request's own state: whether the rules were asked for it (a request
// that ended before never counts: an idle keep-alive connection closing is
// no request).
struct LimitRequest : RequestSlot {
    bool checked = false;
    void Reset() override { checked = false; }
};

class LimitSection : public Section {
public:
    LimitSection();
    ~LimitSection() override;
    void update() override;

    // Sets the request's allowances and rate; 1 when a rule refused the
    // request (its page has gone out), 0 to go on.
    int check_and_block(CONNECTION_T* connection);
    // Adds the finished request to the counters of the rules it matches.
    void update(CONNECTION_T* connection);
    // Zeroes the counters of every rule whose window has passed.
    void reset();

    // The walk over the rules for a request carrying `have` at `now`; the
    // caller holds the read lock.
    LimitVerdict walk(const StringList& have, const tm& now) const;
    // Counts one request; the caller holds the read lock (the counters
    // change atomically, so requests never wait on each other to count).
    void count(const StringList& have, const tm& now, const LimitUsage& usage) const;
    // reset() at the time given; the caller holds the write lock.
    void reset_at(const tm& now);
    // Whether the section is on and has an enabled rule; read without a
    // lock, so that a proxy without limits takes none per request.
    bool active() const { return is_active.load(std::memory_order_acquire); }

private:
    LimitSettings settings;
    std::list<Limit> rules;
    std::atomic<bool> is_active{false};
    int timer_id = -1;
};

extern LimitSection* limit_section;

// The timer callback, every second: reset() on limit_section.
void limits_reset(void*);

// The "limits" page: the request's remaining download and upload
// allowances.
void limits_show(CONNECTION_T* connection);
// limits_show when the request carries the "limits" command: true when the
// page went out.
bool limits_page_answer(CONNECTION_T* connection);
// An allowance as the page shows it; the unlimited one reads "4.0 GB", as
// the largest 32-bit count did.
std::string limits_allowance_text(uint64_t allowance);
