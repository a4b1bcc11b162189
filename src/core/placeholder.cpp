#include "core/placeholder.h"

#include <algorithm>
#include <cstring>

PlaceholderLookup placeholder_map_lookup(std::map<std::string, std::string>& variables) {
    // operator[] registers an unknown name with an empty value; the node,
    // and so the view of its value, lives as long as the map.
    return [&variables](std::string_view name) -> std::string_view { return variables[std::string(name)]; };
}

size_t placeholder_expand(const char* text, size_t remaining, const PlaceholderLookup& lookup, std::string& out) {
    if (remaining >= 2 && text[1] == '@') {
        out += '@';
        return 2;
    }
    const char* name = text + 1;
    size_t window = std::min(remaining - 1, PLACEHOLDER_NAME_MAX + 1);
    const char* closing = static_cast<const char*>(memchr(name, '@', window));
    size_t length = closing != NULL ? static_cast<size_t>(closing - name) : window;

    std::string_view value = lookup(std::string_view(name, length));
    if (length > 0) out += value;
    return std::min(length + 2, remaining);
}

size_t placeholder_expand(const char* text, size_t remaining, std::map<std::string, std::string>& variables,
                          std::string& out) {
    return placeholder_expand(text, remaining, placeholder_map_lookup(variables), out);
}
