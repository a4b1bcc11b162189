// The "forward" section: its fields, the rebuild of the entries, and the
// decision of forward_do (collecting, scoring by CARP, choosing). The ICP
// scoring is in forward_icp.cpp.

#include "engine/upstream/forward.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "core/log.h"
#include "core/mem.h"
#include "engine/http/header.h"
#include "engine/http/urlcommand.h"
#include "engine/net/connection.h"
#include "engine/settings/general.h"
#include "engine/upstream/icp.h"

ForwardSection* forward_section = NULL;

namespace {

const FieldTable<ForwardSettings> FORWARD_GLOBALS = {
    bind<&ForwardSettings::enabled>("enabled", BOOL),
    bind<&ForwardSettings::carp>("carp", BOOL),
    bind<&ForwardSettings::carp_modulus>("carp_modulus", UINT),
};

const FieldTable<Forward> FORWARD_ENTRY = fields_join(rule_head_fields<Forward, &Forward::head>(), {
    bind<&Forward::host>("host", STRING),
    bind<&Forward::username>("username", STRING),
    bind<&Forward::password>("password", STRING),
    bind<&Forward::domain>("domain", STRING),
    bind<&Forward::port>("port", INT),
    bind<&Forward::icp>("icp", STRING_SELECT_ONE),
    bind<&Forward::icpport>("icpport", INT),
    bind<&Forward::type>("type", STRING_SELECT_ONE),
    bind<&Forward::protocols>("protocols", STRING_SELECT_MANY),
});

bool port_valid(int port) { return port >= 1 && port <= 65535; }

// An ICP peer is asked only at a dotted IPv4 address and a port; any other
// peer scores 0, and the rebuild says why once.
void icp_address_fill(Forward* entry) {
    if (!entry->is_icp_peer() || entry->host.empty()) return;
    in_addr address;
    if (inet_pton(AF_INET, entry->host.c_str(), &address) != 1 || !port_valid(entry->icpport)) {
        putlog(LOG_FORWARDING, "error: ICP peer %s:%d is not queried: it needs a dotted IPv4 address and a port",
               entry->host.c_str(), entry->icpport);
        return;
    }
    entry->icp_address.sin_family = AF_INET;
    entry->icp_address.sin_addr = address;
    entry->icp_address.sin_port = htons(static_cast<uint16_t>(entry->icpport));
    entry->icp_queryable = true;
}

// An entry whose port no connection could use is left out, with a word.
bool entry_usable(const Forward& entry) {
    if (entry.host.empty() || entry.port == -1 || port_valid(entry.port)) return true;
    putlog(LOG_FORWARDING, "error: upstream %s has the port %d and is not used", entry.host.c_str(), entry.port);
    return false;
}

// The request kind's bit, or 0 for a scheme the mask does not name.
unsigned request_kind(const HEADER* request) {
    if (request->type == HEADER_CONNECT) return FORWARD_PROTO_CONNECT;
    const char* scheme = request->protocol != NULL ? request->protocol : "";
    if (strcasecmp(scheme, "http") == 0) return FORWARD_PROTO_HTTP;
    if (strcasecmp(scheme, "ftp") == 0) return FORWARD_PROTO_FTP;
    return 0;
}

// The proxy never forwards to itself.
bool names_self(const Forward& entry, const std::string& own_name) {
    return !entry.host.empty() && strcasecmp(entry.host.c_str(), own_name.c_str()) == 0;
}

bool fits_protocols(const Forward& entry, unsigned kind) { return kind == 0 || (entry.protocols & kind) != 0; }

// An HTTP upstream would get the TLS meant for the server; and a cached
// object is revalidated with its server or a plain upstream, never on an
// ICP peer's word.
bool route_refuses(const Forward& entry, const CONNECTION_T* connection) {
    if (entry.type != FORWARD_HTTP) return false;
    if (connection->flags & CONN_HTTPS) return true;
    return (connection->flags & CONN_VALIDATING) && entry.is_icp_peer();
}

uint32_t rotate_left(uint32_t value, int bits) { return value << bits | value >> (32 - bits); }

// The CARP hash of a text. Each byte counts as a signed 8-bit value on
// every platform, whatever the signedness of char.
uint32_t carp_text_hash(const char* text) {
    uint32_t hash = 0;
    for (const char* p = text; *p != '\0'; p++) {
        int8_t byte = static_cast<int8_t>(static_cast<uint8_t>(*p));
        hash += rotate_left(hash, 19) + static_cast<uint32_t>(static_cast<int32_t>(byte));
    }
    return hash;
}

constexpr uint32_t CARP_MULTIPLIER = 0x62531966;

// Replaces *text with a copy of `value`, or NULL for an empty value.
void text_replace(char** text, const std::string& value) {
    free(*text);
    *text = value.empty() ? NULL : xstrdup(value.c_str());
}

int peer_code(const ForwardRules& rules, const proxy_candidate& chosen) {
    if (rules.settings.carp) return FORWARD_CARP_PEERCODE;
    switch (chosen.forward->icp) {
    case FORWARD_ICP_PARENT: return chosen.answer == ICP_OP_HIT ? PARENT_HIT : FIRST_PARENT_MISS;
    case FORWARD_ICP_SIBLING: return SIBLING_HIT;
    default: return DEFAULT_PARENT;
    }
}

// The route of the chosen entry, and only its credentials.
void route_apply(CONNECTION_T* connection, const Forward& entry) {
    connection->forward_type = entry.type;
    connection->proxy_port = entry.port_effective();
    text_replace(&connection->proxy_host, entry.host);
    text_replace(&connection->proxy_user, entry.username);
    text_replace(&connection->proxy_password, entry.password);
    text_replace(&connection->proxy_domain, entry.domain);
}

}  // namespace

int Forward::port_effective() const {
    if (port != -1) return port;
    return type == FORWARD_CONNECT ? FORWARD_DEFAULT_CONNECT_PORT : FORWARD_DEFAULT_PORT;
}

unsigned carp_score(const char* url, const char* member, unsigned modulus) {
    uint32_t url_hash = carp_text_hash(url);
    uint32_t member_hash = rotate_left(carp_text_hash(member) * CARP_MULTIPLIER, 21);
    uint32_t score = rotate_left((url_hash ^ member_hash) * CARP_MULTIPLIER, 21);
    return modulus != 0 ? score % modulus : score;
}

ForwardSection::ForwardSection()
    : Section("forward", SECTION_RWLOCK, section_layout(FORWARD_GLOBALS, FORWARD_ENTRY)),
      rules(std::make_shared<ForwardRules>()) {
    update_under_write_lock();
}

void ForwardSection::update() {
    auto rebuilt = std::make_shared<ForwardRules>();
    fields_read(FORWARD_GLOBALS, globals, &rebuilt->settings);
    for (const Item& item : subsections[0].items) {
        Forward entry;
        fields_read(FORWARD_ENTRY, item.fields, &entry);
        if (!entry_usable(entry)) continue;
        icp_address_fill(&entry);
        rebuilt->entries.push_back(entry);
    }
    // Decisions under way keep the rules they started with.
    rules = rebuilt;
    enabled_hint.store(rules->settings.enabled != 0);
}

std::shared_ptr<const ForwardRules> ForwardSection::rules_get() const {
    SectionReadLock lock(*this);
    return rules;
}

unsigned ForwardSection::carp_hash(const char* url, const char* member) const {
    return carp_score(url, member, rules_get()->settings.carp_modulus);
}

time_t ForwardSection::get_status(const Forward* entry) const {
    std::lock_guard<std::mutex> lock(status_mutex);
    return entry->status;
}

void ForwardSection::set_status(const Forward* entry, int failed) {
    std::lock_guard<std::mutex> lock(status_mutex);
    entry->status = failed ? time(NULL) : 0;
}

void ForwardSection::candidates_collect(const CONNECTION_T* connection, const ForwardRules& rules,
                                        const std::string& own_name, std::vector<proxy_candidate>* candidates) const {
    unsigned kind = request_kind(connection->request);
    for (const Forward& entry : rules.entries) {
        if (!entry.head.takes_part(connection->profiles)) continue;
        if (names_self(entry, own_name) || !fits_protocols(entry, kind)) continue;
        if (entry.host.empty()) return;
        if (route_refuses(entry, connection)) continue;
        proxy_candidate candidate;
        candidate.forward = &entry;
        candidates->push_back(candidate);
    }
}

int ForwardSection::forward_do(CONNECTION_T* connection) {
    connection->flags &= ~CONN_CARP_PEER;
    if ((connection->bypass & BYPASS_FORWARDING) || connection->request == NULL) return 0;
    if (!enabled_hint.load(std::memory_order_relaxed)) return 0;
    std::shared_ptr<const ForwardRules> current = rules_get();
    if (!current->settings.enabled) return 0;
    const std::string own_name = proxy_hostname_get();
    // Local to the decision: a decision may wait for ICP answers while
    // another runs on the same thread.
    std::vector<proxy_candidate> candidates;
    candidates.reserve(current->entries.size());
    candidates_collect(connection, *current, own_name, &candidates);
    const Forward* chosen = candidates.empty() ? NULL : proxy_select(connection, *current, own_name, candidates);
    if (chosen == NULL) return 0;
    route_apply(connection, *chosen);
    putlog(LOG_FORWARDING, "forwarding to %s:%d", connection->proxy_host, connection->proxy_port);
    return 0;
}

void ForwardSection::peer_select_carp(CONNECTION_T* connection, const ForwardRules& rules,
                                      std::vector<proxy_candidate>& candidates) {
    const char* url = connection->request->url != NULL ? connection->request->url : "";
    for (proxy_candidate& candidate : candidates)
        candidate.priority = carp_score(url, candidate.forward->host.c_str(), rules.settings.carp_modulus);
}

const Forward* ForwardSection::proxy_select(CONNECTION_T* connection, const ForwardRules& rules,
                                            const std::string& own_name, std::vector<proxy_candidate>& candidates) {
    bool carp = rules.settings.carp != 0;
    if (connection->request->type != HEADER_CONNECT) {
        if (carp) peer_select_carp(connection, rules, candidates);
        else peer_select_icp(connection, candidates);
    }
    unsigned best = 0;
    for (proxy_candidate& candidate : candidates) {
        if (!carp && !candidate.forward->is_icp_peer()) candidate.priority = FORWARD_SCORE_DEFAULT;
        if (candidate.priority > best) best = candidate.priority;
    }
    if (carp) {
        const char* url = connection->request->url != NULL ? connection->request->url : "";
        unsigned own = carp_score(url, own_name.c_str(), rules.settings.carp_modulus);
        if (own >= best) return NULL;
        // The peer caches the object: a copy here would only double it.
        connection->flags |= CONN_CARP_PEER;
    } else if (best == 0) {
        return NULL;
    }
    putlog(LOG_DEBUG, "forwarding: highest peer priority: %u", best);
    size_t tied = 0;
    for (const proxy_candidate& candidate : candidates) tied += candidate.priority == best;
    size_t pick = static_cast<size_t>(rand()) % tied;
    for (const proxy_candidate& candidate : candidates) {
        if (candidate.priority != best || pick-- != 0) continue;
        connection->logentry.set_peercode(peer_code(rules, candidate));
        return candidate.forward;
    }
    return NULL;
}
