#include "features/limits/limits.h"

#include "core/global.h"
#include "core/log.h"
#include "core/timers.h"
#include "engine/net/socket.h"
#include "engine/road/road_points.h"

LimitSection* limit_section = NULL;

const FieldTable<LimitSettings> LIMIT_GLOBALS = {
    bind<&LimitSettings::enabled>("enabled", BOOL),
};

const FieldTable<Limit> LIMIT_RULE = fields_join(rule_head_fields<Limit, &Limit::head>(), {
    bind<&Limit::block>("block", INT),
    bind<&Limit::block_template>("block_template", STRING),
    time_window_field<Limit, &Limit::window, TIME_WINDOW_MONTH>("month", STRING_RANGE),
    time_window_field<Limit, &Limit::window, TIME_WINDOW_MDAY>("mday", INT_RANGE),
    time_window_field<Limit, &Limit::window, TIME_WINDOW_WDAY>("wday", STRING_RANGE),
    time_window_field<Limit, &Limit::window, TIME_WINDOW_HOUR>("hour", INT_RANGE),
    time_window_field<Limit, &Limit::window, TIME_WINDOW_MINUTE>("minute", INT_RANGE),
    bind<&Limit::download_quota>("download_quota", LONG_FILE_SIZE),
    bind<&Limit::upload_quota>("upload_quota", LONG_FILE_SIZE),
    bind<&Limit::max_requests>("max_requests", UINT),
    bind<&Limit::download_rate>("download_rate", FILE_SIZE),
    time_window_mode_field<Limit, &Limit::window>("time_mode"),
    bind<&Limit::options>("options", STRING_SELECT_MANY),
});

namespace {

// How often the counters of passed windows are reset, in seconds.
constexpr int LIMITS_RESET_INTERVAL = 1;

void limit_rule_read(const FieldVector& fields, Limit* rule) {
    fields_read(LIMIT_RULE, fields, rule);
    if (rule->options & LIMIT_SHARED_RATE) rule->shared_group.reset(new LimitGroup(rule->download_rate));
}

RoadVerdict limits_check_point(CONNECTION_T* connection, RoadStop*) {
    return limit_section != NULL && limit_section->check_and_block(connection) ? ROAD_ANSWERED : ROAD_GO_ON;
}

RoadVerdict limits_page_point(CONNECTION_T* connection, RoadStop*) {
    return limits_page_answer(connection) ? ROAD_ANSWERED : ROAD_GO_ON;
}

RoadVerdict limits_count_point(CONNECTION_T* connection, RoadStop*) {
    if (limit_section != NULL) limit_section->update(connection);
    return ROAD_GO_ON;
}

}  // namespace

void LimitCounter::add(uint64_t n) {
    uint64_t old = value.load(std::memory_order_relaxed);
    uint64_t sum;
    do {
        sum = old > UINT64_MAX - n ? UINT64_MAX : old + n;
    } while (!value.compare_exchange_weak(old, sum, std::memory_order_relaxed));
}

uint64_t quota_remainder(uint64_t quota, uint64_t used) { return used >= quota ? 0 : quota - used; }

void LimitGroupRelease::operator()(LimitGroup* group) const { limitgroup_release(group); }

LimitSection::LimitSection() : Section("limits", SECTION_RWLOCK, section_layout(LIMIT_GLOBALS, LIMIT_RULE)) {
    request_slot_reserve<LimitRequest>();
    road_attach(ROAD_LIMITS_CHECK, limits_check_point);
    road_attach(ROAD_LIMITS_PAGE, limits_page_point);
    road_attach(ROAD_REQUEST_END, limits_count_point);
    if (global != NULL && global->timers != NULL)
        timer_id = timers_add(global->timers, LIMITS_RESET_INTERVAL, 1, limits_reset, NULL);
    update_under_write_lock();
}

LimitSection::~LimitSection() {
    if (timer_id >= 0) timers_remove(global->timers, timer_id);
    road_detach(ROAD_LIMITS_CHECK, limits_check_point);
    road_detach(ROAD_LIMITS_PAGE, limits_page_point);
    road_detach(ROAD_REQUEST_END, limits_count_point);
}

void LimitSection::update() {
    settings = LimitSettings();
    fields_read(LIMIT_GLOBALS, globals, &settings);
    rules.clear();
    bool any_enabled = false;
    for (const Item& item : subsections[0].items) {
        rules.emplace_back();
        limit_rule_read(item.fields, &rules.back());
        any_enabled = any_enabled || rules.back().head.enabled != 0;
    }
    is_active.store(settings.enabled != 0 && any_enabled, std::memory_order_release);
}

void LimitSection::reset() {
    if (!active()) return;
    tm now = time_window_now();
    SectionWriteLock lock(*this);
    reset_at(now);
}

void LimitSection::reset_at(const tm& now) {
    if (settings.enabled == 0) return;
    for (Limit& rule : rules) {
        if (rule.head.enabled == 0 || rule.counters_clear() || rule.window.holds(now)) continue;
        rule.downloaded.clear();
        rule.uploaded.clear();
        rule.requests.clear();
        putlog(LOG_LIMITS, "counters of \"%s\" reset at the end of its time window", rule.head.comment.c_str());
    }
}

void limits_reset(void*) {
    if (limit_section != NULL) limit_section->reset();
}
