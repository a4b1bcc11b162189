#include "core/regexp.h"

#include "core/filebuf.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "core/log.h"
#include "core/mem.h"
#include "core/placeholder.h"

namespace {

// Bounds for one search. The match limit is PCRE's long-standing default, so
// ordinary patterns give the results they always gave. PCRE2 keeps its
// backtracking frames on the heap, not on the worker's small stack; the depth
// and heap limits keep a runaway pattern over a large body from taking
// unbounded memory. "(a|b)*c" matching across 100 KB needs a depth of about
// 200000 and some 32 MB of frames, and still fits.
constexpr uint32_t MATCH_LIMIT = 10000000;
constexpr uint32_t DEPTH_LIMIT = 1000000;
constexpr PCRE2_SIZE HEAP_LIMIT_KIB = 65536;

pcre2_match_context* create_limited_context() {
    pcre2_match_context* context = pcre2_match_context_create(NULL);
    if (context == NULL) FATAL_ALLOC(sizeof(void*));
    pcre2_set_match_limit(context, MATCH_LIMIT);
    pcre2_set_depth_limit(context, DEPTH_LIMIT);
    pcre2_set_heap_limit(context, HEAP_LIMIT_KIB);
    return context;
}

// Shared by every search of the process; searches only read it.
pcre2_match_context* limited_context() {
    static pcre2_match_context* const context = create_limited_context();
    return context;
}

struct MatchDataFree {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
using MatchData = std::unique_ptr<pcre2_match_data, MatchDataFree>;

// Every search gets match data of its own: one compiled pattern serves many
// workers at once.
MatchData new_match_data(uint32_t pairs) {
    pcre2_match_data* data = pcre2_match_data_create(pairs, NULL);
    if (data == NULL) FATAL_ALLOC(sizeof(void*) * pairs);
    return MatchData(data);
}

void log_search_failure(int error, const char* pattern, size_t length) {
    PCRE2_UCHAR message[128];
    if (pcre2_get_error_message(error, message, sizeof(message)) < 0) strcpy(reinterpret_cast<char*>(message), "?");
    putlog(LOG_WARNING, "regular expression search failed (%s) on %zu bytes, taken as no match: %s",
           reinterpret_cast<char*>(message), length, pattern);
}

// Searches subject[0, length) from its start. A failure other than "no match"
// (a limit, invalid UTF-8 under (*UTF)) is logged; every negative result means
// there is no match to use.
int search(const pcre2_code* code, const char* pattern, const char* subject, size_t length, uint32_t options,
           pcre2_match_data* data) {
    if (subject == NULL) subject = "";
    int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject), length, 0, options, data, limited_context());
    if (rc < 0 && rc != PCRE2_ERROR_NOMATCH) log_search_failure(rc, pattern, length);
    return rc;
}

// A result of 0 means the match had more groups than the match data holds:
// it is still a match, with the groups that fit.
int captured_count(int rc) { return rc == 0 || rc > REG_SUB_MAX_CAPTURES ? REG_SUB_MAX_CAPTURES : rc; }

// The captured strings of one match, whichever record holds them.
struct Groups {
    std::string_view text[REG_SUB_MAX_CAPTURES];
    int count;
};

Groups groups_of_search(const char* subject, pcre2_match_data* data, int rc) {
    Groups groups;
    groups.count = captured_count(rc);
    const PCRE2_SIZE* offsets = pcre2_get_ovector_pointer(data);
    for (int i = 0; i < groups.count; i++) {
        PCRE2_SIZE from = offsets[2 * i];
        PCRE2_SIZE to = offsets[2 * i + 1];
        if (from != PCRE2_UNSET && to >= from) groups.text[i] = std::string_view(subject + from, to - from);
    }
    return groups;
}

Groups groups_of_match(const regmatch_sub_t* match) {
    Groups groups;
    groups.count = match->count;
    for (int i = 0; i < groups.count; i++) groups.text[i] = std::string_view(match->list[i], match->lengths[i]);
    return groups;
}

char escaped_character(char c) {
    switch (c) {
    case 'a': return '\a';
    case 'e': return '\x1b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return c;  // "\\" included
    }
}

// "$" at r: returns the position after the reference.
const char* take_group_reference(const char* r, const Groups& groups, std::string& out) {
    if (r[1] == '\0') {
        out += '$';
        return r + 1;
    }
    if (r[1] == '$') {
        out += '$';
        return r + 2;
    }
    int index = static_cast<unsigned char>(r[1]) - '0';
    if (index >= 0 && index < groups.count) out += groups.text[index];
    return r + 2;
}

void append_replacement(std::string& out, const char* replacement, const Groups& groups,
                        std::map<std::string, std::string>& variables) {
    const char* end = replacement + strlen(replacement);
    const char* r = replacement;
    while (r < end) {
        if (*r == '$') {
            r = take_group_reference(r, groups, out);
        } else if (*r == '\\') {
            if (r + 1 == end) break;
            out += escaped_character(r[1]);
            r += 2;
        } else if (*r == '@') {
            // Expanded here rather than before the walk, so that a variable's
            // value (client text, often) is never read as a group reference
            // or an escape.
            r += placeholder_expand(r, static_cast<size_t>(end - r), variables, out);
        } else {
            out += *r++;
        }
    }
}

struct OptionBit {
    int historical;
    uint32_t pcre2;
};

const OptionBit MATCH_ONLY_OPTIONS[] = {{REG_MATCH_CASELESS, PCRE2_CASELESS}};
const OptionBit SUBSTITUTION_OPTIONS[] = {
    {REG_SUB_CASELESS, PCRE2_CASELESS},
    {REG_SUB_MULTILINE, PCRE2_MULTILINE},
    {REG_SUB_DOTALL, PCRE2_DOTALL},
    {REG_SUB_EXTENDED, PCRE2_EXTENDED},
};

// False when options holds a bit the table does not know.
template <size_t N>
bool translate_options(int options, const OptionBit (&table)[N], uint32_t* translated) {
    *translated = 0;
    for (const OptionBit& bit : table) {
        if (options & bit.historical) {
            *translated |= bit.pcre2;
            options &= ~bit.historical;
        }
    }
    return options == 0;
}

void warn_if_groups_unreachable(const pcre2_code* code, const char* pattern) {
    uint32_t groups = 0;
    pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &groups);
    if (groups >= static_cast<uint32_t>(REG_SUB_MAX_CAPTURES))
        putlog(LOG_WARNING, "regular expression has %u groups, only the first %d can be used: %s", groups,
               REG_SUB_MAX_CAPTURES - 1, pattern);
}

// Both kinds of pattern are kept in the same record; a match-only handle
// is that record under its POSIX name. options are read with the table of
// the kind.
template <size_t N>
regex_sub_t* compile(const char* pattern, int options, const OptionBit (&table)[N]) {
    if (pattern == NULL) return NULL;
    uint32_t translated = 0;
    if (!translate_options(options, table, &translated)) {
        putlog(LOG_ERROR, "unsupported regular expression options %d: %s", options, pattern);
        return NULL;
    }
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, translated, &error,
                                     &offset, NULL);
    if (code == NULL) {
        putlog(LOG_ERROR, "failed to compile regular expression: %s", pattern);
        return NULL;
    }
    regex_sub_t* sub = static_cast<regex_sub_t*>(xmalloc(sizeof(regex_sub_t)));
    if (sub == NULL) FATAL_ALLOC(sizeof(regex_sub_t));
    sub->code = code;
    sub->pattern = xstrdup(pattern);
    return sub;
}

regex_sub_t* record_of(regex_t* re) { return reinterpret_cast<regex_sub_t*>(re); }

}  // namespace

regex_t* reg_compile(const char* pattern, int flags) {
    return reinterpret_cast<regex_t*>(compile(pattern, flags, MATCH_ONLY_OPTIONS));
}

// PCRE2's POSIX wrapper is not used: its regexec keeps the match data inside
// the compiled pattern, so workers sharing a pattern would overwrite each
// other's, and it takes no limits.
int reg_exec(regex_t* re, const char* text) {
    regex_sub_t* record = record_of(re);
    MatchData data = new_match_data(1);
    size_t length = text != NULL ? strlen(text) : 0;
    int rc = search(record->code, record->pattern, text, length, 0, data.get());
    return rc >= 0 ? 0 : 1;
}

void reg_free(regex_t* re) {
    if (re == NULL) FATAL();
    reg_sub_free(record_of(re));
}

regex_sub_t* reg_sub_compile(const char* pattern, int options) {
    regex_sub_t* sub = compile(pattern, options, SUBSTITUTION_OPTIONS);
    if (sub != NULL) warn_if_groups_unreachable(sub->code, pattern);
    return sub;
}

void reg_sub_free(regex_sub_t* sub) {
    if (sub == NULL) return;
    pcre2_code_free(sub->code);
    free(sub->pattern);
    free(sub);
}

regmatch_sub_t* reg_sub_exec(regex_sub_t* sub, const char* text, size_t length) {
    MatchData data = new_match_data(REG_SUB_MAX_CAPTURES);
    int rc = search(sub->code, sub->pattern, text, length, 0, data.get());
    if (rc < 0) return NULL;

    PCRE2_UCHAR** list = NULL;
    PCRE2_SIZE* lengths = NULL;
    if (pcre2_substring_list_get(data.get(), &list, &lengths) != 0) FATAL_ALLOC(sizeof(void*));
    regmatch_sub_t* match = static_cast<regmatch_sub_t*>(xmalloc(sizeof(regmatch_sub_t)));
    if (match == NULL) FATAL_ALLOC(sizeof(regmatch_sub_t));
    const PCRE2_SIZE* offsets = pcre2_get_ovector_pointer(data.get());
    match->start = offsets[0];
    match->end = offsets[1];
    match->count = captured_count(rc);
    match->list = reinterpret_cast<char**>(list);
    match->lengths = lengths;
    return match;
}

void reg_sub_match_free(regmatch_sub_t* match) {
    if (match == NULL) return;
    // The lengths live in the list's block.
    pcre2_substring_list_free(const_cast<PCRE2_SPTR*>(reinterpret_cast<PCRE2_UCHAR**>(match->list)));
    free(match);
}

char* reg_sub_parse(regmatch_sub_t* match, const char* replacement, std::map<std::string, std::string>& variables) {
    std::string out;
    if (replacement != NULL) append_replacement(out, replacement, groups_of_match(match), variables);
    return xstrdup(out.c_str());
}

int64_t reg_replace_text(regex_sub_t* sub, const char* text, size_t length, const char* replacement,
                         std::map<std::string, std::string>& variables, std::string* out) {
    out->clear();
    if (text == NULL) {
        text = "";
        length = 0;
    }
    MatchData data = new_match_data(REG_SUB_MAX_CAPTURES);
    std::string result;
    int64_t count = 0;
    size_t p = 0;
    bool empty_match_at_p = false;
    for (;;) {
        // After an empty match the next one may not be empty at the same
        // point: PCRE2 then moves on by a whole character (UTF-8 under (*UTF),
        // CR LF as one under (*CRLF)), so the scan always advances.
        uint32_t options = empty_match_at_p ? PCRE2_NOTEMPTY_ATSTART : 0;
        const char* subject = text + p;
        int rc = search(sub->code, sub->pattern, subject, length - p, options, data.get());
        if (rc < 0) break;
        const PCRE2_SIZE* offsets = pcre2_get_ovector_pointer(data.get());
        result.append(subject, offsets[0]);
        if (replacement != NULL)
            append_replacement(result, replacement, groups_of_search(subject, data.get(), rc), variables);
        count++;
        empty_match_at_p = offsets[1] == offsets[0];
        p += offsets[1];
    }
    if (count > 0) {
        result.append(text + p, length - p);
        out->swap(result);
    }
    return count;
}

int64_t reg_replace(Filebuf* buf, regex_sub_t* sub, const char* replacement,
                    std::map<std::string, std::string>& variables) {
    if (buf == NULL || buf->data == NULL || buf->size <= 0) return 0;
    std::string replaced;
    int64_t count = reg_replace_text(sub, buf->data, static_cast<size_t>(buf->size), replacement, variables, &replaced);
    if (count > 0) {
        buf->Resize(0);
        buf->Add(replaced.data(), static_cast<int64_t>(replaced.size()));
    }
    return count;
}
