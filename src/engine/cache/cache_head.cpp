#include "engine/cache/cache_head.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "engine/http/header.h"
#include "engine/http/http_date.h"

namespace {

using std::string_view;

// Lines a confirming answer never changes in the stored head: the stored
// body is framed and coded as it was stored.
const char* const BODY_BOUND_NAMES[] = {"Content-Length", "Transfer-Encoding", "Content-Encoding", "Content-Range"};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

string_view trim_blanks(string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

bool same_name(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

bool body_bound(const std::string& name) {
    for (const char* each : BODY_BOUND_NAMES)
        if (same_name(name, each)) return true;
    return false;
}

// The stored head writes its own Date and Age.
bool written_apart(const std::string& name) { return same_name(name, "Date") || same_name(name, "Age"); }

typedef std::unique_ptr<HEADER, void (*)(HEADER*)> HeadHolder;

// The status line of a head, with its line end.
std::string status_line_of(const HEADER* head) {
    string_view raw = head->raw != NULL ? string_view(head->raw) : string_view();
    string_view line = raw.substr(0, raw.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return "HTTP/1.1 " + std::to_string(head->code) + " OK\r\n";
    return std::string(line) + "\r\n";
}

void append_line(std::string* text, const std::string& name, const std::string& value) {
    *text += name;
    *text += ": ";
    *text += value;
    *text += "\r\n";
}

// The newest message's own Date when it is one, else the moment it arrived.
std::string date_text(const HEADER* newest, time_t received) {
    const char* own = header_line_value(newest, "Date");
    time_t ignored;
    return http_date_parse(own, &ignored) ? std::string(trim_blanks(own)) : http_date_format(received);
}

std::string stored_head_finish(std::string text, const HEADER* newest, int64_t age, time_t received) {
    append_line(&text, "Date", date_text(newest, received));
    append_line(&text, "Age", std::to_string(static_cast<long long>(age)));
    text += "\r\n";
    return text;
}

// A date the head names, when it is one.
bool head_date(const HEADER* head, const char* value, time_t* out) { return head != NULL && http_date_parse(value, out); }

// ---- entity tags ----

// The opaque part of each entity tag in a list ("*" for a star), weak or
// strong alike: f(tag) until it returns true; whether one did. A list
// that cannot be read stops there.
template <typename F>
bool any_entity_tag(string_view list, F f) {
    for (;;) {
        while (!list.empty() && (is_blank(list.front()) || list.front() == ',')) list.remove_prefix(1);
        if (list.empty()) return false;
        if (list.front() == '*') {
            if (f(string_view("*"))) return true;
            list.remove_prefix(1);
            continue;
        }
        if (list.substr(0, 2) == "W/") list.remove_prefix(2);
        if (list.empty() || list.front() != '"') return false;
        size_t end = list.find('"', 1);
        if (end == string_view::npos) return false;
        if (f(list.substr(0, end + 1))) return true;
        list.remove_prefix(end + 1);
    }
}

// The stored answer's entity tag, weakness dropped; empty when none.
string_view stored_entity_tag(const HEADER* stored) {
    const char* etag = header_line_value(stored, "ETag");
    string_view tag;
    if (etag != NULL) any_entity_tag(etag, [&](string_view each) {
        tag = each;
        return true;
    });
    return tag == "*" ? string_view() : tag;
}

}  // namespace

int64_t age_value_parse(const char* value) {
    if (value == NULL) return -1;
    string_view text(value);
    text = trim_blanks(text.substr(0, text.find(',')));
    if (text.empty()) return -1;
    int64_t seconds = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return -1;
        seconds = seconds * 10 + (c - '0');
        if (seconds > AGE_CEILING) seconds = AGE_CEILING;
    }
    return seconds;
}

int64_t header_age(const HEADER* head) {
    int64_t age = age_value_parse(header_line_value(head, "Age"));
    return age < 0 ? 0 : age;
}

int64_t age_on_arrival(const HEADER* response, time_t requested, time_t received) {
    time_t date;
    int64_t apparent = head_date(response, header_line_value(response, "Date"), &date)
                           ? std::max<int64_t>(0, int64_t(received) - date)
                           : 0;
    int64_t under_way = std::max<int64_t>(0, int64_t(received) - requested);
    int64_t corrected = header_age(response) + under_way;
    return std::min(AGE_CEILING, std::max(apparent, corrected));
}

std::string stored_head_text(const HEADER* response, int64_t age, time_t received) {
    std::string text = status_line_of(response);
    for (const HTTP_HEADER& line : response->headers)
        if (!written_apart(line.name) && !header_hop_by_hop(response, line.name.c_str()))
            append_line(&text, line.name, line.value);
    return stored_head_finish(text, response, age, received);
}

std::string stored_head_updated(const std::string& stored_text, const HEADER* confirming, int64_t age,
                                time_t received) {
    HeadHolder stored(http_header_parse_response(stored_text.c_str()), http_header_free);
    if (stored == nullptr) return "";
    std::vector<const HTTP_HEADER*> updates;
    for (const HTTP_HEADER& line : confirming->headers)
        if (!written_apart(line.name) && !body_bound(line.name) && !header_hop_by_hop(confirming, line.name.c_str()))
            updates.push_back(&line);
    auto updated = [&](const std::string& name) {
        return std::any_of(updates.begin(), updates.end(),
                           [&](const HTTP_HEADER* line) { return same_name(name, line->name.c_str()); });
    };
    std::string text = status_line_of(stored.get());
    for (const HTTP_HEADER& line : stored->headers)
        if (!written_apart(line.name) && !updated(line.name) && !header_hop_by_hop(stored.get(), line.name.c_str()))
            append_line(&text, line.name, line.value);
    for (const HTTP_HEADER* line : updates) append_line(&text, line->name, line->value);
    return stored_head_finish(text, confirming, age, received);
}

bool revalidation_conditions(HEADER* request, const HEADER* stored) {
    auto& lines = request->headers;
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                               [](const HTTP_HEADER& line) { return same_name(line.name, "If-None-Match"); }),
                lines.end());
    const char* etag = header_line_value(stored, "ETag");
    if (etag != NULL) lines.push_back({1, "If-None-Match", etag});
    time_t ignored;
    const char* date = NULL;
    if (http_date_parse(stored->last_modified, &ignored))
        date = stored->last_modified;
    else if (http_date_parse(header_line_value(stored, "Date"), &ignored))
        date = header_line_value(stored, "Date");
    header_field_set(&request->if_modified_since, date != NULL ? std::string(trim_blanks(date)).c_str() : NULL);
    return etag != NULL || date != NULL;
}

bool not_modified_for(const HEADER* request, const HEADER* stored) {
    if (header_line_count(request, "If-None-Match") > 0) {
        string_view tag = stored_entity_tag(stored);
        if (tag.empty()) return false;
        for (const HTTP_HEADER& line : request->headers) {
            if (!same_name(line.name, "If-None-Match")) continue;
            if (any_entity_tag(line.value, [&](string_view each) { return each == "*" || each == tag; })) return true;
        }
        return false;
    }
    time_t since;
    time_t changed;
    if (!head_date(request, request->if_modified_since, &since)) return false;
    bool known = head_date(stored, stored->last_modified, &changed) ||
                 head_date(stored, header_line_value(stored, "Date"), &changed);
    return known && changed <= since;
}
