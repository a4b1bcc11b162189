#include "core/cgimap.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "core/encode.h"
#include "core/log.h"

namespace {

std::string decoded(const char* text, size_t length) {
    char* plain = url_decode(text, length);
    std::string result = plain;
    free(plain);
    return result;
}

}  // namespace

CGIMap::CGIMap(const char* arguments) { parse(arguments); }

void CGIMap::parse(const char* arguments) {
    if (arguments == NULL || arguments[0] == '\0') return;
    putlog(LOG_DEBUG, "cgi arguments: %s", arguments);
    const char* piece = arguments;
    const char* equals = NULL;
    for (const char* p = arguments;; p++) {
        if (*p == '=') {
            equals = p;
        } else if ((*p == '&' || *p == '\0') && equals != NULL) {
            (*this)[decoded(piece, static_cast<size_t>(equals - piece))] =
                decoded(equals + 1, static_cast<size_t>(p - equals - 1));
            piece = p + 1;
            equals = NULL;
        }
        if (*p == '\0') return;
    }
}

std::string CGIMap::value(const std::string& name) const {
    const_iterator found = find(name);
    return found != end() ? found->second : std::string();
}

int xatoi(const std::string& text) {
    if (text.empty()) return -1;
    long number = strtol(text.c_str(), NULL, 10);
    if (number > INT_MAX) return INT_MAX;
    if (number < INT_MIN) return INT_MIN;
    return static_cast<int>(number);
}

int64_t xatoll(const std::string& text) {
    if (text.empty()) return -1;
    return strtoll(text.c_str(), NULL, 10);
}
