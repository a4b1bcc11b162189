#include "features/access/access.h"

#include <cstdlib>
#include <cstring>

#include "config/field_binding.h"
#include "config/rules/policy.h"
#include "core/flow_runtime.h"
#include "core/log.h"
#include "core/mem.h"
#include "core/options.h"
#include "core/stats.h"
#include "engine/http/header.h"
#include "engine/net/connection.h"
#include "engine/road/processors.h"
#include "engine/road/road.h"
#include "engine/road/road_points.h"
#include "features/access/pam.h"
#include "features/access/password_cache.h"

AccessSection* access_section = NULL;

namespace {

constexpr unsigned ACCESS_ALL_RIGHTS = 0xffffffffu;

void label_set(CONNECTION_T* connection, const char* user) {
    free(connection->username);
    connection->username = xstrdup(access_user_label(connection, user).c_str());
}

std::vector<AccessInterface> interfaces_of(const StringList& entries) {
    std::vector<AccessInterface> interfaces;
    for (const std::string& entry : entries) interfaces.emplace_back(entry);
    return interfaces;
}

const FieldTable<AccessSettings> ACCESS_GLOBALS = {
    bind<&AccessSettings::policy>("policy", INT),
};

const FieldTable<Access> ACCESS_RULE = {
    bind<&Access::enabled>("enabled", BOOL),
    bind<&Access::comment>("comment", STRING),
    bind<&Access::verbose>("verbose", BOOL),
    bind<&Access::profiles>("profiles", STRING_LIST),
    {"interfaces", STRING_LIST,
     [](Access& rule, const Field& field) { rule.interfaces = interfaces_of(field.list_value); }},
    bind<&Access::clients>("clients", IP_RANGE_LIST),
    bind<&Access::auth_type>("auth_type", INT),
    bind<&Access::user>("user", STRING),
    bind<&Access::password>("password", STRING),
    bind<&Access::rights>("rights", STRING_SELECT_MANY),
    bind<&Access::bypass_mask>("bypass_mask", STRING_SELECT_MANY),
    bind<&Access::interface_user>("interface_user", STRING),
    bind<&Access::interface_password>("interface_password", STRING),
    {"add_profiles", STRING, [](Access& rule, const Field& field) { rule.add_profiles = StringList(field.value, ','); }},
};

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
    : enabled(0),
      verbose(0),
      auth_type(ACCESS_AUTH_PASSWORD),
      rights(0),
      bypass_mask(0),
      stats(userstats_init()),
      denies_any_user(false) {
    fields_read(ACCESS_RULE, fields, this);
    if (auth_type == ACCESS_AUTH_PAM) user_pattern = RulePattern(user);
    denies_any_user = list == ACCESS_DENY_LIST && user.empty();
}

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

AccessSection::AccessSection()
    : Section("access", SECTION_RWLOCK, section_layout(ACCESS_GLOBALS, ACCESS_RULE, ACCESS_RULE)) {
    update_under_write_lock();
    processors.Add(access_auth, PROCESS_AUTH);
}

AccessSection::~AccessSection() { processors.Remove(access_auth); }

void AccessSection::update() {
    fields_read(ACCESS_GLOBALS, globals, &settings);
    allow_rules.clear();
    deny_rules.clear();
    for (const Item& item : subsections[0].items) allow_rules.emplace_back(item.fields, ACCESS_ALLOW_LIST);
    for (const Item& item : subsections[1].items) deny_rules.emplace_back(item.fields, ACCESS_DENY_LIST);
}

int AccessSection::policy() const { return settings.policy; }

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
    // A keep-alive connection mostly meets the same rule again: it holds that
    // reference already, and the count every loop shares stays untouched.
    Stats* previous = connection->userstats;
    if (previous == rule->stats) return;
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
    // PAM blocks (files, daemons, deliberate delays after a failure): on a
    // helper thread, so the flows of this one's loop go on meanwhile.
    int result = run_blocking([user, password] { return pam_verifier(user, password); });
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
