// Response heads as the cache keeps them: the age an answer arrives with,
// the stored head written from it and read again (from the store, which
// may hold anything a disk gives back), the update a confirming answer
// brings, the freshness the stored head earns under ordinary and extreme
// refresh rules, the revalidation it asks for, and a client's conditions.

#include <strings.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "core/global.h"
#include "engine/cache/cache_head.h"
#include "engine/cache/freshness.h"
#include "engine/http/header.h"
#include "engine/http/http_date.h"
#include "fuzz_support.h"

namespace {

typedef std::unique_ptr<HEADER, void (*)(HEADER*)> Head;

Head head_of(HEADER* header) { return Head(header, http_header_free); }

// 2023-11-14 22:13:20 GMT in the cache's time base, and a request sent two
// seconds before the answer arrived.
time_t arrival() { return 1700000000 + gmtoffset; }

bool stored_apart(const HEADER* head, const HTTP_HEADER& line) {
    return strcasecmp(line.name.c_str(), "Date") == 0 || strcasecmp(line.name.c_str(), "Age") == 0 ||
           header_hop_by_hop(head, line.name.c_str());
}

// The lines a stored head keeps of a head, in their order.
std::vector<HTTP_HEADER> kept_lines(const HEADER* head) {
    std::vector<HTTP_HEADER> kept;
    for (const HTTP_HEADER& line : head->headers)
        if (!stored_apart(head, line)) kept.push_back(line);
    return kept;
}

bool same_lines(const std::vector<HTTP_HEADER>& a, const std::vector<HTTP_HEADER>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
        if (a[i].name != b[i].name || a[i].value != b[i].value) return false;
    return true;
}

// A stored head reads back whole: one Date that is a date, one Age that is
// the age it was stored with, and no line of one connection.
Head check_stored(const std::string& text, int64_t age) {
    Head stored = head_of(http_header_parse_response(text.c_str()));
    FUZZ_CHECK(stored != nullptr);
    FUZZ_CHECK(header_line_count(stored.get(), "Date") == 1 && header_line_count(stored.get(), "Age") == 1);
    time_t date;
    FUZZ_CHECK(http_date_parse(header_line_value(stored.get(), "Date"), &date));
    FUZZ_CHECK(age_value_parse(header_line_value(stored.get(), "Age")) == age);
    for (const HTTP_HEADER& line : stored->headers) FUZZ_CHECK(!header_hop_by_hop(stored.get(), line.name.c_str()));
    return stored;
}

void check_freshness(const HEADER* stored, time_t mtime) {
    RefreshAges ordinary;
    ordinary.min_age = 0;
    ordinary.max_age = 86400;
    ordinary.validate_age = 3600;
    ordinary.lm_factor = 10;
    // A configuration may hold any value a field of its type takes.
    RefreshAges extreme;
    extreme.min_age = extreme.max_age = extreme.validate_age = extreme.lm_factor = UINT_MAX;
    FreshnessTerms terms = freshness_terms(stored);
    FUZZ_CHECK(terms.age >= 0 && terms.age <= AGE_CEILING);
    FUZZ_CHECK(!terms.has_max_age || terms.max_age >= 0);
    for (const RefreshAges& ages : {ordinary, extreme}) {
        for (time_t now : {mtime, mtime + 60, mtime + 86400 * 400}) {
            Freshness freshness = freshness_judge(terms, mtime, ages, now);
            FUZZ_CHECK(freshness.expires >= 0 && freshness.fresh_until >= 0);
            if (terms.always_revalidate) FUZZ_CHECK(freshness.expired);
            request_wants_revalidation(stored->cache_control, freshness.expired, mtime, freshness, now);
        }
    }
}

// A revalidation asks with the stored validators: a stored head without
// an entity tag is then "not modified" for its own conditions.
void check_revalidation(const HEADER* stored) {
    Head request = head_of(http_header_parse_request(
        "GET http://origin.test/a HTTP/1.1\r\nIf-None-Match: \"client\"\r\n"
        "If-Modified-Since: Sat, 01 Jan 2000 00:00:00 GMT\r\n\r\n"));
    FUZZ_CHECK(request != nullptr);
    bool asked = revalidation_conditions(request.get(), stored);
    FUZZ_CHECK(header_line_count(request.get(), "If-None-Match") <= 1);
    bool met = not_modified_for(request.get(), stored);
    if (asked && header_line_value(stored, "ETag") == NULL) FUZZ_CHECK(met);
    storable(request.get(), stored);
    cacheable2(stored);
}

const char CONFIRMING[] =
    "HTTP/1.1 304 Not Modified\r\nCache-Control: max-age=600\r\nDate: Sun, 06 Nov 1994 09:00:00 GMT\r\n"
    "Content-Length: 0\r\nConnection: X-Hop\r\nX-Hop: 1\r\nETag: \"v2\"\r\nAge: 3\r\n\r\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init();
    std::string text = fuzz_bytes(data, size).c_str();
    time_t received = arrival();
    Head confirming = head_of(http_header_parse_response(CONFIRMING));
    FUZZ_CHECK(confirming != nullptr);

    // Whatever the store gives back is read as a stored head, or refused.
    std::string updated = stored_head_updated(text, confirming.get(), 4, received);
    if (!updated.empty()) check_stored(updated, 4);

    Head response = head_of(http_header_parse_response(text.c_str()));
    if (response == nullptr) return 0;
    int64_t age = age_on_arrival(response.get(), received - 2, received);
    FUZZ_CHECK(age >= 2 && age <= AGE_CEILING);
    std::string stored_text = stored_head_text(response.get(), age, received);
    Head stored = check_stored(stored_text, age);
    FUZZ_CHECK(stored->code == response->code);
    FUZZ_CHECK(same_lines(kept_lines(stored.get()), kept_lines(response.get())));

    // The answer confirms itself: its lines replace the stored ones.
    check_stored(stored_head_updated(stored_text, response.get(), age, received), age);
    check_freshness(stored.get(), received);
    check_revalidation(stored.get());
    return 0;
}
