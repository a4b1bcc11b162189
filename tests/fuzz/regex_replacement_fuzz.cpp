// Replacement texts of the rewrite and redirect rules: "$n" groups,
// "@NAME@" variables and backslash escapes, read for one match and for
// every match of a text. The first line of the input is the replacement,
// the rest the text searched.

#include <cstdlib>
#include <map>
#include <string>

#include "core/regexp.h"
#include "fuzz_support.h"

namespace {

// Groups that take part, one that may not, and one that may match empty.
const char PATTERN[] = "([a-z]+)(:[0-9]+)?(/?)";

regex_sub_t* compiled() {
    static regex_sub_t* sub = reg_sub_compile(PATTERN, REG_SUB_CASELESS | REG_SUB_MULTILINE | REG_SUB_DOTALL);
    FUZZ_CHECK(sub != NULL);
    return sub;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init();
    FuzzSplit parts = fuzz_split(fuzz_bytes(data, size));
    const std::string& replacement = parts.first;
    const std::string& text = parts.second;
    std::map<std::string, std::string> variables = {{"HOST", "example.com"}, {"PORT", "$1"}};

    regmatch_sub_t* match = reg_sub_exec(compiled(), text.data(), text.size());
    if (match != NULL) {
        FUZZ_CHECK(match->start <= match->end && match->end <= text.size());
        free(reg_sub_parse(match, replacement.c_str(), variables));
        reg_sub_match_free(match);
    }
    std::string replaced;
    int64_t count = reg_replace_text(compiled(), text.data(), text.size(), replacement.c_str(), variables, &replaced);
    // Every match takes at least one letter.
    FUZZ_CHECK(count >= 0 && static_cast<size_t>(count) <= text.size());
    if (count == 0) FUZZ_CHECK(replaced.empty());
    return 0;
}
