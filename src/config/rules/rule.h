#pragma once
// What every rule of the policy sections shares: the profile-list match that
// selects rules, and the head of the filter rules: [0] enabled, [1] comment,
// [2] profiles, declared by the rows below in a rule's field table. A rule
// takes part in a request when it is enabled and its profile list accepts
// the request's profiles; disabled rules stay in the rebuilt lists.

#include <string>

#include "config/field.h"
#include "config/field_binding.h"
#include "config/values.h"

// Whether a rule's profile list `want` accepts a request carrying `have`.
// An empty list matches. Otherwise its entries decide in order: a plain name
// the request carries makes it match, "!" and a name it carries make it
// fail. A list that ends undecided matches only if it held a "!" entry, so
// "!a" alone means "every request without a". Names compare byte for byte.
int profile_find(const StringList& have, const StringList& want);

class RuleHead {
public:
    // Enabled, and the profile list accepts `have`.
    bool takes_part(const StringList& have) const { return enabled != 0 && profile_find(have, profiles) == 1; }

    int enabled = 0;
    std::string comment;
    StringList profiles;
};

// The rows of a rule's head, for a rule class that keeps it in `Head`:
// "enabled" (BOOL), "comment" (STRING), "profiles" (STRING_LIST).
template <class Rule, RuleHead Rule::*Head>
FieldBinding<Rule> rule_enabled_field() {
    return {"enabled", BOOL, [](Rule& rule, const Field& field) { (rule.*Head).enabled = field.int_value; }};
}
template <class Rule, RuleHead Rule::*Head>
FieldBinding<Rule> rule_comment_field() {
    return {"comment", STRING, [](Rule& rule, const Field& field) { (rule.*Head).comment = field.value; }};
}
template <class Rule, RuleHead Rule::*Head>
FieldBinding<Rule> rule_profiles_field() {
    return {"profiles", STRING_LIST,
            [](Rule& rule, const Field& field) { (rule.*Head).profiles = field.list_value; }};
}

// The head of a filter rule: [0] enabled, [1] comment, [2] profiles.
template <class Rule, RuleHead Rule::*Head>
FieldTable<Rule> rule_head_fields() {
    return {rule_enabled_field<Rule, Head>(), rule_comment_field<Rule, Head>(), rule_profiles_field<Rule, Head>()};
}
