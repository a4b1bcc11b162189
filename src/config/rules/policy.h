#pragma once
// The two-list policy of the access rules and the filters: an allow list,
// a deny list, a policy switch and a default rule. Within a list the first
// matching rule counts; later rules are not tested.
//
// Policy switch non-zero (deny unless allowed): the allow list is searched
// first; without a match the request is denied and the deny list is not
// searched; with a match A a match in the deny list denies, else A allows.
// Policy switch 0 (allow unless denied): the deny list is searched first;
// without a match the request is allowed and the allow list is not
// searched; with a match D a match in the allow list allows, else D denies.

template <typename Rule>
struct PolicyDecision {
    bool allowed;
    const Rule* allow_match;  // the first matching allow rule, when that list was searched and matched
    const Rule* deny_match;   // the first matching deny rule, likewise
};

// The first rule of `rules` that `matches` accepts, or NULL.
template <typename Rules, typename Matches>
const typename Rules::value_type* policy_first_match(const Rules& rules, Matches&& matches) {
    for (const auto& rule : rules)
        if (matches(rule)) return &rule;
    return nullptr;
}

template <typename Rules, typename Matches>
PolicyDecision<typename Rules::value_type> policy_decide(int policy, const Rules& allow, const Rules& deny,
                                                         Matches&& matches) {
    PolicyDecision<typename Rules::value_type> decision = {false, nullptr, nullptr};
    if (policy != 0) {
        decision.allow_match = policy_first_match(allow, matches);
        if (decision.allow_match == nullptr) return decision;
        decision.deny_match = policy_first_match(deny, matches);
        decision.allowed = decision.deny_match == nullptr;
    } else {
        decision.deny_match = policy_first_match(deny, matches);
        decision.allowed = true;
        if (decision.deny_match == nullptr) return decision;
        decision.allow_match = policy_first_match(allow, matches);
        decision.allowed = decision.allow_match != nullptr;
    }
    return decision;
}

// For a section that acts on allowed requests (the access rules): the
// allowing rule, or the default rule when the request was allowed without
// an allow match; NULL for a denied request.
template <typename Rule>
const Rule* policy_allowing_rule(const PolicyDecision<Rule>& decision, const Rule& default_rule) {
    if (!decision.allowed) return nullptr;
    return decision.allow_match != nullptr ? decision.allow_match : &default_rule;
}

// For a section that acts on denied requests (the filters): the denying
// rule, or the default rule when the request was denied without a deny
// match; NULL for an allowed request.
template <typename Rule>
const Rule* policy_denying_rule(const PolicyDecision<Rule>& decision, const Rule& default_rule) {
    if (decision.allowed) return nullptr;
    return decision.deny_match != nullptr ? decision.deny_match : &default_rule;
}
