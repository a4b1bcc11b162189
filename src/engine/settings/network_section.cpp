#include "engine/settings/network_section.h"

#include <arpa/inet.h>

#include "config/field_binding.h"
#include "core/log.h"
#include "engine/net/connection.h"
#include "engine/net/listeners.h"

NetworkSection* network_section = NULL;

namespace {

const FieldTable<ListenRule> LISTEN_RULE = {
    bind<&ListenRule::enabled>("enabled", BOOL),
    bind<&ListenRule::comment>("comment", STRING),
    bind<&ListenRule::port>("port", INT),
    bind<&ListenRule::address>("address", STRING),
};

const FieldTable<InterfaceRule> INTERFACE_RULE = fields_join(rule_head_fields<InterfaceRule, &InterfaceRule::head>(), {
    bind<&InterfaceRule::address>("address", STRING),
});

template <class Rule>
void rules_read(const FieldTable<Rule>& table, const Subsection& subsection, std::vector<Rule>* rules) {
    rules->clear();
    for (const Item& item : subsection.items) {
        rules->emplace_back();
        fields_read(table, item.fields, &rules->back());
    }
}

}  // namespace

NetworkSection::NetworkSection()
    : Section("network", SECTION_RWLOCK, section_layout(no_settings_fields(), LISTEN_RULE, INTERFACE_RULE)) {
    update_under_write_lock();
}

void NetworkSection::update() {
    rules_read(LISTEN_RULE, subsections[0], &listeners);
    rules_read(INTERFACE_RULE, subsections[1], &interfaces);
}

int NetworkSection::check() {
    // Copied under the lock: opening a listener logs, and no log line is
    // written while a section lock is held for longer than needed.
    std::vector<ListenRule> rules;
    {
        SectionReadLock lock(*this);
        rules = listeners;
    }
    int asked = 0;
    for (const ListenRule& rule : rules) {
        if (rule.enabled != 1 || rule.port == -1) continue;
        net_listen(rule.port, rule.address.c_str());
        asked++;
    }
    return asked;
}

struct in_addr NetworkSection::interface_select(CONNECTION_T* connection) {
    struct in_addr source;
    source.s_addr = htonl(INADDR_ANY);
    std::string chosen;
    {
        SectionReadLock lock(*this);
        for (const InterfaceRule& rule : interfaces) {
            if (!rule.head.takes_part(connection->profiles)) continue;
            chosen = rule.address;
            break;
        }
    }
    if (chosen.empty()) return source;
    putlog(LOG_NETWORK, "binding outgoing connection to %s", chosen.c_str());
    if (inet_pton(AF_INET, chosen.c_str(), &source) != 1) source.s_addr = htonl(INADDR_ANY);
    return source;
}
