#include "core/placeholder.h"

#include <algorithm>
#include <cstring>

size_t placeholder_expand(const char* text, size_t remaining, std::map<std::string, std::string>& variables,
                          std::string& out) {
    if (remaining >= 2 && text[1] == '@') {
        out += '@';
        return 2;
    }
    const char* name = text + 1;
    size_t window = std::min(remaining - 1, PLACEHOLDER_NAME_MAX + 1);
    const char* closing = static_cast<const char*>(memchr(name, '@', window));
    size_t length = closing != NULL ? static_cast<size_t>(closing - name) : window;

    // operator[] registers an unknown name with an empty value.
    const std::string& value = variables[std::string(name, length)];
    if (length > 0) out += value;
    return std::min(length + 2, remaining);
}
