// Limits: the walk over the rules (refusals, the smallest allowance, the
// rate walk), the counters (per rule, 64-bit, saturating, what a cached
// answer adds), the reset at the end of a window, and the check on a live
// connection: allowances and the client's rate start afresh every request.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "config/document.h"
#include "engine/http/header.h"
#include "engine/http/urlcommand.h"
#include "engine/net/connection.h"
#include "engine/net/socket.h"
#include "features/limits/limits.h"
#include "shipped_sections_support.h"

namespace {

const ElementTexts LIMIT_DEFAULTS = {
    {"enabled", "true"}, {"download_quota", "0"}, {"upload_quota", "0"}, {"max_requests", "0"}, {"download_rate", "0"}};

std::string limit(const ElementTexts& values) { return xml_element("limit", element_texts_merge(LIMIT_DEFAULTS, values)); }

// 2024-03-13, a Wednesday, at 12:30.
const tm NOON = moment(2024, 3, 13, 3, 12, 30);
const tm EVENING = moment(2024, 3, 13, 3, 18, 5);

const StringList NO_PROFILES;

LimitUsage used(uint64_t download, uint64_t upload = 0, bool from_cache = false) {
    LimitUsage usage;
    usage.download_bytes = download;
    usage.upload_bytes = upload;
    usage.body_from_cache = from_cache;
    return usage;
}

class LimitsTest : public ::testing::Test {
protected:
    void load(const std::string& rules, bool enabled = true) {
        auto doc = parse_xml(section_document(
            "limits", std::string("<enabled>") + (enabled ? "true" : "false") + "</enabled>" + rules));
        ASSERT_EQ(0, limits.load(doc.get(), LOAD_REPLACE));
    }
    LimitVerdict walk(const StringList& have = NO_PROFILES, const tm& now = NOON) {
        SectionReadLock lock(limits);
        return limits.walk(have, now);
    }
    void count(const LimitUsage& usage, const StringList& have = NO_PROFILES, const tm& now = NOON) {
        SectionReadLock lock(limits);
        limits.count(have, now, usage);
    }
    void reset_at(const tm& now) {
        SectionWriteLock lock(limits);
        limits.reset_at(now);
    }

    ShippedSchema schema;
    LimitSection limits;
};

struct WalkCase {
    const char* name;
    std::string rules;
    std::vector<LimitUsage> before;  // requests counted before the walk
    const char* page;                // "" when the request goes on
    uint64_t download_limit;
    uint64_t download_quota;
    uint64_t upload_limit;
    bool rate_taken;
    unsigned rate;
};

TEST_F(LimitsTest, TheWalkOverTheRules) {
    const uint64_t none = UINT64_MAX;
    const std::string noon_block = limit({{"block", "1"}, {"hour active=\"true\"", "12,13"}});
    const WalkCase cases[] = {
        {"no rule", "", {}, "", none, 0, none, false, 0},
        {"a time block inside its window", noon_block, {}, "blocked", none, 0, none, false, 0},
        {"a time block outside its window", limit({{"block", "1"}, {"hour active=\"true\"", "14,15"}}), {}, "", none,
         0, none, false, 0},
        {"a time block with its own page", limit({{"block", "1"}, {"block_template", "nofile"}}), {}, "nofile", none,
         0, none, false, 0},
        {"the request cap not reached", limit({{"max_requests", "2"}}), {used(0)}, "", none, 0, none, true, 0},
        {"the request cap reached", limit({{"max_requests", "2"}}), {used(0), used(0)}, "maxrequests", none, 0, none,
         false, 0},
        {"a download quota", limit({{"download_quota", "1000"}}), {used(300)}, "", 700, 1000, none, true, 0},
        {"a download quota used up exactly", limit({{"download_quota", "1000"}}), {used(1000)}, "", 0, 1000, none,
         true, 0},
        {"a counter past its quota gives 0, not a wrap", limit({{"download_quota", "1000"}}), {used(1500)}, "", 0,
         1000, none, true, 0},
        {"an upload quota", limit({{"upload_quota", "2K"}}), {used(0, 48)}, "", none, 0, 2000, true, 0},
        {"two quotas: the smaller remainder and its quota",
         limit({{"download_quota", "10M"}}) + limit({{"download_quota", "5M"}}), {}, "", 5u << 20, 5u << 20, none,
         true, 0},
        {"the smaller remainder decides, not the smaller quota",
         limit({{"download_quota", "5000"}}) + limit({{"comment", "second"}, {"download_quota", "8000"}}),
         {used(4500)}, "", 500, 5000, none, true, 0},
        {"a quota above 4 GiB", limit({{"download_quota", "6G"}}), {}, "", UINT64_C(6) << 30, UINT64_C(6) << 30,
         none, true, 0},
        {"rates 1000 then 500 give 500", limit({{"download_rate", "1000"}}) + limit({{"download_rate", "500"}}), {},
         "", none, 0, none, true, 500},
        {"rates 500 then 1000 keep 500", limit({{"download_rate", "500"}}) + limit({{"download_rate", "1000"}}), {},
         "", none, 0, none, true, 500},
        {"a later rule without a rate lifts it", limit({{"download_rate", "500"}}) + limit({}), {}, "", none, 0, none,
         true, 0},
        {"a disabled rule takes no part", limit({{"enabled", "false"}, {"block", "1"}}), {}, "", none, 0, none,
         false, 0},
        {"a rule for another profile takes no part", limit({{"profiles", "staff"}, {"block", "1"}}), {}, "", none, 0,
         none, false, 0},
    };
    for (const WalkCase& c : cases) {
        SCOPED_TRACE(c.name);
        load(c.rules);
        for (const LimitUsage& usage : c.before) count(usage);
        LimitVerdict verdict = walk();
        EXPECT_EQ(c.page, verdict.page);
        EXPECT_EQ(c.download_limit, verdict.download_limit);
        EXPECT_EQ(c.download_quota, verdict.download_quota);
        EXPECT_EQ(c.upload_limit, verdict.upload_limit);
        EXPECT_EQ(c.rate_taken, verdict.rate_taken);
        EXPECT_EQ(c.rate, verdict.rate);
    }
}

TEST_F(LimitsTest, AbsoluteBlockFromNoonToTwoLetsOtherHoursThrough) {
    load(limit({{"block", "1"}, {"hour active=\"true\"", "12,13"}}));
    for (int hour : {11, 12, 13, 14}) {
        SCOPED_TRACE(hour);
        tm now = moment(2024, 3, 13, 3, hour, 59);
        EXPECT_EQ(hour == 12 || hour == 13 ? "blocked" : "", walk(NO_PROFILES, now).page);
    }
}

TEST_F(LimitsTest, EveryMatchingRuleCountsForItself) {
    load(limit({{"comment", "a"}, {"profiles", "a"}, {"max_requests", "2"}}) +
         limit({{"comment", "b"}, {"profiles", "b"}, {"max_requests", "2"}}));
    StringList a("a", ',');
    StringList b("b", ',');
    count(used(0), a);
    count(used(0), a);
    EXPECT_EQ("maxrequests", walk(a).page);
    // Another profile's rule, and so whoever else it counts, is not touched.
    EXPECT_EQ("", walk(b).page);
}

struct CountCase {
    const char* name;
    std::string rule;
    LimitUsage usage;
    uint64_t download_limit;  // of the next request
    uint64_t upload_limit;
};

TEST_F(LimitsTest, WhatARequestAdds) {
    const CountCase cases[] = {
        {"a download", limit({{"download_quota", "1000"}, {"upload_quota", "1000"}}), used(400, 100), 600, 900},
        {"an answer from the cache adds nothing",
         limit({{"download_quota", "1000"}, {"upload_quota", "1000"}}), used(400, 100, true), 1000, 900},
        {"unless the rule counts cached answers",
         limit({{"download_quota", "1000"}, {"options", "count_cache"}}), used(400, 0, true), 600, UINT64_MAX},
        {"a rule that counts nothing", limit({{"download_quota", "1000"}, {"options", "no_count"}}), used(400), 1000,
         UINT64_MAX},
    };
    for (const CountCase& c : cases) {
        SCOPED_TRACE(c.name);
        load(c.rule);
        count(c.usage);
        LimitVerdict verdict = walk();
        EXPECT_EQ(c.download_limit, verdict.download_limit);
        EXPECT_EQ(c.upload_limit, verdict.upload_limit);
    }
}

TEST_F(LimitsTest, CountersSaturate) {
    LimitCounter counter;
    counter.add(UINT64_MAX - 5);
    counter.add(10);
    EXPECT_EQ(UINT64_MAX, counter.get());
    counter.add(1);
    EXPECT_EQ(UINT64_MAX, counter.get());
    EXPECT_EQ(0u, quota_remainder(1000, UINT64_MAX));
    EXPECT_EQ(0u, quota_remainder(1000, 1000));
    EXPECT_EQ(1u, quota_remainder(1000, 999));
}

TEST_F(LimitsTest, CountersResetOnceTheWindowIsOver) {
    load(limit({{"comment", "lunch"}, {"max_requests", "1"}, {"hour active=\"true\"", "12,12"}}) +
         limit({{"comment", "always"}, {"profiles", "x"}, {"max_requests", "1"}}));
    StringList x("x", ',');
    count(used(0));
    count(used(0), x);
    reset_at(NOON);
    EXPECT_EQ("maxrequests", walk().page) << "reset inside the window";
    reset_at(EVENING);
    EXPECT_EQ("", walk().page) << "not reset after the window";
    // A rule whose window always holds never resets.
    EXPECT_EQ("maxrequests", walk(x, EVENING).page);
}

TEST_F(LimitsTest, TheSwitchOffLimitsAndCountsNothing) {
    load(limit({{"block", "1"}}), false);
    EXPECT_EQ("", walk().page);
    EXPECT_FALSE(limits.active());
    load(limit({{"enabled", "false"}, {"block", "1"}}));
    EXPECT_FALSE(limits.active());
    load(limit({{"block", "1"}}));
    EXPECT_TRUE(limits.active());
}

TEST_F(LimitsTest, TheUnlimitedAllowanceShowsAsFourGigabytes) {
    EXPECT_EQ("4.0 GB", limits_allowance_text(CONN_UNLIMITED));
    EXPECT_EQ("1000.0 B", limits_allowance_text(1000));
    EXPECT_EQ("6.0 GB", limits_allowance_text(UINT64_C(6) << 30));
}

// The check on a connection of the test's making.
class LimitsCheckTest : public LimitsTest {
protected:
    void SetUp() override {
        connection = connection_new();
        connection->client = new Socket();
        connection->request = http_header_parse_request("GET http://www.example.org/ HTTP/1.1\r\n\r\n");
        ASSERT_NE(nullptr, connection->request);
    }
    void TearDown() override {
        http_header_free(connection->request);
        delete connection->client;
        connection_free(connection);
    }
    // What the previous request on the connection left behind.
    void earlier_request_left(unsigned rate) {
        connection->download_limit = 5;
        connection->upload_limit = 5;
        LimitGroup* group = new LimitGroup(rate);
        connection->client->SetRate(NULL, group);
        limitgroup_release(group);
    }

    CONNECTION_T* connection = nullptr;
};

TEST_F(LimitsCheckTest, EveryRequestStartsUnlimitedAndUnthrottled) {
    struct Case {
        const char* name;
        std::string rules;
        bool enabled;
        unsigned bypass;
    } cases[] = {
        {"no rule matches", limit({{"profiles", "other"}, {"download_rate", "1000"}}), true, 0},
        {"the section is off", limit({{"download_rate", "1000"}}), false, 0},
        {"the request bypasses the limits", limit({{"download_rate", "1000"}}), true, BYPASS_LIMITS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        load(c.rules, c.enabled);
        connection->bypass = c.bypass;
        earlier_request_left(100);
        EXPECT_EQ(0, limits.check_and_block(connection));
        EXPECT_EQ(CONN_UNLIMITED, connection->download_limit);
        EXPECT_EQ(CONN_UNLIMITED, connection->upload_limit);
        EXPECT_EQ(nullptr, connection->client->out_limit);
    }
}

TEST_F(LimitsCheckTest, AllowancesAndRateOfAMatchingRequest) {
    load(limit({{"download_quota", "1000"}, {"upload_quota", "500"}, {"download_rate", "2000"},
                {"options", "count_cache"}}));
    earlier_request_left(100);
    EXPECT_EQ(0, limits.check_and_block(connection));
    EXPECT_EQ(1000u, connection->download_limit);
    EXPECT_EQ(500u, connection->upload_limit);
    EXPECT_EQ("1000", connection->variables.Get("DOWNLOADLIMIT"));
    EXPECT_EQ("500", connection->variables.Get("UPLOADLIMIT"));
    EXPECT_TRUE(connection->flags & CONN_LIMIT_CACHE);
    ASSERT_NE(nullptr, connection->client->out_limit);
    EXPECT_EQ(2000u, connection->client->out_limit->rate);
    EXPECT_EQ(nullptr, connection->client->in_limit);
}

TEST_F(LimitsCheckTest, ASharedRateIsOneGroupForEveryRequest) {
    load(limit({{"download_rate", "3000"}, {"options", "shared_rate"}}));
    EXPECT_EQ(0, limits.check_and_block(connection));
    LimitGroup* first = connection->client->out_limit;
    ASSERT_NE(nullptr, first);
    CONNECTION_T* other = connection_new();
    other->client = new Socket();
    EXPECT_EQ(0, limits.check_and_block(other));
    EXPECT_EQ(first, other->client->out_limit);
    EXPECT_EQ(3000u, first->rate);
    delete other->client;
    connection_free(other);
}

TEST_F(LimitsCheckTest, ARefusalSetsItsVariablesAndLogFields) {
    load(limit({{"max_requests", "1"}}));
    EXPECT_EQ(0, limits.check_and_block(connection));
    limits.update(connection);
    EXPECT_EQ(1, limits.check_and_block(connection));
    EXPECT_EQ("User Limits", connection->variables.Get("FILTER"));
    EXPECT_EQ("Max Requests", connection->variables.Get("LIMIT_TYPE"));
    EXPECT_EQ("limit-section", connection->logentry.filter_name);
    EXPECT_EQ("max-requests restrictions", connection->logentry.filtering_reason);
}

TEST_F(LimitsCheckTest, OnlyARequestThatWasCheckedCounts) {
    load(limit({{"max_requests", "1"}}));
    // A request that ended before the check (an idle keep-alive connection
    // closing) is no request.
    limits.update(connection);
    EXPECT_EQ(0, limits.check_and_block(connection));
    limits.update(connection);
    connection->request_slots.ResetAll();
    limits.update(connection);
    EXPECT_EQ(1, limits.check_and_block(connection));
}

}  // namespace
