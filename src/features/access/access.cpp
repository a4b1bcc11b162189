#include "features/access/access.h"

#include <cstdlib>
#include <cstring>

#include "core/log.h"
#include "core/mem.h"
#include "core/options.h"
#include "core/stats.h"
#include "engine/net/connection.h"
#include "engine/http/header.h"
#include "engine/road/processors.h"
#include "engine/road/road.h"
#include "engine/road/road_points.h"
#include "features/access/pam.h"
#include "features/access/password_cache.h"
#include "config/rules/policy.h"

AccessSection* access_section = NULL;

namespace {

constexpr size_t ACCESS_ENABLED = 0;
constexpr size_t ACCESS_COMMENT = 1;
constexpr size_t ACCESS_VERBOSE = 2;
constexpr size_t ACCESS_PROFILES = 3;
constexpr size_t ACCESS_INTERFACES = 4;
constexpr size_t ACCESS_CLIENTS = 5;
constexpr size_t ACCESS_AUTH_TYPE = 6;
constexpr size_t ACCESS_USER = 7;
constexpr size_t ACCESS_PASSWORD = 8;
constexpr size_t ACCESS_RIGHTS = 9;
constexpr size_t ACCESS_BYPASS_MASK = 10;
constexpr size_t ACCESS_INTERFACE_USER = 11;
constexpr size_t ACCESS_INTERFACE_PASSWORD = 12;
constexpr size_t ACCESS_ADD_PROFILES = 13;

// Section-level field: 0 = allow unless denied, non-zero = deny unless allowed.
constexpr size_t ACCESS_POLICY = 0;

constexpr unsigned ACCESS_ALL_RIGHTS = 0xffffffffu;

SectionLayout access_layout() {
    std::vector<int> rule = {BOOL,   STRING, BOOL,   STRING_LIST,        STRING_LIST,        IP_RANGE_LIST, INT,
                             STRING, STRING, STRING_SELECT_MANY, STRING_SELECT_MANY, STRING,        STRING, STRING};
    return SectionLayout{{INT}, {rule, rule}};
}

void label_set(CONNECTION_T* connection, const char* user) {
    free(connection->username);
    connection->username = xstrdup(access_user_label(connection, user).c_str());
}

std::vector<AccessInterface> interfaces_of(const StringList& entries) {
    std::vector<AccessInterface> interfaces;
    for (const std::string& entry : entries) interfaces.emplace_back(entry);
    return interfaces;
}

}  // namespace

std::string access_user_label(const CONNECTION_T* connection, const char* user) {
    const char* address = connection->request != NULL ? connection->request->x_forwarded_for : NULL;
    if (address == NULL) address = connection->client_ip != NULL ? connection->client_ip : "";
    std::string label = std::string(user != NULL ? user : "") + "@" + address;
    if (label.size() > ACCESS_LABEL_MAX) label.resize(ACCESS_LABEL_MAX);
    return label;
}

const char* access_client_text(const CONNECTION_T* connection) {
    return connection->client_ip != NULL ? connection->client_ip : "-";
}

AccessInterface::AccessInterface(const std::string& entry) : usable(false), port(-1) {
    size_t colon = entry.find(':');
    if (entry.size() > ACCESS_INTERFACE_MAX || colon == std::string::npos || colon > ACCESS_INTERFACE_ADDRESS_MAX)
        return;
    std::string digits = entry.substr(colon + 1);
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return;
    address = entry.substr(0, colon);
    port = atoi(digits.c_str());
    usable = true;
}

bool AccessInterface::matches(const char* local_ip, int local_port) const {
    if (!usable || port != local_port) return false;
    return address == "*" || (local_ip != NULL && address == local_ip);
}

Access::Access()
    : enabled(1),
      verbose(1),
      auth_type(ACCESS_AUTH_PASSWORD),
      rights(ACCESS_ALL_RIGHTS),
      bypass_mask(0),
      stats(userstats_init()),
      denies_any_user(false) {}

Access::Access(const FieldVector& fields, AccessList list)
    : enabled(fields[ACCESS_ENABLED].int_value),
      comment(fields[ACCESS_COMMENT].value),
      verbose(fields[ACCESS_VERBOSE].int_value),
      profiles(fields[ACCESS_PROFILES].list_value),
      interfaces(interfaces_of(fields[ACCESS_INTERFACES].list_value)),
      clients(fields[ACCESS_CLIENTS].ip_ranges),
      auth_type(fields[ACCESS_AUTH_TYPE].int_value),
      user(fields[ACCESS_USER].value),
      password(fields[ACCESS_PASSWORD].value),
      rights(static_cast<unsigned>(fields[ACCESS_RIGHTS].int_value)),
      bypass_mask(static_cast<unsigned>(fields[ACCESS_BYPASS_MASK].int_value)),
      interface_user(fields[ACCESS_INTERFACE_USER].value),
      interface_password(fields[ACCESS_INTERFACE_PASSWORD].value),
      add_profiles(fields[ACCESS_ADD_PROFILES].value, ','),
      user_pattern(auth_type == ACCESS_AUTH_PAM ? RulePattern(user) : RulePattern()),
      stats(userstats_init()),
      denies_any_user(list == ACCESS_DENY_LIST && user.empty()) {}

Access::Access(const Access& other)
    : enabled(other.enabled),
      comment(other.comment),
      verbose(other.verbose),
      profiles(other.profiles),
      interfaces(other.interfaces),
      clients(other.clients),
      auth_type(other.auth_type),
      user(other.user),
      password(other.password),
      rights(other.rights),
      bypass_mask(other.bypass_mask),
      interface_user(other.interface_user),
      interface_password(other.interface_password),
      add_profiles(other.add_profiles),
      user_pattern(other.user_pattern),
      stats(stats_hold(other.stats)),
      denies_any_user(other.denies_any_user) {}

Access::~Access() { stats_release(stats); }

bool Access::matches(const CONNECTION_T* connection, const char* given_user, const char* given_password) const {
    return enabled != 0 && endpoint_matches(connection) && credentials_match(given_user, given_password);
}

bool Access::needs_credentials() const {
    return auth_type == ACCESS_AUTH_PAM || (!user.empty() && !password.empty());
}

// The listening endpoint, and the connection's own address: an
// X-Forwarded-For header is the client's word and never decides.
bool Access::endpoint_matches(const CONNECTION_T* connection) const {
    if (!interfaces.empty()) {
        bool found = false;
        for (const AccessInterface& entry : interfaces)
            found = found || entry.matches(connection->interface_ip, connection->interface_port);
        if (!found) return false;
    }
    return clients.has(connection->client_ip);
}

bool Access::credentials_match(const char* given_user, const char* given_password) const {
    if (auth_type == ACCESS_AUTH_PAM)
        return !user_pattern.present() || given_user == NULL || user_pattern.matches(given_user);
    if (denies_any_user) return true;
    if (user.empty() ? given_user != NULL : given_user != NULL && user != given_user) return false;
    if (auth_type == ACCESS_AUTH_PASSWORD && !password.empty() && given_password != NULL && password != given_password)
        return false;
    return true;
}

AccessSection::AccessSection() : Section("access", SECTION_RWLOCK, access_layout()) {
    update_locked();
    processors.Add(access_auth, PROCESS_AUTH);
}

AccessSection::~AccessSection() { processors.Remove(access_auth); }

void AccessSection::update() {
    allow_rules.clear();
    deny_rules.clear();
    for (const Item& item : subsections[0].items) allow_rules.emplace_back(item.fields, ACCESS_ALLOW_LIST);
    for (const Item& item : subsections[1].items) deny_rules.emplace_back(item.fields, ACCESS_DENY_LIST);
}

int AccessSection::policy() const { return globals[ACCESS_POLICY].int_value; }

const Access* AccessSection::check(const CONNECTION_T* connection, const char* user, const char* password) const {
    auto matches = [&](const Access& rule) { return rule.matches(connection, user, password); };
    return policy_allowing_rule(policy_decide(policy(), allow_rules, deny_rules, matches), default_rule);
}

void AccessSection::setup(CONNECTION_T* connection, const Access* rule) const {
    if (rule->needs_credentials()) connection->auth_flags |= AUTH_REQUIRED;
    else label_set(connection, "anonymous");
    connection->profiles.clear();
    for (const std::string& name : rule->add_profiles) {
        if (name.empty() || connection->profiles.has(name)) continue;
        connection->profiles.push_back(name);
        if (rule->verbose == 1) StringList::show_p("Added", name);
    }
    connection->bypass |= rule->bypass_mask;
    connection->access_flags = rule->rights;
    connection->interface_user = rule->interface_user;
    connection->interface_password = rule->interface_password;
    Stats* previous = connection->userstats;
    connection->userstats = stats_hold(rule->stats);
    if (previous != NULL) stats_release(previous);
}

bool AccessSection::check_and_setup(CONNECTION_T* connection) const {
    read_lock();
    const Access* rule = check(connection, NULL, NULL);
    if (rule != NULL) setup(connection, rule);
    unlock();
    if (rule == NULL)
        putlog(LOG_SECURITY, "[IP:%s] access policy has refused connection on port %d", access_client_text(connection),
               connection->interface_port);
    return rule != NULL;
}

bool AccessSection::check_and_setup(CONNECTION_T* connection, const char* user, const char* password) const {
    read_lock();
    const Access* rule = check(connection, user, password);
    if (rule == NULL) {
        no_rule_for_credentials(connection, user);
        unlock();
        return false;
    }
    // The default rule admits without looking at credentials: it verified
    // nobody, so the connection keeps its anonymous label.
    bool verified = rule != &default_rule;
    if (rule->auth_type == ACCESS_AUTH_PAM && !pam_verified(connection, user, password)) {
        unlock();
        return false;
    }
    if (verified && rule->auth_type != ACCESS_AUTH_PAM)
        putlog(LOG_DEBUG, "security: [IP:%s] authentication succeeded for %s", access_client_text(connection), user);
    setup(connection, rule);
    bypass_check(connection);
    road_run(ROAD_PROFILES, connection);
    connection->auth_flags &= ~AUTH_REQUIRED;
    unlock();
    if (verified) label_set(connection, user);
    return verified;
}

// A connection that NTLM authenticated as this very user needs no password.
// Anyone else is verified by the credential cache or PAM.
bool AccessSection::pam_verified(CONNECTION_T* connection, const char* user, const char* password) const {
    if (connection->ntlm_state == NTLM_AUTHENTICATED && connection->ntlm_user != NULL &&
        strcmp(connection->ntlm_user, user) == 0)
        return true;
    const char* ip = access_client_text(connection);
    std::string key = std::string(user) + ":" + password;
    int cached = authflag == 0 ? check_password_cache(key.c_str()) : 0;
    if (cached == PASSWORD_ACCEPTED) return true;
    if (cached == PASSWORD_REJECTED) {
        // The request goes on without rights, and the road refuses it.
        connection->auth_flags &= ~AUTH_REQUIRED;
        putlog(LOG_WARNING, "security: [IP:%s] authentication failed for %s@%s by cache", ip, user, ip);
        return false;
    }
    int result = pam_verifier(user, password);
    if (result != 0) {
        display_pam_msg(result, key.c_str());
        putlog(LOG_SECURITY, "[IP:%s] PAM authentication failed for %s@%s", ip, user, ip);
        connection->auth_flags |= AUTH_REQUIRED;
        return false;
    }
    putlog(LOG_SECURITY, "PAM authentication succeeded for %s", user);
    update_password_cache(key.c_str(), PASSWORD_ACCEPTED);
    return true;
}

// Credentials sent in Proxy-Authorization that no rule knows may be meant
// for a proxy further on: the connection is then judged as an anonymous
// one, and keeps the anonymous label, never the name it claimed.
void AccessSection::no_rule_for_credentials(CONNECTION_T* connection, const char* user) const {
    if (connection->request != NULL && connection->request->proxy_authorization != NULL) {
        const Access* rule = check(connection, NULL, NULL);
        if (rule != NULL) setup(connection, rule);
        return;
    }
    connection->auth_flags |= AUTH_REQUIRED;
    const char* ip = access_client_text(connection);
    putlog(LOG_WARNING, "security: [IP:%s] authentication failed for %s@%s", ip, user, ip);
}

void AccessSection::display_pam_msg(int code, const char* key) {
    if (pam_result_cached(code)) update_password_cache(key, PASSWORD_REJECTED);
    putlog(LOG_ERROR, "security: system: %s", pam_result_text(code).c_str());
}
