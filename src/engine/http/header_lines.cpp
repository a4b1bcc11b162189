// Looking a head's lines up by name, and telling the lines that belong to
// one connection only (hop-by-hop) from those that travel end to end.

#include <strings.h>

#include <cstring>
#include <string_view>

#include "engine/http/header.h"

namespace {

using std::string_view;

// Lines of these names are never passed on, whatever Connection lists.
const char* const HOP_BY_HOP_NAMES[] = {"Connection", "Keep-Alive", "Proxy-Connection", "TE", "Trailer", "Upgrade"};
// A Connection line naming these does not make them hop-by-hop: a reader
// that dropped them would frame the message differently.
const char* const NEVER_OPTIONS[] = {"Content-Length", "Transfer-Encoding", "Host"};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool same_name(string_view a, const char* b) {
    size_t length = strlen(b);
    return a.size() == length && strncasecmp(a.data(), b, length) == 0;
}

template <size_t N>
bool one_of(string_view name, const char* const (&names)[N]) {
    for (const char* each : names)
        if (same_name(name, each)) return true;
    return false;
}

// Calls f(token) for each token of the head's Connection lines until f
// returns true; whether one did.
template <typename F>
bool any_connection_option(const HEADER* header, F f) {
    for (const HTTP_HEADER& line : header->headers) {
        if (!same_name(line.name, "Connection")) continue;
        string_view list = line.value;
        while (!list.empty()) {
            size_t comma = list.find(',');
            string_view token = list.substr(0, comma);
            while (!token.empty() && is_blank(token.front())) token.remove_prefix(1);
            while (!token.empty() && is_blank(token.back())) token.remove_suffix(1);
            if (!token.empty() && f(token)) return true;
            if (comma == string_view::npos) break;
            list.remove_prefix(comma + 1);
        }
    }
    return false;
}

}  // namespace

const char* header_line_value(const HEADER* header, const char* name) {
    if (header == NULL) return NULL;
    for (const HTTP_HEADER& line : header->headers)
        if (strcasecmp(line.name.c_str(), name) == 0) return line.value.c_str();
    return NULL;
}

int header_line_count(const HEADER* header, const char* name) {
    int count = 0;
    if (header == NULL) return 0;
    for (const HTTP_HEADER& line : header->headers)
        if (strcasecmp(line.name.c_str(), name) == 0) count++;
    return count;
}

bool header_names_connection_options(const HEADER* header) {
    return any_connection_option(header, [](string_view token) {
        return !same_name(token, "close") && !same_name(token, "keep-alive");
    });
}

bool header_hop_by_hop_name(const char* name) { return one_of(string_view(name), HOP_BY_HOP_NAMES); }

bool header_hop_by_hop(const HEADER* header, const char* name) {
    string_view wanted(name);
    if (one_of(wanted, HOP_BY_HOP_NAMES)) return true;
    if (one_of(wanted, NEVER_OPTIONS)) return false;
    return any_connection_option(header, [&](string_view token) { return same_name(token, name); });
}
