// The limits on the road: the check of every request, which sets its
// allowances and the rate of its client, and the count once it is over.
#include <cinttypes>
#include <string>

#include "core/log.h"
#include "engine/http/urlcommand.h"
#include "engine/net/connection.h"
#include "engine/net/socket.h"
#include "engine/pages/templates.h"
#include "features/limits/limits.h"

namespace {

const char TIME_BLOCK_PAGE[] = "blocked";
const char MAX_REQUESTS_PAGE[] = "maxrequests";
const int REFUSAL_STATUS = 404;

// A rule that refuses the request: its page and what the log says of it.
bool refusal_set(const Limit& rule, LimitVerdict* verdict) {
    if (rule.block == 1) {
        verdict->page = rule.block_template.empty() ? TIME_BLOCK_PAGE : rule.block_template;
        verdict->reason = "time limit restrictions";
        verdict->limit_type = "Time Limits";
        verdict->time_block = true;
        return true;
    }
    if (rule.max_requests != 0 && rule.requests.get() >= rule.max_requests) {
        verdict->page = rule.block_template.empty() ? MAX_REQUESTS_PAGE : rule.block_template;
        verdict->reason = "max-requests restrictions";
        verdict->limit_type = "Max Requests";
        return true;
    }
    return false;
}

// The smallest remainder decides an allowance, and the quota shown is that
// of the rule whose remainder it is.
void allowance_lower(uint64_t quota, const LimitCounter& used, uint64_t* limit, uint64_t* shown_quota) {
    if (quota == 0) return;
    uint64_t remainder = quota_remainder(quota, used.get());
    if (remainder >= *limit) return;
    *limit = remainder;
    *shown_quota = quota;
}

// The rate walk: a rule's rate is taken when none is taken yet (R is 0) or
// it is lower than the one taken; a rule without a rate thus lifts an
// earlier one.
void rate_take(const Limit& rule, unsigned* running, LimitVerdict* verdict) {
    unsigned rate = rule.download_rate;
    if (*running != 0 && rate >= *running) return;
    *running = rate;
    verdict->rate_taken = true;
    verdict->rate = rate;
    verdict->shared_group = (rule.options & LIMIT_SHARED_RATE) ? rule.shared_group.get() : nullptr;
}

// The client socket gets the rate the walk took: the rule's shared group, a
// group of its own, or none for a rate of 0.
void client_rate_set(Socket* client, const LimitVerdict& verdict) {
    if (!verdict.rate_taken) return;
    if (verdict.shared_group != nullptr) {
        client->SetRate(NULL, verdict.shared_group);
    } else if (verdict.rate != 0) {
        LimitGroup* own = new LimitGroup(verdict.rate);
        client->SetRate(NULL, own);
        limitgroup_release(own);  // the socket alone holds it now
    } else if (client->out_limit != NULL) {
        client->SetRate(NULL, NULL);
    }
}

void verdict_log(const LimitVerdict& verdict, const CONNECTION_T* connection) {
    putlog(LOG_LIMITS, "transfer download limit: %" PRIu64, connection->download_limit);
    putlog(LOG_LIMITS, "transfer upload limit: %" PRIu64, connection->upload_limit);
    if (verdict.rate_taken && verdict.rate != 0) putlog(LOG_LIMITS, "transfer download rate: %u", verdict.rate);
}

int refuse(CONNECTION_T* connection, const LimitVerdict& verdict) {
    if (verdict.time_block) putlog(LOG_LIMITS, "blocked: time limit restrictions");
    connection_variable_set(connection, "FILTER", "User Limits");
    connection_variable_set(connection, "LIMIT_TYPE", verdict.limit_type);
    connection->logentry.filter_name = "limit-section";
    connection->logentry.filtering_reason = verdict.reason;
    template_send(verdict.page.c_str(), connection, REFUSAL_STATUS);
    return 1;
}

void allowances_apply(CONNECTION_T* connection, const LimitVerdict& verdict) {
    connection->download_limit = verdict.download_limit;
    connection->upload_limit = verdict.upload_limit;
    if (verdict.download_quota != 0)
        connection_variable_set(connection, "DOWNLOADLIMIT", std::to_string(verdict.download_quota));
    if (verdict.upload_quota != 0)
        connection_variable_set(connection, "UPLOADLIMIT", std::to_string(verdict.upload_quota));
    if (verdict.count_cache) connection->flags |= CONN_LIMIT_CACHE;
    if (connection->client != NULL) client_rate_set(connection->client, verdict);
}

}  // namespace

LimitVerdict LimitSection::walk(const StringList& have, const tm& now) const {
    LimitVerdict verdict;
    if (settings.enabled == 0) return verdict;
    unsigned running_rate = 0;
    for (const Limit& rule : rules) {
        if (!rule.matches(have, now)) continue;
        verdict.matched = true;
        if (refusal_set(rule, &verdict)) return verdict;
        allowance_lower(rule.download_quota, rule.downloaded, &verdict.download_limit, &verdict.download_quota);
        allowance_lower(rule.upload_quota, rule.uploaded, &verdict.upload_limit, &verdict.upload_quota);
        if (rule.options & LIMIT_COUNT_CACHE) verdict.count_cache = true;
        rate_take(rule, &running_rate, &verdict);
    }
    return verdict;
}

int LimitSection::check_and_block(CONNECTION_T* connection) {
    // Every request starts unlimited and unthrottled: what an earlier
    // request on the connection was allowed is not this one's.
    connection->download_limit = CONN_UNLIMITED;
    connection->upload_limit = CONN_UNLIMITED;
    if (connection->client != NULL && connection->client->out_limit != NULL) connection->client->SetRate(NULL, NULL);
    request_slot<LimitRequest>(connection).checked = true;
    if ((connection->bypass & BYPASS_LIMITS) || !active()) return 0;
    tm now = time_window_now();
    LimitVerdict verdict;
    {
        SectionReadLock lock(*this);
        verdict = walk(connection->profiles, now);
        // The group a rule shares lives as long as the rules; the socket
        // takes its reference before they can be rebuilt.
        if (verdict.page.empty()) allowances_apply(connection, verdict);
    }
    // A refusal goes out once the lock is released: a slow client must not
    // hold up a configuration change.
    if (!verdict.page.empty()) return refuse(connection, verdict);
    if (verdict.matched) verdict_log(verdict, connection);
    return 0;
}

void LimitSection::count(const StringList& have, const tm& now, const LimitUsage& usage) const {
    if (settings.enabled == 0) return;
    for (const Limit& rule : rules) {
        if ((rule.options & LIMIT_NO_COUNT) || !rule.matches(have, now)) continue;
        bool counts_body = !usage.body_from_cache || (rule.options & LIMIT_COUNT_CACHE);
        if (rule.download_quota != 0 && counts_body) rule.downloaded.add(usage.download_bytes);
        if (rule.upload_quota != 0) rule.uploaded.add(usage.upload_bytes);
        if (rule.max_requests != 0) rule.requests.add(1);
    }
}

void LimitSection::update(CONNECTION_T* connection) {
    if (!request_slot<LimitRequest>(connection).checked) return;
    if ((connection->bypass & BYPASS_LIMITS) || !active()) return;
    LimitUsage usage;
    usage.download_bytes = connection->download_bytes;
    usage.upload_bytes = connection->upload_bytes;
    usage.body_from_cache = connection->cachemap != NULL && !(connection->flags & CONN_CACHE_CREATE);
    tm now = time_window_now();
    SectionReadLock lock(*this);
    count(connection->profiles, now, usage);
}
