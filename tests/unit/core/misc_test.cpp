// The string toolbox: bounded copies, searching, string arrays, command-line
// splitting, status texts and size and permission formats.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/compat.h"
#include "core/misc.h"

namespace {

using Words = std::vector<std::string>;

// Copies a NULL-terminated array into a vector and frees the array.
Words take_array(char** array) {
    Words words;
    for (int i = 0; array != NULL && array[i] != NULL; i++) words.push_back(array[i]);
    array_free(array);
    return words;
}

// Builds a heap array through array_add.
char** make_array(const Words& words) {
    char** array = NULL;
    for (const std::string& word : words) array = array_add(array, word.c_str());
    return array;
}

// Copies a heap string into a std::string and frees it.
std::string take_string(char* text) {
    std::string copy = text;
    free(text);
    return copy;
}

// ---------------------------------------------------------------------------
// Bounded strings

struct CopyCase {
    size_t size;
    const char* source;
    const char* expected;
};

TEST(BoundedStrings, CopyStaysWithinTheBufferAndTerminates) {
    const CopyCase cases[] = {
        {4, "0123456789", "012"}, {4, "abc", "abc"}, {4, "abcd", "abc"},
        {1, "abc", ""},           {10, "abc", "abc"}, {2, "", ""},
    };
    for (const CopyCase& c : cases) {
        char buffer[16];
        memset(buffer, 'X', sizeof(buffer));
        s_strncpy(buffer, c.source, c.size);
        EXPECT_STREQ(buffer, c.expected) << "size " << c.size << " source " << c.source;
        EXPECT_EQ(buffer[c.size], 'X') << "wrote past " << c.size << " bytes";
    }
}

TEST(BoundedStrings, CopyIntoNoBytesWritesNothing) {
    char buffer[4] = {'X', 'X', 'X', 'X'};
    s_strncpy(buffer, "abc", 0);
    EXPECT_EQ(buffer[0], 'X');
}

struct AppendCase {
    const char* start;
    const char* added;
    size_t size;
    const char* expected;
};

TEST(BoundedStrings, AppendKeepsTheTerminatorWithinTheSize) {
    const AppendCase cases[] = {
        {"ab", "cdef", 5, "abcd"}, {"ab", "c", 10, "abc"}, {"ab", "cd", 3, "ab"},
        {"", "abc", 3, "ab"},      {"abc", "", 8, "abc"},
    };
    for (const AppendCase& c : cases) {
        char buffer[16];
        memset(buffer, 'X', sizeof(buffer));
        strcpy(buffer, c.start);
        s_strncat(buffer, c.added, c.size);
        EXPECT_STREQ(buffer, c.expected) << c.start << " + " << c.added << " within " << c.size;
    }
}

TEST(BoundedStrings, AppendToAnUnterminatedBufferChangesNothing) {
    char buffer[4] = {'a', 'b', 'c', 'd'};
    s_strncat(buffer, "e", sizeof(buffer));
    EXPECT_EQ(memcmp(buffer, "abcd", 4), 0);
}

TEST(BoundedStrings, LengthIsCappedAtTheLimit) {
    EXPECT_EQ(s_strnlen("abc", 2), 2u);
    EXPECT_EQ(s_strnlen("abc", 3), 3u);
    EXPECT_EQ(s_strnlen("abc", 10), 3u);
    EXPECT_EQ(s_strnlen("", 5), 0u);
    EXPECT_EQ(s_strnlen("abc", 0), 0u);
}

struct SearchCase {
    const char* text;
    const char* needle;
    int offset;  // -1: not found
};

TEST(BoundedStrings, CaseInsensitiveSearch) {
    const SearchCase cases[] = {
        {"Content-Encoding: GZIP", "gzip", 18},
        {"x-Deflate", "DEFLATE", 2},
        {"aaab", "AAB", 1},
        {"abc", "", 0},
        {"", "", -1},
        {"", "a", -1},
        {"abc", "abcd", -1},
        {"abc", "x", -1},
    };
    for (const SearchCase& c : cases) {
        const char* found = s_strcasestr(c.text, c.needle);
        if (c.offset < 0) {
            EXPECT_EQ(found, nullptr) << c.text << " / " << c.needle;
        } else {
            EXPECT_EQ(found, c.text + c.offset) << c.text << " / " << c.needle;
        }
    }
}

TEST(BoundedStrings, LowerCaseInPlaceLeavesOtherBytes) {
    char text[] = "MiXeD 123 \xc9T\xc9";
    string_tolower(text);
    EXPECT_STREQ(text, "mixed 123 \xc9t\xc9");
}

TEST(BoundedStrings, AppendReallocatesFromNothingOrSomething) {
    char* text = string_append(NULL, "abc");
    EXPECT_STREQ(text, "abc");
    text = string_append(text, "def");
    EXPECT_STREQ(text, "abcdef");
    text = string_append(text, "");
    EXPECT_STREQ(text, "abcdef");
    free(text);

    text = string_append(NULL, "");
    EXPECT_STREQ(text, "");
    free(text);
}

struct EmptyCase {
    const char* text;
    size_t limit;
    int expected;
};

TEST(BoundedStrings, EmptyMeansNoVisibleCharacterWithinTheLimit) {
    const EmptyCase cases[] = {
        {"", 5, 1},
        {"   ", 3, 1},
        {" \t\r\n\v", 5, 1},
        {" a", 2, 0},
        {" a", 1, 1},
        {"abc", 0, 1},
        {"  x", 100, 0},
        {"\xc3\xa9", 2, 0},  // a letter written in UTF-8 is not blank
    };
    for (const EmptyCase& c : cases)
        EXPECT_EQ(isempty(c.text, c.limit), c.expected) << "\"" << c.text << "\" within " << c.limit;
}

// ---------------------------------------------------------------------------
// String arrays

struct BreakCase {
    const char* text;
    char separator;
    Words expected;
};

TEST(StringArrays, BreakDropsEmptyParts) {
    const BreakCase cases[] = {
        {"a::b", ':', {"a", "b"}},
        {":a:", ':', {"a"}},
        {"", ':', {""}},
        {":::", ':', {""}},
        {"a", ':', {"a"}},
        {"/usr//local/", '/', {"usr", "local"}},
        {"a b  c", ' ', {"a", "b", "c"}},
    };
    for (const BreakCase& c : cases)
        EXPECT_EQ(take_array(string_break(c.text, c.separator)), c.expected) << "\"" << c.text << "\"";
}

TEST(StringArrays, NullArraysAreEmpty) {
    EXPECT_EQ(array_length(NULL), 0);
    array_free(NULL);
    EXPECT_EQ(array_dup(NULL), nullptr);
    EXPECT_EQ(array_find(NULL, "a"), 0);
    EXPECT_EQ(array_delete(NULL, "a"), nullptr);
    EXPECT_EQ(take_string(array_merge(NULL, ',')), "");
}

TEST(StringArrays, AddCopiesAndKeepsTheTerminator) {
    char name[] = "first";
    char** array = array_add(NULL, name);
    name[0] = 'F';
    array = array_add(array, "second");
    ASSERT_EQ(array_length(array), 2);
    EXPECT_EQ(array[2], nullptr);
    EXPECT_EQ(take_array(array), (Words{"first", "second"}));
}

TEST(StringArrays, DuplicateIsADeepCopy) {
    char** original = make_array({"a", "b"});
    char** copy = array_dup(original);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy[0], original[0]);
    original[0][0] = 'z';
    EXPECT_EQ(take_array(copy), (Words{"a", "b"}));
    array_free(original);

    char** empty = cmdline_parse("");
    EXPECT_EQ(take_array(array_dup(empty)), Words{});
    array_free(empty);
}

TEST(StringArrays, FindIsExact) {
    char** array = make_array({"Alpha", "beta"});
    EXPECT_EQ(array_find(array, "Alpha"), 1);
    EXPECT_EQ(array_find(array, "beta"), 1);
    EXPECT_EQ(array_find(array, "alpha"), 0);
    EXPECT_EQ(array_find(array, "bet"), 0);
    array_free(array);
}

struct DeleteCase {
    Words start;
    const char* removed;
    Words expected;
};

TEST(StringArrays, DeleteRemovesEveryEqualString) {
    const DeleteCase cases[] = {
        {{"a", "b", "a", "c"}, "a", {"b", "c"}},
        {{"a", "b"}, "x", {"a", "b"}},
        {{"a", "a"}, "a", {}},
        {{"A", "a"}, "a", {"A"}},
    };
    for (const DeleteCase& c : cases) {
        char** array = array_delete(make_array(c.start), c.removed);
        ASSERT_NE(array, nullptr);
        EXPECT_EQ(take_array(array), c.expected) << "removing " << c.removed;
    }
}

TEST(StringArrays, MergeJoinsWithTheSeparator) {
    char** array = make_array({"a", "b", "c"});
    EXPECT_EQ(take_string(array_merge(array, ',')), "a,b,c");
    array_free(array);

    array = make_array({"only"});
    EXPECT_EQ(take_string(array_merge(array, ' ')), "only");
    array_free(array);

    array = cmdline_parse("");
    EXPECT_EQ(take_string(array_merge(array, ',')), "");
    array_free(array);
}

struct CommandCase {
    const char* line;
    Words expected;
};

TEST(StringArrays, CommandLineQuotingAndEscapes) {
    const CommandCase cases[] = {
        {"prog \"a b\" c\\ d", {"prog", "a b", "c d"}},
        {"prog 'a b' c\\ d", {"prog", "a b", "c d"}},
        {"\"\"", {}},
        {"", {}},
        {"   ", {}},
        {"  a   b  ", {"a", "b"}},
        {"'' b \"\"", {"b"}},
        {"a\"\"b", {"ab"}},
        {"\"it's\"", {"it's"}},
        {"'say \"hi\"'", {"say \"hi\""}},
        {"\"a\\b\"", {"a\\b"}},
        {"'a\\'", {"a\\"}},
        {"a\\\\b", {"a\\b"}},
        {"a\\\\ b", {"a\\", "b"}},
        {"a\\\"b", {"a\"b"}},
        {"a\\'b", {"a'b"}},
        {"a\tb c", {"a\tb", "c"}},
        {"x\\", {"x"}},
        {"\"open", {"open"}},
    };
    for (const CommandCase& c : cases) EXPECT_EQ(take_array(cmdline_parse(c.line)), c.expected) << c.line;
}

TEST(StringArrays, CommandWordsAreCutAt255Characters) {
    std::string line = std::string(300, 'a') + " b";
    EXPECT_EQ(take_array(cmdline_parse(line.c_str())), (Words{std::string(255, 'a'), "b"}));
}

// ---------------------------------------------------------------------------
// Texts and formats

TEST(Texts, ReasonPhrases) {
    const std::pair<int, const char*> cases[] = {
        {200, "OK"},
        {301, "Document Moved"},
        {302, "Found"},
        {304, "Not Modified"},
        {400, "Bad Request"},
        {401, "Authentication required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {407, "Authentication required"},
        {500, "Internal Error"},
        {501, "Not Implemented"},
        {502, "Service Temporarily Unavailable"},
        {503, "Connection Failed"},
        // The registry's phrases for the statuses the proxy has no text of its own for.
        {100, "Continue"},
        {204, "No Content"},
        {206, "Partial Content"},
        {308, "Permanent Redirect"},
        {413, "Content Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {511, "Network Authentication Required"},
        // Unused or unassigned.
        {306, "Unknown"},
        {418, "Unknown"},
        {599, "Unknown"},
        {0, "Unknown"},
        {-2, "Unknown"},
    };
    for (const auto& c : cases) EXPECT_STREQ(code_to_error(c.first), c.second) << c.first;
}

TEST(Texts, TemplatesForFailedServerConnections) {
    const std::pair<int, const char*> cases[] = {
        {-4, "badauth"}, {-3, "nodns"}, {-2, "noconnect"}, {-1, "unknown"}, {0, "unknown"}, {-5, "unknown"},
    };
    for (const auto& c : cases) EXPECT_STREQ(error_to_template(c.first), c.second) << c.first;
}

TEST(Texts, FileSizes) {
    const std::pair<uint64_t, const char*> cases[] = {
        {0, "0.0 B"},
        {1023, "1023.0 B"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {1048575, "1024.0 KB"},
        {1048576, "1.0 MB"},
        {1073741823, "1024.0 MB"},
        {1073741824, "1.0 GB"},
        {4294967295ULL, "4.0 GB"},
        {5ULL << 30, "5.0 GB"},
        {(1ULL << 40) + (1ULL << 39), "1536.0 GB"},
        {UINT64_MAX, "17179869184.0 GB"},
    };
    for (const auto& c : cases) EXPECT_EQ(take_string(filesize(c.first)), c.second) << c.first;
}

TEST(Texts, Md5DigestsOfTheReferenceSuite) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases) {
        char out[34];
        memset(out, 'X', sizeof(out));
        md5_string(c.first, out);
        EXPECT_STREQ(out, c.second) << c.first;
        EXPECT_EQ(out[33], 'X') << "wrote past 33 bytes";
    }
}

TEST(Texts, PermissionTextsFromModes) {
    const std::pair<unsigned, const char*> cases[] = {
        {0755, "-rwxr-xr-x"}, {04755, "-rwsr-xr-x"}, {0, "----------"},   {0777, "-rwxrwxrwx"},
        {0640, "-rw-r-----"}, {02750, "-rwxr-S---"}, {01777, "-rwxrwxrwt"}, {04644, "-rwsr--r--"},
        {02640, "-rw-r-S---"}, {01666, "-rw-rw-rwt"}, {07777, "-rwsrwSrwt"}, {07000, "---s--S--t"},
    };
    for (const auto& c : cases) EXPECT_EQ(take_string(mode_create(c.first)), c.second) << std::oct << c.first;
}

TEST(Texts, ModesFromPermissionTexts) {
    const std::pair<const char*, unsigned> cases[] = {
        {"-rwxr-x---", 0750}, {"drwxr-xr-x", 0755}, {"-rwsr-xr-x", 04755}, {"-rwxr-S---", 02750},
        {"-rwxrwxrwt", 01777}, {"----------", 0},   {"-rw-r--r--", 0644},  {"-rw-r--r-", 0},
        {"", 0},               {"-rw-r--r-- 1 ftp", 0644},
    };
    for (const auto& c : cases) EXPECT_EQ(mode_parse(c.first), c.second) << c.first;
}

TEST(Texts, PermissionTextsReadBackToTheirModes) {
    // A special bit shows in place of the execute bit, so reading it back
    // sets that execute bit too.
    for (unsigned mode = 0; mode <= 07777; mode++) {
        unsigned implied = mode;
        if (mode & 04000) implied |= 0100;
        if (mode & 02000) implied |= 010;
        if (mode & 01000) implied |= 01;
        char* text = mode_create(mode);
        ASSERT_EQ(mode_parse(text), implied) << std::oct << mode << " " << text;
        free(text);
    }
}

TEST(Texts, PowersOfTwo) {
    const std::pair<int, long> cases[] = {
        {-3, 1}, {0, 1}, {1, 2}, {10, 1024}, {20, 1048576}, {31, 2147483648L}, {40, 1L << 40},
    };
    for (const auto& c : cases) EXPECT_EQ(xpow(c.first), c.second) << c.first;
}

TEST(Texts, ResolvedPaths) {
    const std::pair<const char*, const char*> cases[] = {
        {"/a/./b/../c/", "/a/c/"},
        {"/../x", "/x"},
        {"/", "/"},
        {"/a/b", "/a/b"},
        {"a/b", "/a/b"},
        {"//a//b//", "/a/b/"},
        {"/a/..", "/"},
        {"/a/../", "/"},
        {"/./", "/"},
        {"/a/b/../../../c", "/c"},
        {"/a/b/..", "/a"},
        {"/.../x", "/.../x"},
        {"/a/.hidden/", "/a/.hidden/"},
    };
    for (const auto& c : cases) EXPECT_EQ(take_string(resolve_path(c.first)), c.second) << c.first;
}

TEST(Texts, HostEntriesAreFreed) {
    hostent_free(NULL);
    HOSTENT* host = p_gethostbyname("127.0.0.2");
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(host->len, 4);
    EXPECT_EQ(memcmp(host->addr, "\x7f\x00\x00\x02", 4), 0);
    hostent_free(host);
}

}  // namespace
