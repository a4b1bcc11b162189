#pragma once
// The compiled pattern of a rule field. Patterns are compiled once, when the
// rule is built, and freed with it. An empty field, or a pattern that does
// not compile (the compiler logs why), leaves no pattern: a condition that
// needs none holds for every request.

#include <string>

#include "config/field_binding.h"
#include "core/regexp.h"

class RulePattern {
public:
    RulePattern() : flags(REG_MATCH_CASELESS), compiled(NULL) {}
    // Rule patterns ignore case unless a section says otherwise.
    explicit RulePattern(const std::string& text, int flags = REG_MATCH_CASELESS);
    // A copy compiles its own pattern from the text.
    RulePattern(const RulePattern& other);
    RulePattern(RulePattern&& other) noexcept;
    RulePattern& operator=(RulePattern other) noexcept;
    ~RulePattern();

    bool present() const { return compiled != NULL; }
    const std::string& text() const { return source; }

    // The pattern exists and matches somewhere in text; false for a NULL text.
    bool matches(const char* text) const;
    // The condition the field sets: none without a pattern; with one, the
    // text must be there and match.
    bool holds(const char* text) const { return !present() || matches(text); }

private:
    void compile();

    std::string source;
    int flags;
    regex_t* compiled;
};

// A row whose text is compiled into the member, a RulePattern.
template <auto Member>
FieldBinding<typename field_binding_detail::MemberOf<decltype(Member)>::owner> bind_pattern(const char* name) {
    using Rule = typename field_binding_detail::MemberOf<decltype(Member)>::owner;
    return {name, STRING, [](Rule& rule, const Field& field) { rule.*Member = RulePattern(field.value); }};
}
