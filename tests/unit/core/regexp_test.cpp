#include "core/filebuf.h"
#include "core/regexp.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/options.h"
#include "core/threads.h"
#include "test_support.h"

namespace {

using Variables = std::map<std::string, std::string>;

constexpr int RULE_OPTIONS = REG_SUB_CASELESS | REG_SUB_MULTILINE | REG_SUB_DOTALL | REG_SUB_EXTENDED;

struct SubDeleter {
    void operator()(regex_sub_t* sub) const { reg_sub_free(sub); }
};
using SubPattern = std::unique_ptr<regex_sub_t, SubDeleter>;

SubPattern compile_sub(const std::string& pattern, int options = RULE_OPTIONS) {
    return SubPattern(reg_sub_compile(pattern.c_str(), options));
}

// A heap copy of exactly the text's bytes, with no terminator after them, so
// that a read past the end shows under AddressSanitizer.
std::unique_ptr<char[]> unterminated(const std::string& text) {
    std::unique_ptr<char[]> copy(new char[text.size() > 0 ? text.size() : 1]);
    memcpy(copy.get(), text.data(), text.size());
    return copy;
}

struct Replaced {
    int64_t count;
    std::string text;
};

Replaced replace_all(regex_sub_t* sub, const std::string& text, const char* replacement, Variables& variables) {
    std::unique_ptr<char[]> bytes = unterminated(text);
    Replaced result;
    result.count = reg_replace_text(sub, bytes.get(), text.size(), replacement, variables, &result.text);
    return result;
}

// ---------------------------------------------------------------------------
// Match-only patterns

struct MatchCase {
    const char* pattern;
    const char* text;
    bool matches;
};

void PrintTo(const MatchCase& c, std::ostream* os) { *os << c.pattern << " on " << c.text; }

class MatchOnly : public ::testing::TestWithParam<MatchCase> {};

TEST_P(MatchOnly, AnswersLikeRegexec) {
    const MatchCase& c = GetParam();
    regex_t* re = reg_compile(c.pattern, REG_MATCH_CASELESS);
    ASSERT_NE(re, nullptr);
    EXPECT_EQ(reg_exec(re, c.text) == 0, c.matches) << c.pattern << " on " << c.text;
    reg_free(re);
}

INSTANTIATE_TEST_SUITE_P(Table, MatchOnly,
                         ::testing::Values(MatchCase{"ABC", "xabcx", true},            //
                                           MatchCase{"^abc$", "xabc", false},          //
                                           MatchCase{"^www\\.", "WWW.example.org", true},
                                           MatchCase{"\\.(gif|jpe?g)$", "/a/b.JPEG", true},
                                           MatchCase{"\\.(gif|jpe?g)$", "/a/b.png", false},
                                           MatchCase{"a.c", "a\nc", false},  // no dot-all here
                                           MatchCase{"(?<=x)y", "xy", true},
                                           MatchCase{"", "anything", true},
                                           MatchCase{"x", "", false}));

TEST(MatchOnlyRefusal, BadPatternGivesNullAndOneLine) {
    for (const char* pattern : {"(", "a[", "*a", "(?<n>a)(?<n>b)"}) {
        LogCapture log;
        EXPECT_EQ(reg_compile(pattern, REG_MATCH_CASELESS), nullptr) << pattern;
        EXPECT_EQ(log.count(std::string("failed to compile regular expression: ") + pattern), 1) << pattern;
    }
}

// One compiled pattern is shared by every worker under a read lock. The
// POSIX wrapper's regexec would let them overwrite each other's match data.
TEST(MatchOnlyConcurrency, ManyThreadsOnOnePattern) {
    regex_t* re = reg_compile("(a|b)*c", REG_MATCH_CASELESS);
    ASSERT_NE(re, nullptr);
    std::string hit(20000, 'a');
    for (size_t i = 1; i < hit.size(); i += 2) hit[i] = 'b';
    std::string miss = hit;
    hit += 'C';
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 30; i++) {
                bool expect_hit = (i + t) % 2 == 0;
                if ((reg_exec(re, expect_hit ? hit.c_str() : miss.c_str()) == 0) != expect_hit) wrong++;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    reg_free(re);
}

// ---------------------------------------------------------------------------
// Substitution patterns: replacement syntax and the replacement loop

struct ReplaceCase {
    const char* name;
    const char* pattern;
    std::string text;
    const char* replacement;  // NULL deletes
    std::string expected;     // "" with count 0: text unchanged
    int64_t count;
};

void PrintTo(const ReplaceCase& c, std::ostream* os) { *os << c.name; }

class Replace : public ::testing::TestWithParam<ReplaceCase> {};

TEST_P(Replace, Table) {
    const ReplaceCase& c = GetParam();
    SubPattern sub = compile_sub(c.pattern);
    ASSERT_NE(sub, nullptr);
    Variables variables = {{"HOST", "example.org"}};
    Replaced result = replace_all(sub.get(), c.text, c.replacement, variables);
    EXPECT_EQ(result.count, c.count);
    EXPECT_EQ(result.text, c.expected);
}

std::string bytes(const char* text, size_t size) { return std::string(text, size); }

INSTANTIATE_TEST_SUITE_P(
    Syntax, Replace,
    ::testing::Values(
        ReplaceCase{"swap_groups", "(\\w+)-(\\w+)", "left-right", "$2+$1", "right+left", 1},
        ReplaceCase{"missing_group_inserts_nothing", "(\\w+)-(\\w+)", "a-b", "[$9]", "[]", 1},
        ReplaceCase{"double_dollar", "(\\w+)", "a", "$$1", "$1", 1},
        ReplaceCase{"final_dollar_kept", "(\\w+)", "a", "x$", "x$", 1},
        ReplaceCase{"dollar_letter_dropped", "(\\w+)", "a", "<$q>", "<>", 1},
        ReplaceCase{"whole_match", "b+", "abbbc", "[$0]", "a[bbb]c", 1},
        ReplaceCase{"escapes", "x", "x", "\\t\\n\\r\\f\\a\\e\\\\\\q", "\t\n\r\f\a\x1b\\q", 1},
        ReplaceCase{"final_backslash_ends", "x", "x", "ab\\", "ab", 1},
        ReplaceCase{"groups_ten_and_fifteen", "(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)(l)(m)(n)(o)",
                    "abcdefghijklmno", "$?$:$9$1", "ojia", 1},
        ReplaceCase{"unset_group_empty", "(a)|(b)", "b", "[$1|$2]", "[|b]", 1},
        ReplaceCase{"variable", "^", "/p", "http://@HOST@", "http://example.org/p", 1},
        ReplaceCase{"at_at", "x", "x", "a@@b", "a@b", 1}),
    [](const ::testing::TestParamInfo<ReplaceCase>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Loop, Replace,
    ::testing::Values(
        ReplaceCase{"caret_restarts_after_each_match", "^a", "aaa", "b", "bbb", 3},
        ReplaceCase{"null_replacement_deletes", "b", "abcabc", NULL, "acac", 2},
        ReplaceCase{"no_match_leaves_text", "z", "abc", "y", "", 0},
        ReplaceCase{"empty_matches_everywhere", "x*", "abc", "-", "-a-b-c-", 4},
        ReplaceCase{"empty_after_nonempty", "a*", "baaac", "-", "-b--c-", 4},
        ReplaceCase{"empty_pattern_on_empty_text", "", "", "-", "-", 1},
        ReplaceCase{"line_starts", "^", "a\nb\n", ">", ">a\n>b\n", 2},
        ReplaceCase{"utf8_advances_by_character", "(*UTF)x*", "\xc3\xa9", "-", "-\xc3\xa9-", 2},
        ReplaceCase{"bytes_advance_by_byte", "x*", "\xc3\xa9", "-", "-\xc3-\xa9-", 3},
        ReplaceCase{"crlf_is_one_newline", "(*CRLF)x*", "a\r\nb", "-", "-a-\r\n-b-", 4},
        ReplaceCase{"zero_bytes_are_text", "a", bytes("a\0b\0a", 5), "[$0]", bytes("[a]\0b\0[a]", 9), 2},
        ReplaceCase{"zero_byte_in_pattern", "\\x00", bytes("a\0b\0", 4), "0", "a0b0", 2},
        ReplaceCase{"zero_byte_in_group", "(b\\x00)", bytes("ab\0c", 4), "<$1>", bytes("a<b\0>c", 6), 1},
        ReplaceCase{"match_at_the_very_end", "c$", "abc", "C", "abC", 1},
        ReplaceCase{"invalid_utf8_under_utf_is_no_match", "(*UTF)a", "\xff" "a", "b", "", 0}),
    [](const ::testing::TestParamInfo<ReplaceCase>& info) { return std::string(info.param.name); });

// Client text reaches the variables (the URL, the host); it must come out as
// it went in, never as a group reference, an escape or a line break.
TEST(ReplaceVariables, ValuesAreInsertedLiterally) {
    SubPattern sub = compile_sub("(x)");
    Variables variables = {{"URL", "/a$1\\r\\n@HOST@$$"}, {"HOST", "evil"}};
    Replaced result = replace_all(sub.get(), "x", "@URL@", variables);
    EXPECT_EQ(result.text, "/a$1\\r\\n@HOST@$$");
}

TEST(ReplaceVariables, UnknownNamesVanishAndAreRemembered) {
    SubPattern sub = compile_sub("x");
    Variables variables;
    Replaced result = replace_all(sub.get(), "x", "[@NOPE@]", variables);
    EXPECT_EQ(result.text, "[]");
    ASSERT_EQ(variables.count("NOPE"), 1u);
    EXPECT_EQ(variables["NOPE"], "");
}

// ---------------------------------------------------------------------------
// Single matches

struct FreeMatch {
    void operator()(regmatch_sub_t* match) const { reg_sub_match_free(match); }
};
using Match = std::unique_ptr<regmatch_sub_t, FreeMatch>;

TEST(SubExec, OffsetsAndCapturedStrings) {
    SubPattern sub = compile_sub("(\\w+)=(\\d*)(z)?");
    std::string text = "set key=42;";
    std::unique_ptr<char[]> bytes = unterminated(text);
    Match match(reg_sub_exec(sub.get(), bytes.get(), text.size()));
    ASSERT_NE(match, nullptr);
    EXPECT_EQ(match->start, 4u);
    EXPECT_EQ(match->end, 10u);
    ASSERT_EQ(match->count, 3);  // the unmatched last group is not counted
    EXPECT_STREQ(match->list[0], "key=42");
    EXPECT_STREQ(match->list[1], "key");
    EXPECT_STREQ(match->list[2], "42");
    Variables variables;
    std::unique_ptr<char, decltype(&free)> parsed(reg_sub_parse(match.get(), "$2:$1", variables), free);
    EXPECT_STREQ(parsed.get(), "42:key");

    EXPECT_EQ(reg_sub_exec(sub.get(), "no match here", 13), nullptr);
}

TEST(SubExec, GroupsBeyondFifteenWarnOnceAndStillMatch) {
    std::string pattern;
    for (char c = 'a'; c <= 't'; c++) pattern += std::string("(") + c + ")";  // 20 groups
    LogCapture log;
    SubPattern sub = compile_sub(pattern);
    ASSERT_NE(sub, nullptr);
    std::string text = "abcdefghijklmnopqrst";
    for (int i = 0; i < 3; i++) {
        Match match(reg_sub_exec(sub.get(), text.data(), text.size()));
        ASSERT_NE(match, nullptr);
        EXPECT_EQ(match->count, REG_SUB_MAX_CAPTURES);
        EXPECT_STREQ(match->list[15], "o");
    }
    EXPECT_EQ(log.count("20 groups"), 1);
}

TEST(SubCompile, Refusals) {
    struct Refusal {
        const char* pattern;
        int options;
        const char* line;
    };
    for (const Refusal& r : {Refusal{"(", RULE_OPTIONS, "failed to compile regular expression: ("},
                             Refusal{"a{2,1}", RULE_OPTIONS, "failed to compile regular expression: a{2,1}"},
                             Refusal{"a", 16, "unsupported regular expression options 16: a"}}) {
        LogCapture log;
        EXPECT_EQ(reg_sub_compile(r.pattern, r.options), nullptr) << r.pattern;
        EXPECT_EQ(log.count(r.line), 1) << r.pattern;
    }
}

TEST(SubCompile, OptionsKeepTheirHistoricalMeaning) {
    struct OptionCase {
        int options;
        const char* pattern;
        const char* text;
        bool matches;
    };
    for (const OptionCase& c : {OptionCase{0, "ABC", "abc", false}, OptionCase{REG_SUB_CASELESS, "ABC", "abc", true},
                                OptionCase{0, "^b", "a\nb", false}, OptionCase{REG_SUB_MULTILINE, "^b", "a\nb", true},
                                OptionCase{0, "a.b", "a\nb", false}, OptionCase{REG_SUB_DOTALL, "a.b", "a\nb", true},
                                OptionCase{0, "a b", "ab", false}, OptionCase{REG_SUB_EXTENDED, "a b", "ab", true}}) {
        SubPattern sub = compile_sub(c.pattern, c.options);
        ASSERT_NE(sub, nullptr);
        Match match(reg_sub_exec(sub.get(), c.text, strlen(c.text)));
        EXPECT_EQ(match != nullptr, c.matches) << c.pattern << " with options " << c.options;
    }
}

// ---------------------------------------------------------------------------
// Stress on a worker's stack

// Runs body on a worker thread made like the proxy's request workers (the -z
// stack size, 1 MiB by default), returns the stack size it had, and waits
// until the worker has given its slot back.
size_t run_on_worker(const std::function<void()>& body) {
    struct Job {
        const std::function<void()>* body;
        size_t stack = 0;
        std::promise<void> finished;
    } job;
    job.body = &body;
    void* (*start)(void*) = [](void* arg) -> void* {
        Job* job = static_cast<Job*>(arg);
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &job->stack);
        pthread_attr_destroy(&attr);
        (*job->body)();
        thread_wait_for_work();  // frees the slot after THREAD_TIMEOUT
        job->finished.set_value();
        return NULL;
    };
    std::future<void> finished = job.finished.get_future();
    if (thread_create(start, &job) < 0) return 0;
    finished.wait();
    return job.stack;
}

std::string alternating(size_t size, char last) {
    std::string text(size, 'a');
    for (size_t i = 1; i < size; i += 2) text[i] = 'b';
    text[size - 1] = last;
    return text;
}

TEST(Stress, LargeAndPathologicalInputsReturnOnAOneMegabyteStack) {
    ASSERT_EQ(max_opt_stack, 1048576);
    struct StressCase {
        const char* name;
        const char* pattern;
        std::string text;
        int64_t count;     // expected matches
        size_t out_size;   // expected size of the new text (the replacement is empty)
        const char* log;   // expected log text, or NULL for none
    };
    std::vector<StressCase> cases = {
        {"one match across 100 KB", "(a|b)*c", alternating(102400, 'c'), 1, 0, NULL},
        {"no match in 100 KB", "(a|b)*c", alternating(102400, 'a'), 0, 0, NULL},
        {"depth limit over 2 MB", "(a|b)*c", alternating(2 * 1048576, 'c'), 0, 0, "search failed"},
        {"match limit", "(x+x+)+y", std::string(40, 'x') + "-y", 0, 0, "match limit exceeded"},
        {"empty matches over 100 KB", "x*", std::string(102400, 'a'), 102401, 102400, NULL},
        {"empty pattern over 100 KB", "", std::string(102400, 'a'), 102401, 102400, NULL},
    };
    std::vector<std::string> failures;
    size_t stack = run_on_worker([&] {
        for (const StressCase& c : cases) {
            LogCapture log;
            SubPattern sub = compile_sub(c.pattern);
            if (sub == nullptr) {
                failures.push_back(std::string(c.name) + ": did not compile");
                continue;
            }
            std::unique_ptr<char[]> bytes = unterminated(c.text);
            Variables variables;
            std::string out;
            int64_t count = reg_replace_text(sub.get(), bytes.get(), c.text.size(), "", variables, &out);
            if (count != c.count)
                failures.push_back(std::string(c.name) + ": " + std::to_string(count) + " matches");
            if (out.size() != c.out_size)
                failures.push_back(std::string(c.name) + ": new text of " + std::to_string(out.size()) + " bytes");
            if (c.log != NULL && log.count(c.log) != 1) failures.push_back(std::string(c.name) + ": no log line");
            if (c.log == NULL && !log.lines().empty()) failures.push_back(std::string(c.name) + ": " + log.lines()[0]);
        }
        // Compiling nests too; a deep pattern is refused, not followed down.
        LogCapture log;
        std::string deep = std::string(5000, '(') + "a" + std::string(5000, ')');
        if (regex_sub_t* sub = reg_sub_compile(deep.c_str(), RULE_OPTIONS)) {
            reg_sub_free(sub);
            failures.push_back("deep nesting compiled");
        }
        if (regex_t* re = reg_compile(deep.c_str(), REG_MATCH_CASELESS)) {
            reg_free(re);
            failures.push_back("deep nesting compiled as a match-only pattern");
        }
        if (log.count("failed to compile regular expression: ((((") != 2) failures.push_back("deep nesting not logged");
        // A match-only search that hits its limit is refused and logged.
        regex_t* re = reg_compile("(x+x+)+y", REG_MATCH_CASELESS);
        std::string text = std::string(40, 'x') + "-y";
        if (reg_exec(re, text.c_str()) == 0) failures.push_back("match-only limit taken as a match");
        reg_free(re);
        if (log.count("match limit exceeded") != 1) failures.push_back("match-only limit not logged");
    });
    EXPECT_EQ(stack, 1048576u);
    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
}

// A body of arbitrary bytes, zeros included, with no terminator: every byte
// is searched and kept, checked against a plain scan.
TEST(Stress, BinaryBodyIsProcessedToItsSize) {
    std::string body(100000, '\0');
    unsigned seed = 7;
    for (char& c : body) c = static_cast<char>(rand_r(&seed) % 4 == 0 ? 0 : rand_r(&seed) % 256);
    std::string expected;
    int64_t runs = 0;
    for (size_t i = 0; i < body.size();) {
        if (body[i] != '\0') {
            expected += body[i++];
            continue;
        }
        while (i < body.size() && body[i] == '\0') i++;
        expected += "<0>";
        runs++;
    }
    SubPattern sub = compile_sub("\\x00+", 0);
    Variables variables;
    Replaced result = replace_all(sub.get(), body, "<0>", variables);
    EXPECT_EQ(result.count, runs);
    EXPECT_TRUE(result.text == expected);
}

}  // namespace

namespace {

TEST(RegReplaceBuffer, ReplacesInPlaceAndLeavesUnmatchedBuffersAlone) {
    std::map<std::string, std::string> variables;
    regex_sub_t* anchored = reg_sub_compile("^a", REG_SUB_CASELESS | REG_SUB_MULTILINE | REG_SUB_DOTALL | REG_SUB_EXTENDED);
    ASSERT_NE(anchored, nullptr);
    Filebuf buf;
    buf.Add("aaa", 3);
    EXPECT_EQ(reg_replace(&buf, anchored, "b", variables), 3);
    EXPECT_EQ(std::string(buf.data, buf.size), "bbb");
    EXPECT_EQ(reg_replace(&buf, anchored, "c", variables), 0);
    EXPECT_EQ(std::string(buf.data, buf.size), "bbb");
    EXPECT_EQ(reg_replace(&buf, anchored, NULL, variables), 0);
    reg_sub_free(anchored);
}

}  // namespace
