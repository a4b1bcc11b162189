// Placeholder substitution for templates and replacement texts: "@NAME@" is
// replaced by the value of NAME, "@@" gives one "@".

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>

#include "core/encode.h"
#include "core/filebuf.h"
#include "core/misc.h"
#include "core/placeholder.h"
#include "core/request_variables.h"

namespace {

std::string html_escaped(const std::string& text) {
    char* escaped = string_to_html(text.c_str(), 0);
    std::string result = escaped;
    free(escaped);
    return result;
}

// One pass over the text: the bytes between placeholders are copied, every
// placeholder is replaced by what lookup gives for its name.
void placeholders_replace(Filebuf* buf, VariableValues values, const PlaceholderLookup& lookup) {
    if (buf == NULL || buf->data == NULL) return;
    const char* text = buf->data;
    // A size the storage does not hold is not read past the storage.
    const size_t size = static_cast<size_t>(std::max<int64_t>(0, std::min(buf->size, buf->capacity)));
    std::string out;
    size_t position = 0;
    while (position < size) {
        const char* at_sign = static_cast<const char*>(memchr(text + position, '@', size - position));
        size_t at = at_sign != NULL ? static_cast<size_t>(at_sign - text) : size;
        out.append(text + position, at - position);
        if (at == size) break;
        std::string value;
        position = at + placeholder_expand(text + at, size - at, lookup, value);
        out += values == VALUES_HTML_ESCAPED ? html_escaped(value) : value;
    }
    buf->Resize(0);
    buf->Add(out.data(), static_cast<int64_t>(out.size()));
}

}  // namespace

void variables_parse(std::map<std::string, std::string>& map, Filebuf* buf, VariableValues values) {
    placeholders_replace(buf, values, placeholder_map_lookup(map));
}

void variables_parse(const RequestVariables& variables, Filebuf* buf, VariableValues values) {
    placeholders_replace(buf, values, [&variables](std::string_view name) { return variables.Get(name); });
}
