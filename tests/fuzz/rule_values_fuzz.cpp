// The values of policy rules that are read past their field types: the
// listening endpoints of an access rule ("address:port", "*" for any
// address), a rule's pattern matched against request texts (host names and
// paths a client chose), and a rule's profile list against the profiles a
// request carries. The first line of the input is the rule's value, the
// rest the request's text.

#include <string>

#include "config/rules/pattern.h"
#include "config/rules/rule.h"
#include "config/values.h"
#include "features/access/access.h"
#include "fuzz_support.h"

namespace {

void check_interface(const std::string& entry, const std::string& local) {
    AccessInterface interface(entry);
    if (!interface.usable) {
        FUZZ_CHECK(!interface.matches(local.c_str(), 80) && !interface.matches("*", interface.port));
        return;
    }
    FUZZ_CHECK(entry.size() <= ACCESS_INTERFACE_MAX && interface.address.size() <= ACCESS_INTERFACE_ADDRESS_MAX);
    FUZZ_CHECK(interface.port >= 0 && interface.port <= 99999);
    FUZZ_CHECK(entry.compare(0, interface.address.size() + 1, interface.address + ":") == 0);
    FUZZ_CHECK(interface.matches(interface.address.c_str(), interface.port));
    FUZZ_CHECK(!interface.matches(interface.address.c_str(), interface.port + 1));
    FUZZ_CHECK(interface.matches(local.c_str(), interface.port) == (interface.address == "*" || interface.address == local));
    FUZZ_CHECK(!interface.matches(NULL, interface.port) || interface.address == "*");
}

void check_pattern(const std::string& text, const std::string& subject) {
    RulePattern pattern(text);
    if (text.empty()) FUZZ_CHECK(!pattern.present() && pattern.holds(subject.c_str()));
    RulePattern copy(pattern);
    FUZZ_CHECK(copy.present() == pattern.present() && copy.text() == text);
    bool matches = pattern.matches(subject.c_str());
    FUZZ_CHECK(copy.matches(subject.c_str()) == matches);
    FUZZ_CHECK(pattern.holds(subject.c_str()) == (!pattern.present() || matches));
    FUZZ_CHECK(!pattern.matches(NULL));
    FUZZ_CHECK(pattern.holds(NULL) == !pattern.present());
}

void check_profiles(const std::string& wanted, const std::string& carried) {
    StringList want(wanted, ',');
    StringList have(carried, ',');
    int found = profile_find(have, want);
    FUZZ_CHECK(found == 0 || found == 1);
    if (want.empty()) FUZZ_CHECK(found == 1);
    // The first entry that names a carried profile decides: the list said
    // twice decides alike.
    StringList twice = want;
    twice.insert(twice.end(), want.begin(), want.end());
    FUZZ_CHECK(profile_find(have, twice) == found);
    // A list of one carried name admits; the same negated refuses.
    for (const std::string& name : have) {
        StringList plain, negated;
        plain.push_back(name);
        negated.push_back("!" + name);
        FUZZ_CHECK(profile_find(have, plain) == 1);
        FUZZ_CHECK(profile_find(have, negated) == 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init();
    FuzzSplit parts = fuzz_split(fuzz_bytes(data, size).c_str());
    check_interface(parts.first, parts.second);
    check_pattern(parts.first, parts.second);
    check_profiles(parts.first, parts.second);
    return 0;
}
