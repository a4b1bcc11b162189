#include "features/url_filter/url_filter.h"

#include <arpa/inet.h>

#include "config/rules/policy.h"
#include "core/compat.h"
#include "core/log.h"
#include "core/misc.h"
#include "engine/http/header.h"
#include "engine/http/urlcommand.h"
#include "engine/net/connection.h"
#include "engine/net/dnscache.h"
#include "engine/pages/templates.h"
#include "engine/road/processors.h"
#include "engine/road/road_points.h"

FilterSection* filter_section = NULL;

const FieldTable<FilterSettings> FILTER_GLOBALS = {
    bind<&FilterSettings::enabled>("enabled", BOOL),
    bind<&FilterSettings::policy>("policy", INT),
    bind<&FilterSettings::template_name>("template", STRING),
};

const FieldTable<Filter> FILTER_RULE = fields_join(rule_head_fields<Filter, &Filter::head>(), {
    bind_pattern<&Filter::host>("host"),
    bind_pattern<&Filter::file>("file"),
    bind<&Filter::addresses>("addresses", IP_RANGE_LIST),
    bind<&Filter::template_name>("template", STRING),
});

namespace {

const char BLOCK_PAGE[] = "blocked";
const int BLOCK_STATUS = 200;
// A browser shows no page for a refused tunnel; 404 tells it the host is out of reach.
const int CONNECT_BLOCK_STATUS = 404;

const char* text_or_empty(const char* text) { return text != NULL ? text : ""; }

void rules_build(const Subsection& subsection, std::list<Filter>* rules) {
    rules->clear();
    for (const Item& item : subsection.items) {
        rules->emplace_back();
        fields_read(FILTER_RULE, item.fields, &rules->back());
        rules->back().item = &item;
    }
}

RoadVerdict filter_command_page(CONNECTION_T* connection, RoadStop*) {
    if (filter_section == NULL || !command_given(connection, "filter")) return ROAD_GO_ON;
    filter_section->check_show(connection);
    return ROAD_ANSWERED;
}

}  // namespace

bool filter_host_lookup(const char* host, char* text, size_t size) {
    HOSTENT* resolved = net_dns(host);
    if (resolved == NULL) return false;
    bool written = inet_ntop(AF_INET, resolved->addr, text, static_cast<socklen_t>(size)) != NULL;
    hostent_free(resolved);
    return written;
}

void HostAddress::resolve() {
    if (known != UNKNOWN) return;
    known = host != NULL && host[0] != '\0' && lookup(host, address, sizeof(address)) ? RESOLVED : UNRESOLVABLE;
}

FilterRequest filter_request_of(const CONNECTION_T* connection) {
    FilterRequest request;
    if (const HEADER* head = connection->request) {
        request.host = head->host;
        request.file = head->file;
    }
    request.profiles = &connection->profiles;
    request.offline = (connection->flags & CONN_OFFLINE) != 0;
    request.bypass = connection->bypass;
    return request;
}

bool filter_matches(const Filter& rule, const FilterRequest& request, HostAddress* address) {
    static const StringList no_profiles;
    if (!rule.head.takes_part(request.profiles != nullptr ? *request.profiles : no_profiles)) return false;
    if (!rule.host.holds(request.host) || !rule.file.holds(request.file)) return false;
    // Offline, nothing is looked up; and a host nobody can resolve counts
    // as inside every range, so that a range rule cannot be dodged by a
    // name that does not resolve.
    if (rule.addresses.ranges.empty() || request.offline) return true;
    switch (address->state()) {
    case HostAddress::UNKNOWN: address->want(); return false;
    case HostAddress::UNRESOLVABLE: return true;
    case HostAddress::RESOLVED: return rule.addresses.has(address->text());
    }
    return false;
}

FilterSection::FilterSection()
    : Section("url-filtering", SECTION_RWLOCK, section_layout(FILTER_GLOBALS, FILTER_RULE, FILTER_RULE)) {
    processors.Add(filter_reqcheck, PROCESS_REQCHECK);
    road_attach(ROAD_COMMAND_PAGES, filter_command_page);
    update_under_write_lock();
}

FilterSection::~FilterSection() {
    processors.Remove(filter_reqcheck);
    road_detach(ROAD_COMMAND_PAGES, filter_command_page);
}

void FilterSection::update() {
    settings = FilterSettings();
    fields_read(FILTER_GLOBALS, globals, &settings);
    rules_build(subsections[0], &allow_rules);
    rules_build(subsections[1], &deny_rules);
}

const Filter* FilterSection::check(const FilterRequest& request, HostAddress* address) const {
    if (settings.enabled == 0 || (request.bypass & BYPASS_URLFILTER)) return nullptr;
    auto matches = [&](const Filter& rule) { return filter_matches(rule, request, address); };
    PolicyDecision<Filter> decision = policy_decide(settings.policy, allow_rules, deny_rules, matches);
    if (address->is_wanted()) return nullptr;
    return policy_denying_rule(decision, default_rule);
}

int FilterSection::check_and_block(CONNECTION_T* connection) {
    std::string page;
    decide(connection, [&](const Filter* rule) {
        if (rule == nullptr) return;
        page = !rule->template_name.empty() ? rule->template_name
               : !settings.template_name.empty() ? settings.template_name
                                                 : BLOCK_PAGE;
    });
    if (page.empty()) return 0;
    // The page goes out after the lock is released: a slow client must not
    // hold up a configuration change, and every request behind it.
    const HEADER* request = connection->request;
    putlog(LOG_URLFILTER, "blocked: %s%s", text_or_empty(request->host), text_or_empty(request->file));
    connection_variable_set(connection, "FILTER", "URL Filter");
    connection->logentry.filter_name = "url-filter";
    connection->logentry.filtering_reason = "-";
    template_send(page.c_str(), connection, request->type == HEADER_CONNECT ? CONNECT_BLOCK_STATUS : BLOCK_STATUS);
    return 1;
}

int filter_reqcheck(CONNECTION_T* connection, Filebuf*) {
    if (filter_section == NULL || connection->request == NULL) return 0;
    return filter_section->check_and_block(connection);
}
