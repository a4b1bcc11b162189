#include "config/converters.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "config/values.h"

namespace {

// strtol over the whole text; false when something is left over or the
// number does not fit a long.
bool whole_long(const std::string& text, long* out) {
    const char* start = text.c_str();
    char* end = NULL;
    errno = 0;
    long value = strtol(start, &end, 10);
    if (errno == ERANGE || *end != '\0') return false;
    // "-" or "  " alone converts nothing.
    if (end == start && !text.empty()) return false;
    *out = value;
    return true;
}

// The multiplier of a size unit word; 0 for an unknown word.
uint64_t unit_multiplier(const std::string& unit) {
    static const struct {
        const char* word;
        uint64_t multiplier;
    } units[] = {
        {"", 1},
        {"k", 1024ULL},       {"kb", 1024ULL},       {"kbit", 1024ULL},
        {"m", 1048576ULL},    {"mb", 1048576ULL},    {"mbit", 1048576ULL},
        {"g", 1073741824ULL}, {"gb", 1073741824ULL}, {"gbit", 1073741824ULL},
    };
    for (const auto& entry : units)
        if (strcasecmp(entry.word, unit.c_str()) == 0) return entry.multiplier;
    return 0;
}

// The size text's number and unit, as "%llu%10s" reads them: blanks before
// the number and before the unit are skipped, the unit word is at most ten
// non-blank characters, and anything after it is ignored. A minus sign and a
// number beyond 64 bits are refused.
uint64_t parse_size(const std::string& text) {
    size_t at = 0;
    while (at < text.size() && isspace(static_cast<unsigned char>(text[at]))) at++;
    if (at < text.size() && text[at] == '+') at++;
    size_t digits_start = at;
    uint64_t number = 0;
    while (at < text.size() && isdigit(static_cast<unsigned char>(text[at]))) {
        uint64_t digit = static_cast<uint64_t>(text[at] - '0');
        if (number > (UINT64_MAX - digit) / 10) throw ConfigError();
        number = number * 10 + digit;
        at++;
    }
    if (at == digits_start) throw ConfigError();
    while (at < text.size() && isspace(static_cast<unsigned char>(text[at]))) at++;
    size_t unit_start = at;
    while (at < text.size() && at - unit_start < 10 && !isspace(static_cast<unsigned char>(text[at]))) at++;
    uint64_t multiplier = unit_multiplier(text.substr(unit_start, at - unit_start));
    if (multiplier == 0) throw ConfigError();
    if (number > UINT64_MAX / multiplier) throw ConfigError();
    return number * multiplier;
}

}  // namespace

int string_to_int(const std::string& text) {
    long value;
    if (!whole_long(text, &value) || value < INT_MIN || value > INT_MAX) throw ConfigError();
    return static_cast<int>(value);
}

uint32_t string_to_uint(const std::string& text) {
    if (text.find('-') != std::string::npos) throw ConfigError();
    long value;
    if (!whole_long(text, &value) || value > static_cast<long>(UINT32_MAX)) throw ConfigError();
    return static_cast<uint32_t>(value);
}

double string_to_double(const std::string& text) {
    if (text.empty()) return 0;
    const char* start = text.c_str();
    char* end = NULL;
    double value = strtod(start, &end);
    if (end == start || *end != '\0' || !std::isfinite(value)) throw ConfigError();
    return value;
}

uint32_t string_to_filesize(const std::string& text) {
    uint64_t size = parse_size(text);
    if (size > UINT32_MAX) throw ConfigError();
    return static_cast<uint32_t>(size);
}

uint64_t string_to_longfilesize(const std::string& text) { return parse_size(text); }

uint32_t address_to_int(const std::string& text) {
    size_t start = 0;
    while (start < text.size() && isspace(static_cast<unsigned char>(text[start]))) start++;
    StringList parts(text.substr(start), '.');
    if (parts.size() != 4) throw ConfigError();
    uint32_t address = 0;
    for (const std::string& part : parts) {
        long value;
        if (!whole_long(part, &value) || value < 0 || value > 255) throw ConfigError();
        address = address * 256 + static_cast<uint32_t>(value);
    }
    return address;
}
