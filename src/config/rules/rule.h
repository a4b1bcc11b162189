#pragma once
// What every rule of the policy sections shares: the profile-list match that
// selects rules, and the head of the filter rules: [0] enabled, [1] comment,
// [2] profiles. A rule takes part in a request when it is enabled and its
// profile list accepts the request's profiles; disabled rules stay in the
// rebuilt lists.

#include <cstddef>
#include <initializer_list>
#include <string>
#include <vector>

#include "config/field.h"
#include "config/values.h"

// Whether a rule's profile list `want` accepts a request carrying `have`.
// An empty list matches. Otherwise its entries decide in order: a plain name
// the request carries makes it match, "!" and a name it carries make it
// fail. A list that ends undecided matches only if it held a "!" entry, so
// "!a" alone means "every request without a". Names compare byte for byte.
int profile_find(const StringList& have, const StringList& want);

// Positions of the head fields in a filter rule's item.
constexpr size_t RULE_ENABLED = 0;
constexpr size_t RULE_COMMENT = 1;
constexpr size_t RULE_PROFILES = 2;

class RuleHead {
public:
    // Reads [0] enabled and [1] comment, and the profile list at
    // `profiles_position` (rules with a field of their own between the
    // comment and the profiles name where it is).
    explicit RuleHead(const FieldVector& fields, size_t profiles_position = RULE_PROFILES);

    // Enabled, and the profile list accepts `have`.
    bool takes_part(const StringList& have) const { return enabled != 0 && profile_find(have, profiles) == 1; }

    int enabled;
    std::string comment;
    StringList profiles;
};

// The field types of a filter rule's item: the head, then `rest`.
std::vector<int> rule_layout(std::initializer_list<int> rest);
