// Cookie and Set-Cookie values as clients and servers send them: taken
// apart, put together again, and the text put together taken apart once
// more. What the cookie filter and the login write must read back as what
// it meant, or a rebuilt line would change meaning on its next reader.

#include <cstring>
#include <string>

#include "engine/http/cookie_header.h"
#include "fuzz_support.h"

namespace {

bool same_expiry(const CookieHeader& a, const CookieHeader& b) {
    if (a.has_expires != b.has_expires) return false;
    if (!a.has_expires) return true;
    return a.expires.tm_year == b.expires.tm_year && a.expires.tm_mon == b.expires.tm_mon &&
           a.expires.tm_mday == b.expires.tm_mday && a.expires.tm_hour == b.expires.tm_hour &&
           a.expires.tm_min == b.expires.tm_min && a.expires.tm_sec == b.expires.tm_sec;
}

void check_pairs(const CookieHeader& cookie) {
    for (const auto& pair : cookie.pairs) {
        FUZZ_CHECK(!pair.second.empty());
        FUZZ_CHECK(pair.first.find(';') == std::string::npos && pair.second.find(';') == std::string::npos);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init();
    // A header value is one line of text: it ends at its first NUL.
    std::string text = fuzz_bytes(data, size).c_str();
    CookieHeader cookie(text);
    check_pairs(cookie);
    std::string built = cookie.Build();
    FUZZ_CHECK(built.size() <= 2 * text.size() + 64);
    if (cookie.pairs.empty()) {
        FUZZ_CHECK(built.empty());
        return 0;
    }
    CookieHeader again(built);
    FUZZ_CHECK(again.pairs == cookie.pairs);
    FUZZ_CHECK(again.domain == cookie.domain && again.path == cookie.path);
    FUZZ_CHECK(again.version == cookie.version && again.http_only == cookie.http_only);
    FUZZ_CHECK(same_expiry(again, cookie));
    FUZZ_CHECK(again.Build() == built);
    return 0;
}
