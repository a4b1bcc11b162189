// Template placeholders: template files and program templates hold
// "@NAME@" texts, and values that came from clients and servers are put in
// their place, HTML-escaped for pages.

#include <cstring>
#include <map>
#include <string>

#include "core/filebuf.h"
#include "core/misc.h"
#include "core/placeholder.h"
#include "core/request_variables.h"
#include "fuzz_support.h"

namespace {

std::map<std::string, std::string> variables() {
    return {{"HOST", "www.example.com"}, {"URL", "http://www.example.com/<b>?a=1&b=2"},
            {"AT", "@HOST@"}, {"EMPTY", ""}, {"", "nameless"}};
}

std::string page_of(const Filebuf& buf) {
    return std::string(buf.data != NULL ? buf.data : "", static_cast<size_t>(buf.size));
}

// A request's variables give the page a map of the same names gives.
void check_request_page(const std::string& text, VariableValues values, const std::string& page) {
    RequestVariables request;
    for (const auto& [name, value] : variables()) request.Set(name, value);
    Filebuf buf;
    buf.Add(text.data(), static_cast<int64_t>(text.size()));
    variables_parse(request, &buf, values);
    FUZZ_CHECK(page_of(buf) == page);
}

void check_page(const std::string& text, VariableValues values) {
    std::map<std::string, std::string> map = variables();
    Filebuf buf;
    buf.Add(text.data(), static_cast<int64_t>(text.size()));
    variables_parse(map, &buf, values);
    std::string page = page_of(buf);
    check_request_page(text, values, page);
    // Values are put in once, never read again as placeholders.
    FUZZ_CHECK(text.find('@') != std::string::npos || page == text);
    // An escaped value holds no markup of its own.
    if (values == VALUES_HTML_ESCAPED && text.find('<') == std::string::npos)
        FUZZ_CHECK(page.find('<') == std::string::npos);
}

void check_expansions(const std::string& text) {
    std::map<std::string, std::string> map = variables();
    for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + 1)) {
        std::string out;
        size_t taken = placeholder_expand(text.data() + at, text.size() - at, map, out);
        FUZZ_CHECK(taken >= 1 && taken <= text.size() - at);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init();
    std::string text = fuzz_bytes(data, size);
    check_page(text, VALUES_AS_GIVEN);
    check_page(text, VALUES_HTML_ESCAPED);
    check_expansions(text);
    return 0;
}
