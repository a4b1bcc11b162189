#include "core/number.h"

namespace {

// The value of a digit in base 10 or 16, or -1.
int digit_value(char c, int base) {
    if (c >= '0' && c <= '9') return c - '0';
    if (base != 16) return -1;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool number_parse(std::string_view text, int base, uint64_t* value) {
    if (text.empty() || (base != 10 && base != 16)) return false;
    uint64_t total = 0;
    for (char c : text) {
        int digit = digit_value(c, base);
        if (digit < 0) return false;
        // Checked before the step, so that the value can never wrap.
        if (total > (NUMBER_MAX - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base)) return false;
        total = total * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    }
    *value = total;
    return true;
}
