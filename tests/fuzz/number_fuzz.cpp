// The strict number reader behind Content-Length, chunk sizes and the
// cache journal, against a plain reference: it takes exactly the texts of
// digits whose value fits, with that value, in both bases; and a value it
// gives is written and read again unchanged.

#include <cinttypes>
#include <cstdio>
#include <string>
#include <string_view>

#include "core/number.h"
#include "fuzz_support.h"

namespace {

int reference_digit(char c, int base) {
    if (c >= '0' && c <= '9') return c - '0';
    if (base == 16 && c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (base == 16 && c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The value in 128 bits, or false for a text that is no number.
bool reference_value(std::string_view text, int base, unsigned __int128* value) {
    if (text.empty()) return false;
    unsigned __int128 total = 0;
    for (char c : text) {
        int digit = reference_digit(c, base);
        if (digit < 0) return false;
        total = total * base + digit;
        // Past the largest value it can only grow: stop before 128 bits wrap.
        if (total > NUMBER_MAX) total = static_cast<unsigned __int128>(NUMBER_MAX) + 1;
    }
    *value = total;
    return true;
}

void check_base(std::string_view text, int base) {
    uint64_t value = 0;
    bool taken = number_parse(text, base, &value);
    unsigned __int128 expected = 0;
    bool valid = reference_value(text, base, &expected) && expected <= NUMBER_MAX;
    FUZZ_CHECK(taken == valid);
    if (!taken) return;
    FUZZ_CHECK(value == static_cast<uint64_t>(expected));
    char written[32];
    snprintf(written, sizeof(written), base == 16 ? "%" PRIx64 : "%" PRIu64, value);
    uint64_t again = 0;
    FUZZ_CHECK(number_parse(written, base, &again) && again == value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init();
    std::string_view text(reinterpret_cast<const char*>(data), size);
    check_base(text, 10);
    check_base(text, 16);
    uint64_t ignored;
    for (int base : {0, 2, 8, 36}) FUZZ_CHECK(!number_parse(text, base, &ignored));
    return 0;
}
