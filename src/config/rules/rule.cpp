#include "config/rules/rule.h"

int profile_find(const StringList& have, const StringList& want) {
    if (want.empty()) return 1;
    bool negated_seen = false;
    for (const std::string& entry : want) {
        bool negated = !entry.empty() && entry[0] == '!';
        if (negated) negated_seen = true;
        if (have.has(negated ? entry.substr(1) : entry)) return negated ? 0 : 1;
    }
    return negated_seen ? 1 : 0;
}

RuleHead::RuleHead(const FieldVector& fields, size_t profiles_position)
    : enabled(fields[RULE_ENABLED].int_value),
      comment(fields[RULE_COMMENT].value),
      profiles(fields[profiles_position].list_value) {}

std::vector<int> rule_layout(std::initializer_list<int> rest) {
    std::vector<int> layout = {BOOL, STRING, STRING_LIST};
    layout.insert(layout.end(), rest);
    return layout;
}
