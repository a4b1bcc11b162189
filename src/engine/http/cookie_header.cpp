#include "engine/http/cookie_header.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "core/log.h"

namespace {

// The date forms an expiry is read in, in the order they are tried.
const char* const EXPIRY_FORMATS[] = {
    "%a, %d-%b-%Y %H:%M:%S GMT",
    "%a, %d-%b-%y %H:%M:%S GMT",
    "%a, %d %b %Y %T GMT",
};

// The form an expiry is written in.
const char EXPIRY_WRITTEN[] = "%a, %d-%b-%Y %H:%M:%S GMT";

// The four-digit form reads a two-digit year as one of the first century;
// such a date is left to the two-digit form.
constexpr int FIRST_CENTURY_END = 100 - 1900;

bool expiry_read(const std::string& text, struct tm* out) {
    for (const char* format : EXPIRY_FORMATS) {
        struct tm parsed = {};
        if (strptime(text.c_str(), format, &parsed) != NULL && parsed.tm_year >= FIRST_CENTURY_END) {
            *out = parsed;
            return true;
        }
    }
    return false;
}

// The pieces of the text between ";", empty ones left out.
std::vector<std::string> pieces_of(const std::string& text) {
    std::vector<std::string> pieces;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(';', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

// A piece without the blanks and "$" signs of old-style attribute names.
std::string piece_trimmed(const std::string& piece) {
    if (piece.empty() || (piece[0] != '$' && piece[0] != ' ')) return piece;
    size_t first = piece.find_first_not_of(" $");
    return first == std::string::npos ? std::string() : piece.substr(first);
}

}  // namespace

void CookieHeader::Parse(const std::string& text) {
    version = 0;
    has_expires = false;
    for (const std::string& raw : pieces_of(text)) {
        std::string piece = piece_trimmed(raw);
        size_t equals = piece.find('=');
        if (equals == std::string::npos || equals + 1 == piece.size()) {
            if (strcasecmp(piece.c_str(), "HttpOnly") == 0) http_only = true;
            continue;
        }
        std::string name = piece.substr(0, equals);
        std::string value = piece.substr(equals + 1);
        if (strcasecmp(name.c_str(), "version") == 0) {
            version = atoi(value.c_str());
        } else if (strcasecmp(name.c_str(), "domain") == 0) {
            domain = value;
        } else if (strcasecmp(name.c_str(), "path") == 0) {
            path = value;
        } else if (strcasecmp(name.c_str(), "expires") == 0 && expiry_read(value, &expires)) {
            has_expires = true;
        } else {
            if (strcasecmp(name.c_str(), "expires") == 0)
                putlog(LOG_WARNING, "failed to parse cookie expiry time: %s", value.c_str());
            pairs.emplace_back(name, value);
        }
    }
}

std::string CookieHeader::Build() const {
    if (pairs.empty()) return std::string();
    std::string text;
    for (const auto& pair : pairs) {
        if (!text.empty()) text += "; ";
        text += pair.first + "=" + pair.second;
    }
    if (!domain.empty()) text += "; domain=" + domain;
    if (!path.empty()) text += "; path=" + path;
    if (has_expires) {
        char date[64];
        if (strftime(date, sizeof(date), EXPIRY_WRITTEN, &expires) > 0) text += std::string("; expires=") + date;
    }
    if (version != 0) text += "; version=" + std::to_string(version);
    if (http_only) text += "; HttpOnly";
    return text;
}
