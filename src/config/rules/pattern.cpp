#include "config/rules/pattern.h"

#include <utility>

RulePattern::RulePattern(const std::string& text, int flags) : source(text), flags(flags), compiled(NULL) {
    compile();
}

RulePattern::RulePattern(const RulePattern& other) : source(other.source), flags(other.flags), compiled(NULL) {
    compile();
}

RulePattern::RulePattern(RulePattern&& other) noexcept
    : source(std::move(other.source)), flags(other.flags), compiled(other.compiled) {
    other.compiled = NULL;
}

RulePattern& RulePattern::operator=(RulePattern other) noexcept {
    std::swap(source, other.source);
    std::swap(flags, other.flags);
    std::swap(compiled, other.compiled);
    return *this;
}

RulePattern::~RulePattern() {
    if (compiled != NULL) reg_free(compiled);
}

void RulePattern::compile() {
    if (!source.empty()) compiled = reg_compile(source.c_str(), flags);
}

bool RulePattern::matches(const char* text) const {
    return compiled != NULL && text != NULL && reg_exec(compiled, text) == 0;
}
