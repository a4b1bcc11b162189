#pragma once
// Regular expressions in PCRE syntax (PCRE2): match-only patterns and
// substitution patterns, the latter with a replacement syntax of their own:
// "$0" to "$?" insert the whole match and groups 1 to 15, "@NAME@" inserts a
// variable, and a few backslash escapes.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

class Filebuf;

// A compiled match-only pattern. The handle keeps its POSIX name and is
// declared exactly as the C library's <regex.h> declares it, so both headers
// can meet in one file (GoogleTest includes <regex.h>). It is opaque: only
// reg_exec and reg_free take it, never the C library's regexec.
struct re_pattern_buffer;
typedef struct re_pattern_buffer regex_t;

// Compile flag of match-only patterns, the value of the PCRE POSIX wrapper's
// REG_ICASE (the C library's own REG_ICASE differs): every caller passes it.
constexpr int REG_MATCH_CASELESS = 1;

struct pcre2_real_code_8;

// Compile options of substitution patterns, in PCRE's historical bit values
// (the rule sections pass 15, the F-Prot adapter 1).
constexpr int REG_SUB_CASELESS = 1;
constexpr int REG_SUB_MULTILINE = 2;
constexpr int REG_SUB_DOTALL = 4;
constexpr int REG_SUB_EXTENDED = 8;

// The whole match and at most 15 groups take part in a substitution.
constexpr int REG_SUB_MAX_CAPTURES = 16;

struct regex_sub_t {
    pcre2_real_code_8* code;
    char* pattern;  // the source text, for log lines
};

// One match of a substitution pattern. Offsets are relative to the text that
// was searched. list[0] is the whole match, list[1] to list[count - 1] the
// groups (an unset group is empty); lengths[i] is the size of list[i], which
// may hold zero bytes of its own.
struct regmatch_sub_t {
    size_t start;
    size_t end;
    int count;
    char** list;
    size_t* lengths;
};

// Match-only patterns. Returns NULL after logging when the pattern does not
// compile or flags holds a bit other than REG_MATCH_CASELESS.
regex_t* reg_compile(const char* pattern, int flags);
// 0 when the pattern matches anywhere in the text, non-zero otherwise (a
// search that runs into a limit is logged). Safe on one compiled pattern from
// many threads at once.
int reg_exec(regex_t* re, const char* text);
// re must not be NULL.
void reg_free(regex_t* re);

// Substitution patterns. Returns NULL after logging when the pattern does not
// compile or options holds a bit other than the REG_SUB_* ones.
regex_sub_t* reg_sub_compile(const char* pattern, int options);
void reg_sub_free(regex_sub_t* sub);

// The first match in text[0, length), or NULL. A search that runs into the
// match, depth or heap limit is logged and gives NULL.
regmatch_sub_t* reg_sub_exec(regex_sub_t* sub, const char* text, size_t length);
void reg_sub_match_free(regmatch_sub_t* match);

// The replacement text for one match, as a new string. Read left to right:
// "$" and a character c inserts group c - '0' when there is one (nothing
// otherwise), "$$" and a final "$" give "$"; "\\", "\a", "\e", "\f", "\n",
// "\r", "\t" are escapes, a backslash before any other character gives that
// character and a final backslash ends the text; "@NAME@" inserts the
// variable's value literally. A group holding a zero byte ends the string
// early: reg_replace_text keeps every byte.
char* reg_sub_parse(regmatch_sub_t* match, const char* replacement, std::map<std::string, std::string>& variables);

// The work of reg_replace, over bytes rather than a buffer: replaces every
// match in text[0, length), zero bytes included, and returns how many there
// were. Each search starts a new subject where the previous
// match ended, so "^" matches at every continuation point; an empty match is
// followed by a search that may not match empty at the same point, so the
// scan always advances. A NULL replacement deletes the matches. When there
// was a match, *out receives the whole new text; otherwise it is left empty.
int64_t reg_replace_text(regex_sub_t* sub, const char* text, size_t length, const char* replacement,
                         std::map<std::string, std::string>& variables, std::string* out);

// Replaces every match in the buffer's content and returns how many there
// were; a NULL replacement deletes the matches.
int64_t reg_replace(Filebuf* buf, regex_sub_t* sub, const char* replacement,
                    std::map<std::string, std::string>& variables);
