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
