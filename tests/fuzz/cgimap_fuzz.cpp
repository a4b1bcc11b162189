// Form arguments as the web interface reads them from a query string or a
// posted body: the pairs taken apart, and the same pairs form-encoded again
// and read back unchanged; and the numeric arguments of the editor.

#include <climits>
#include <cstdlib>
#include <string>

#include "core/cgimap.h"
#include "core/encode.h"
#include "fuzz_support.h"

namespace {

std::string encoded(const std::string& text) {
    char* coded = url_encode(text.c_str(), static_cast<size_t>(-1));
    std::string result = coded;
    free(coded);
    return result;
}

// The pairs as a browser would post them.
std::string form_of(const CGIMap& args) {
    std::string form;
    for (const auto& pair : args) {
        if (!form.empty()) form += "&";
        form += encoded(pair.first) + "=" + encoded(pair.second);
    }
    return form;
}

bool all_digits(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// A plain number short enough for 64 bits reads as itself, an int clamped.
void check_numbers(const std::string& text) {
    int number = xatoi(text);
    int64_t wide = xatoll(text);
    if (text.empty()) FUZZ_CHECK(number == -1 && wide == -1);
    if (!all_digits(text) || text.size() > 18) return;
    int64_t value = std::stoll(text);
    FUZZ_CHECK(wide == value);
    FUZZ_CHECK(number == (value > INT_MAX ? INT_MAX : static_cast<int>(value)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init();
    std::string text = fuzz_bytes(data, size);
    CGIMap args(text.c_str());
    // Every pair needs its own "=".
    size_t equals = 0;
    for (char c : std::string(text.c_str())) equals += c == '=';
    FUZZ_CHECK(args.size() <= equals);

    CGIMap again(form_of(args).c_str());
    FUZZ_CHECK(again == args);

    for (const auto& pair : args) {
        FUZZ_CHECK(args.value(pair.first) == pair.second);
        check_numbers(pair.second);
    }
    check_numbers(text.c_str());
    return 0;
}
