// Placeholder substitution for templates and replacement texts: "@NAME@" is
// replaced by the value of NAME, "@@" gives one "@".

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

#include "core/filebuf.h"
#include "core/misc.h"

namespace {

// A name is looked for among at most this many bytes after its "@", so a
// name is at most one byte shorter.
constexpr int64_t PLACEHOLDER_WINDOW = 63;

// Expands the placeholder whose opening "@" is at `at` and returns where the
// text goes on.
int64_t expand_placeholder(std::map<std::string, std::string>& map, const char* text, int64_t size, int64_t at,
                           Filebuf* out) {
    const char* name = text + at + 1;
    int64_t window = std::min(PLACEHOLDER_WINDOW, size - at - 1);
    const char* closing = static_cast<const char*>(memchr(name, '@', static_cast<size_t>(window)));
    int64_t name_length = closing != NULL ? closing - name : window;

    auto entry = map.emplace(std::string(name, static_cast<size_t>(name_length)), std::string()).first;
    const std::string& value = entry->second;
    if (name_length > 0 && !value.empty()) out->Add(value.data(), static_cast<int64_t>(value.size()));

    // Past the name and the "@" that closes it (or would have closed an
    // over-long name).
    return at + name_length + 2;
}

}  // namespace

void variables_parse(std::map<std::string, std::string>& map, Filebuf* buf) {
    if (buf == NULL || buf->data == NULL) return;
    const char* text = buf->data;
    // A size the storage does not hold is not read past the storage.
    const int64_t size = std::max<int64_t>(0, std::min(buf->size, buf->capacity));
    Filebuf out;
    int64_t position = 0;
    while (position < size) {
        const char* at_sign = static_cast<const char*>(memchr(text + position, '@', static_cast<size_t>(size - position)));
        int64_t at = at_sign != NULL ? at_sign - text : size;
        out.Add(text + position, at - position);
        if (at == size) break;
        if (at + 1 < size && text[at + 1] == '@') {
            out.Add("@", 1);
            position = at + 2;
        } else {
            position = expand_placeholder(map, text, size, at, &out);
        }
    }
    buf->Swap(&out);
}
