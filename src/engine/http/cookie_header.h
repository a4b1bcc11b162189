#pragma once
// One cookie header value (a Cookie or Set-Cookie line) taken apart and put
// together again: its name=value pairs, and the domain, path, expiry,
// version and HttpOnly attributes. The web interface's login cookie is
// built with it; the cookie filter judges and rebuilds the cookie lines of
// every head with it.

#include <ctime>
#include <string>
#include <utility>
#include <vector>

class CookieHeader {
public:
    CookieHeader() = default;
    explicit CookieHeader(const std::string& text) { Parse(text); }

    // Fills the value from header text: pieces separated by ";", leading
    // blanks and "$" dropped; "version", "domain", "path" and "expires"
    // (any case) are attributes, "HttpOnly" a flag; every other piece with
    // a value is a pair. A piece without a value (such as "secure") is
    // dropped; an expiry in none of the known date forms is logged and kept
    // as a pair.
    void Parse(const std::string& text);
    // The header text: the pairs as name=value joined by "; ", then domain,
    // path, expires, version (when not 0) and HttpOnly, in that order and
    // in lower case; the empty text when there are no pairs.
    std::string Build() const;

    bool has_expires = false;
    int version = 0;
    std::vector<std::pair<std::string, std::string>> pairs;
    std::string domain;
    std::string path;
    struct tm expires = {};  // meaningful only with has_expires
    bool http_only = false;
};
