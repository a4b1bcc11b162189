// HTTP dates as servers write them in Date, Expires and Last-Modified, and
// as a master proxy dates its configuration export: a date that is read is
// written in the preferred form and reads back as the same moment; the
// export's local form likewise.

#include <ctime>
#include <string>

#include "core/timeutil.h"
#include "engine/http/http_date.h"
#include "fuzz_support.h"

namespace {

void check_strict(const std::string& text) {
    time_t moment = 0;
    if (!http_date_parse(text.c_str(), &moment)) return;
    std::string written = http_date_format(moment);
    FUZZ_CHECK(written.size() == 29);
    time_t again = 0;
    FUZZ_CHECK(http_date_parse(written.c_str(), &again));
    FUZZ_CHECK(again == moment);
}

// Local times that occur twice a year read back as either moment: the
// text they are written as is the same.
void check_local(const std::string& text) {
    time_t moment = 0;
    if (!http_date_local_read(text.c_str(), &moment)) return;
    std::string written = http_date_local(moment);
    FUZZ_CHECK(!written.empty());
    time_t again = 0;
    FUZZ_CHECK(http_date_local_read(written.c_str(), &again));
    FUZZ_CHECK(http_date_local(again) == written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init();
    // Header values end at their first NUL.
    std::string text = fuzz_bytes(data, size).c_str();
    check_strict(text);
    check_local(text);
    return 0;
}
