// Lines of a store's journal as the disk gives them back at start-up (a
// journal may be cut short or damaged): each line of the input is read as
// one journal line. A line that is taken writes back as a line that reads
// as the same record, and a key that is taken names an object file.

#include <string>

#include "engine/cache/cache_store.h"
#include "fuzz_support.h"

namespace {

bool same_record(const JournalRecord& a, const JournalRecord& b) {
    return a.flags == b.flags && a.key == b.key && a.size == b.size && a.mtime == b.mtime && a.atime == b.atime &&
           a.ages.min_age == b.ages.min_age && a.ages.max_age == b.ages.max_age &&
           a.ages.validate_age == b.ages.validate_age && a.ages.lm_factor == b.ages.lm_factor && a.md5 == b.md5;
}

void check_line(const std::string& line) {
    JournalRecord record;
    if (!journal_line_parse(line, &record)) return;
    FUZZ_CHECK(cache_key_usable(record.key));
    FUZZ_CHECK(record.flags >= 0 && record.mtime >= 0 && record.atime >= 0);
    // A record without ages is written with the ages it was given.
    if (!record.has_ages) record.ages = RefreshAges();
    std::string written = journal_line_format(record);
    FUZZ_CHECK(!written.empty() && written.back() == '\n' && written.size() <= JOURNAL_LINE_MAX);
    JournalRecord again;
    FUZZ_CHECK(journal_line_parse(written, &again));
    FUZZ_CHECK(again.has_ages && same_record(again, record));
    std::string file = cache_file_name(record.key);
    FUZZ_CHECK(file.find("..") == std::string::npos && file.size() == 2 + 1 + 32);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init();
    std::string journal = fuzz_bytes(data, size);
    size_t start = 0;
    while (start <= journal.size()) {
        size_t end = journal.find('\n', start);
        if (end == std::string::npos) end = journal.size();
        check_line(journal.substr(start, end - start));
        start = end + 1;
    }
    return 0;
}
