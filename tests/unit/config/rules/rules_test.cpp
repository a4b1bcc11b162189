// The helpers every rule section shares: the profile-list match, the rule
// head, compiled patterns, the two-list policy and time windows.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "config/field.h"
#include "config/field_binding.h"
#include "config/rules/pattern.h"
#include "config/rules/policy.h"
#include "config/rules/rule.h"
#include "config/rules/time_window.h"
#include "test_support.h"

namespace {

StringList names(const std::string& text) { return StringList(text, ','); }

TEST(ProfileFind, MatchesByTheFirstEntryThatDecides) {
    const struct {
        const char* have;
        const char* want;
        int match;
    } cases[] = {
        {"", "", 1},            // an empty rule list matches everything
        {"a,b", "", 1},
        {"", "a", 0},           // a plain name needs the request to carry it
        {"b", "a", 0},
        {"b", "a,b", 1},        // any carried plain name matches
        {"a", "a,b", 1},
        {"", "!a", 1},          // only a negated name: every request without it
        {"b", "!a", 1},
        {"a", "!a", 0},
        {"a", "!a,a", 0},       // the first entry decides
        {"a", "a,!a", 1},
        {"b", "!a,b", 1},
        {"a,b", "!a,b", 0},
        {"a,b", "b,!a", 1},
        {"c", "!a,b", 1},       // undecided with a "!" entry: match
        {"c", "a,b", 0},        // undecided without one: no match
        {"A", "a", 0},          // names are compared exactly
        {"a", "A", 0},
        {"ab", "a", 0},
        {"", "!", 1},           // "!" alone names the empty profile, which nothing carries
        {",", "!", 0},          // a list carrying the empty name
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("have \"") + c.have + "\", want \"" + c.want + "\"");
        EXPECT_EQ(c.match, profile_find(names(c.have), names(c.want)));
    }
}

// A rule item's fields: enabled, comment, then `extra`, then the profiles.
FieldVector head_fields(const std::string& enabled, const std::string& profiles, int between = 0) {
    FieldVector fields;
    fields.emplace_back(true, "enabled", "Enabled", "", enabled, BOOL, false);
    fields.emplace_back(true, "comment", "Comment", "", "a comment", STRING, false);
    for (int i = 0; i < between; i++) fields.emplace_back(true, "extra", "Extra", "", "", STRING, false);
    fields.emplace_back(true, "profiles", "Profiles", "", "", STRING_LIST, false);
    fields.back().parse(profiles);
    return fields;
}

struct Headed {
    RuleHead head;
    int level = 0;
    std::string text;
};

// The head alone, as a filter rule begins.
RuleHead head_of(const FieldVector& fields) {
    Headed rule;
    fields_read(rule_head_fields<Headed, &Headed::head>(), fields, &rule);
    return rule.head;
}

TEST(RuleHead, TakesPartWhenEnabledAndItsProfilesMatch) {
    RuleHead staff = head_of(head_fields("true", "staff"));
    EXPECT_EQ("a comment", staff.comment);
    EXPECT_TRUE(staff.takes_part(names("guest,staff")));
    EXPECT_FALSE(staff.takes_part(names("guest")));
    RuleHead disabled = head_of(head_fields("false", ""));
    EXPECT_FALSE(disabled.takes_part(names("")));
    // A rule with a field of its own between the comment and the profiles.
    const FieldTable<Headed> shifted_table = {
        rule_enabled_field<Headed, &Headed::head>(),
        rule_comment_field<Headed, &Headed::head>(),
        bind_unkept<Headed>("extra", STRING),
        rule_profiles_field<Headed, &Headed::head>(),
    };
    Headed shifted;
    fields_read(shifted_table, head_fields("true", "!guest", 1), &shifted);
    EXPECT_TRUE(shifted.head.takes_part(names("")));
    EXPECT_FALSE(shifted.head.takes_part(names("guest")));
    const FieldTable<Headed> table = fields_join(rule_head_fields<Headed, &Headed::head>(), {
        bind<&Headed::level>("level", INT),
        bind<&Headed::text>("text", STRING),
    });
    SectionLayout layout = section_layout(no_settings_fields(), table);
    EXPECT_EQ((std::vector<int>{BOOL, STRING, STRING_LIST, INT, STRING}), layout.subsections.at(0));
    EXPECT_EQ((std::vector<std::string>{"enabled", "comment", "profiles", "level", "text"}),
              layout.subsection_names.at(0));
}

TEST(RulePattern, EmptyOrBrokenPatternIsNoCondition) {
    LogCapture log;
    RulePattern broken("(unclosed");
    EXPECT_FALSE(broken.present());
    EXPECT_TRUE(log.contains("(unclosed")) << log.text();  // the compiler says why
    RulePattern empty("");
    const RulePattern* absent[] = {&broken, &empty};
    for (const RulePattern* pattern : absent) {
        EXPECT_TRUE(pattern->holds("anything"));
        EXPECT_TRUE(pattern->holds(NULL));
        EXPECT_FALSE(pattern->matches("anything"));
    }
}

TEST(RulePattern, MatchesAnywhereIgnoringCaseAndNeedsTheText) {
    RulePattern pattern("example\\.ORG$");
    ASSERT_TRUE(pattern.present());
    EXPECT_TRUE(pattern.matches("www.Example.org"));
    EXPECT_FALSE(pattern.matches("example.org.evil"));
    EXPECT_FALSE(pattern.holds(NULL));  // a part the request lacks fails the condition
    EXPECT_FALSE(pattern.matches(NULL));
    RulePattern exact("^Text$", 0);
    EXPECT_FALSE(exact.matches("text"));
}

TEST(RulePattern, CopiesAndMovesKeepAWorkingPatternEach) {
    std::vector<RulePattern> patterns;
    {
        RulePattern original("^a+$");
        patterns.push_back(original);  // compiled again
        patterns.push_back(original);
    }  // the original is freed; the copies keep their own
    patterns.emplace_back("^b$");
    patterns.reserve(16);  // moves every element
    RulePattern assigned;
    assigned = patterns[2];
    for (const RulePattern& p : patterns) EXPECT_TRUE(p.present());
    EXPECT_TRUE(patterns[0].matches("aaa"));
    EXPECT_TRUE(patterns[1].matches("a"));
    EXPECT_TRUE(assigned.matches("B"));
    EXPECT_EQ("^b$", assigned.text());
}

// The two-list policy over rules named by letters; a request matches the
// rules whose letters it holds.
struct PolicyCase {
    const char* name;
    int policy;
    std::vector<char> allow;
    std::vector<char> deny;
    const char* request;
    bool allowed;
    char allow_match;  // 0 = none
    char deny_match;
    char allowing;  // what a section acting on allowed requests answers; 'D' = default rule
    char denying;   // what a filter answers
};

TEST(TwoListPolicy, DecisionTable) {
    const PolicyCase cases[] = {
        {"deny unless allowed, empty lists", 1, {}, {}, "", false, 0, 0, 0, 'D'},
        {"deny unless allowed, no allow match: deny list not searched", 1, {'a'}, {'d'}, "d", false, 0, 0, 0, 'D'},
        {"deny unless allowed, allowed by A", 1, {'a'}, {'d'}, "a", true, 'a', 0, 'a', 0},
        {"deny unless allowed, A then D denies", 1, {'a'}, {'d'}, "ad", false, 'a', 'd', 0, 'd'},
        {"allow unless denied, empty lists", 0, {}, {}, "", true, 0, 0, 'D', 0},
        {"allow unless denied, no deny match: allow list not searched", 0, {'a'}, {'d'}, "a", true, 0, 0, 'D', 0},
        {"allow unless denied, denied by D", 0, {'a'}, {'d'}, "d", false, 0, 'd', 0, 'd'},
        {"allow unless denied, D then A allows", 0, {'a'}, {'d'}, "ad", true, 'a', 'd', 'a', 0},
        {"first match of each list counts", -1, {'x', 'a', 'b'}, {'y', 'd', 'e'}, "abde", false, 'a', 'd', 0, 'd'},
        {"first match of each list counts, policy 0", 0, {'x', 'b', 'a'}, {'e', 'd'}, "abde", true, 'b', 'e', 'b', 0},
    };
    const char default_rule = 'D';
    for (const PolicyCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string request = c.request;
        auto matches = [&request](char rule) { return request.find(rule) != std::string::npos; };
        PolicyDecision<char> decision = policy_decide(c.policy, c.allow, c.deny, matches);
        EXPECT_EQ(c.allowed, decision.allowed);
        EXPECT_EQ(c.allow_match, decision.allow_match != nullptr ? *decision.allow_match : 0);
        EXPECT_EQ(c.deny_match, decision.deny_match != nullptr ? *decision.deny_match : 0);
        const char* allowing = policy_allowing_rule(decision, default_rule);
        const char* denying = policy_denying_rule(decision, default_rule);
        EXPECT_EQ(c.allowing, allowing != nullptr ? *allowing : 0);
        EXPECT_EQ(c.denying, denying != nullptr ? *denying : 0);
        if (allowing == &default_rule || denying == &default_rule) continue;
        // A named rule is the list's own element, not a copy.
        if (allowing != nullptr) {
            EXPECT_TRUE(allowing >= c.allow.data() && allowing < c.allow.data() + c.allow.size());
        }
        if (denying != nullptr) {
            EXPECT_TRUE(denying >= c.deny.data() && denying < c.deny.data() + c.deny.size());
        }
    }
}

// ---------------------------------------------------------------------------
// Time windows from range fields

// An optional INT_RANGE field, active with the text given, inactive for "".
Field range_field(const std::string& text, const std::string& bounds = "0,3000") {
    Field field(true, "range", "Range", "", bounds, INT_RANGE, true);
    if (text.empty()) return field;
    field.parse(text);
    field.active = true;
    return field;
}

// month, mday, wday, hour, minute, preceded by the year when one is given.
FieldVector window_fields(std::vector<std::string> texts) {
    FieldVector fields;
    fields.emplace_back(true, "before", "Before", "", "", STRING, false);
    for (const std::string& text : texts) fields.push_back(range_field(text));
    return fields;
}

// 2024-03-13 was a Wednesday.
tm wednesday(int hour, int minute) { return moment(2024, 3, 13, 3, hour, minute); }

TEST(TimeWindow, BuildsBothBoundsFromTheActiveRanges) {
    TimeWindow window(window_fields({"", "", "1,5", "9,17", ""}), 1, 0);
    EXPECT_FALSE(window.from.year.present);
    EXPECT_FALSE(window.from.month.present);
    EXPECT_FALSE(window.to.minute.present);
    EXPECT_TRUE(window.from.wday.present);
    EXPECT_EQ(1, window.from.wday.value);
    EXPECT_EQ(5, window.to.wday.value);
    EXPECT_EQ(9, window.from.hour.value);
    EXPECT_EQ(17, window.to.hour.value);

    TimeWindow dated(window_fields({"2024,2025", "", "", "", "", ""}), 1, 0, TIME_WINDOW_WITH_YEAR);
    EXPECT_EQ(124, dated.from.year.value);  // years since 1900, as the broken-down time counts them
    EXPECT_EQ(125, dated.to.year.value);
    EXPECT_TRUE(dated.holds(moment(2025, 12, 31, 3, 23, 59)));
    EXPECT_FALSE(dated.holds(moment(2026, 1, 1, 4, 0, 0)));
}

TEST(TimeWindow, SpanOrEachRangeByItself) {
    const struct {
        const char* name;
        std::vector<std::string> ranges;  // month, mday, wday, hour, minute
        int mode;
        tm t;
        bool holds;
    } cases[] = {
        {"no active range", {"", "", "", "", ""}, 0, wednesday(3, 0), true},
        {"no active range, each by itself", {"", "", "", "", ""}, 1, wednesday(3, 0), true},
        {"hours 9-17 span to 17:59", {"", "", "", "9,17", ""}, 0, wednesday(17, 59), true},
        {"hours 9-17 start at 9:00", {"", "", "", "9,17", ""}, 0, wednesday(8, 59), false},
        {"9:00-17:30 span, 12:59", {"", "", "", "9,17", "0,30"}, 0, wednesday(12, 59), true},
        {"9:00-17:30 span, 17:30", {"", "", "", "9,17", "0,30"}, 0, wednesday(17, 30), true},
        {"9:00-17:30 span, 17:31", {"", "", "", "9,17", "0,30"}, 0, wednesday(17, 31), false},
        {"minutes 0-30 of each hour, 12:59", {"", "", "", "9,17", "0,30"}, 1, wednesday(12, 59), false},
        {"minutes 0-30 of each hour, 17:30", {"", "", "", "9,17", "0,30"}, 1, wednesday(17, 30), true},
        {"minutes 0-30 of each hour, 8:15", {"", "", "", "9,17", "0,30"}, 1, wednesday(8, 15), false},
        {"weekdays Monday to Friday, Wednesday", {"", "", "1,5", "", ""}, 0, wednesday(12, 0), true},
        {"weekdays Monday to Friday, Sunday", {"", "", "1,5", "", ""}, 0, moment(2024, 3, 17, 0, 12, 0), false},
        {"March to May, March", {"2,4", "", "", "", ""}, 1, wednesday(0, 0), true},
        {"June to August, March", {"5,7", "", "", "", ""}, 1, wednesday(0, 0), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TimeWindow window(window_fields(c.ranges), 1, c.mode);
        EXPECT_EQ(c.holds, window.holds(c.t));
    }
    EXPECT_TRUE(TimeWindow().holds(wednesday(0, 0)));
}

// A window of one hour, "h,h".
TimeWindow hour_window(int hour) {
    std::string range = std::to_string(hour) + "," + std::to_string(hour);
    return TimeWindow(window_fields({"", "", "", range, ""}), 1, 1);
}

// The window is compared with the local time of the zone in force.
TEST(TimeWindow, NowIsTheLocalTimeOfTheZone) {
    for (const std::string& zone : test_time_zones()) {
        SCOPED_TRACE(zone);
        ScopedTimeZone scope(zone);
        // Taken within one second, so that both clocks name the same moment.
        time_t before, after;
        tm now;
        do {
            before = time(NULL);
            now = time_window_now();
            after = time(NULL);
        } while (before != after);
        EXPECT_EQ(local_stamp(before, "%Y-%m-%d %H:%M:%S"), local_stamp(mktime(&now), "%Y-%m-%d %H:%M:%S"));
        tm utc;
        gmtime_r(&before, &utc);
        EXPECT_TRUE(hour_window(now.tm_hour).holds(now));
        EXPECT_EQ(zone == "UTC0", hour_window(utc.tm_hour).holds(now));
    }
}

}  // namespace
