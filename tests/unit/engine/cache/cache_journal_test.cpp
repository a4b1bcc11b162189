// The journal's line format, both ways, and the names of object files.
#include <gtest/gtest.h>

#include <string>

#include "core/misc.h"
#include "engine/cache/cache_store.h"

namespace {

JournalRecord sample() {
    JournalRecord record;
    record.flags = 0x180;
    record.key = "http://example.org:80/a?b=c";
    record.size = UINT64_C(5000000000);  // beyond 32 bits
    record.mtime = 1700000000;
    record.atime = 1700000100;
    record.has_ages = true;
    record.ages = {1, 86400, 3600, 10};
    record.md5 = "0123456789abcdef0123456789abcdef";
    return record;
}

void expect_same(const JournalRecord& a, const JournalRecord& b) {
    EXPECT_EQ(a.flags, b.flags);
    EXPECT_EQ(a.key, b.key);
    EXPECT_EQ(a.size, b.size);
    EXPECT_EQ(a.mtime, b.mtime);
    EXPECT_EQ(a.atime, b.atime);
    EXPECT_EQ(a.has_ages, b.has_ages);
    EXPECT_EQ(a.ages.min_age, b.ages.min_age);
    EXPECT_EQ(a.ages.max_age, b.ages.max_age);
    EXPECT_EQ(a.ages.validate_age, b.ages.validate_age);
    EXPECT_EQ(a.ages.lm_factor, b.ages.lm_factor);
    EXPECT_EQ(a.md5, b.md5);
}

TEST(Journal, ALineReadsBackAsItWasWritten) {
    JournalRecord record = sample();
    std::string line = journal_line_format(record);
    EXPECT_EQ("384\thttp://example.org:80/a?b=c\t5000000000\t1700000000\t1700000100\t1\t86400\t3600\t10\t"
              "0123456789abcdef0123456789abcdef\n",
              line);
    JournalRecord back;
    ASSERT_TRUE(journal_line_parse(line, &back));
    expect_same(record, back);
    record.md5 = "0";
    ASSERT_TRUE(journal_line_parse(journal_line_format(record), &back));
    expect_same(record, back);
}

TEST(Journal, ShortLinesCarryNoAgesAndNoSum) {
    JournalRecord back;
    ASSERT_TRUE(journal_line_parse("128\thttp://h:80/\t10\t5\t6", &back));
    EXPECT_FALSE(back.has_ages);
    EXPECT_EQ("0", back.md5);
    ASSERT_TRUE(journal_line_parse("128\thttp://h:80/\t10\t5\t6\t1\t2\t3\t4\n", &back));
    EXPECT_TRUE(back.has_ages);
    EXPECT_EQ(4u, back.ages.lm_factor);
    EXPECT_EQ("0", back.md5);
    // Bits no flag names are dropped.
    ASSERT_TRUE(journal_line_parse("1048704\thttp://h:80/\t10\t5\t6", &back));
    EXPECT_EQ(0x80, back.flags);
}

TEST(Journal, BadLinesAreRefused) {
    const std::string md5 = "0123456789abcdef0123456789abcdef";
    const char* const bad[] = {
        "",
        "128\thttp://h:80/\t10\t5",                                  // too few fields
        "128\thttp://h:80/\t10\t5\t6\t1\t2\t3\t4\t0\textra",         // too many
        "x\thttp://h:80/\t10\t5\t6",                                 // flags not a number
        "99999999999\thttp://h:80/\t10\t5\t6",                       // flags out of range
        "128\t\t10\t5\t6",                                           // no key
        "128\thttp://h:80/\t-10\t5\t6",                              // negative size
        "128\thttp://h:80/\t99999999999999999999999\t5\t6",          // size beyond 64 bits
        "128\thttp://h:80/\t10\t5x\t6",                              // bad time
        "128\thttp://h:80/\t10\t5\t6\t1\t2\t3\t99999999999\t0",      // age beyond 32 bits
        "128\thttp://h:80/\t10\t5\t6\t1\t2\t3\t4\tABCDEF",           // not a sum
        "128\thttp://h:80/\t10\t5\t6\t1\t2\t3\t4\t0123456789ABCDEF0123456789ABCDEF",  // upper case
    };
    JournalRecord back;
    for (const char* line : bad) EXPECT_FALSE(journal_line_parse(line, &back)) << line;
    std::string control_key = std::string("128\thttp://h:80/a") + '\x01' + "b\t10\t5\t6";
    EXPECT_FALSE(journal_line_parse(control_key, &back));
    std::string long_key = "128\thttp://h:80/" + std::string(CACHE_KEY_MAX, 'a') + "\t10\t5\t6";
    EXPECT_FALSE(journal_line_parse(long_key, &back));
    EXPECT_TRUE(journal_line_parse("128\thttp://h:80/\t10\t5\t6\t1\t2\t3\t4\t" + md5, &back));
}

TEST(Journal, AKeyALineCannotCarryIsNotWritten) {
    JournalRecord record = sample();
    record.key = "http://h:80/a\tb";
    EXPECT_EQ("", journal_line_format(record));
    record.key = "http://h:80/a\nb";
    EXPECT_EQ("", journal_line_format(record));
    record.key = "";
    EXPECT_EQ("", journal_line_format(record));
}

TEST(CacheFiles, NamesComeFromTheKeyOnly) {
    std::string key = "http://example.org:80/../../etc/passwd";
    char digest[33];
    md5_string(key.c_str(), digest);
    std::string path = cache_file_path("/var/cache/store", key);
    EXPECT_EQ("/var/cache/store/", path.substr(0, 17));
    // Two hex digits of the bucket, then the 32 of the key's MD5.
    EXPECT_EQ(17u + 2 + 1 + 32, path.size());
    EXPECT_EQ(std::string("/") + digest, path.substr(19));
    EXPECT_EQ(path.substr(0, 19), cache_bucket_path("/var/cache/store", key));
}

}  // namespace
