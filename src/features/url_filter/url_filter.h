#pragma once
// The section "url-filtering": blocks requests by host name, path and the
// address the host resolves to, by the two-list policy (config/rules/policy.h)
// over rules chosen by the request's profiles. Its stage-0 handler runs first
// among the request checks, before the cache is consulted; a blocked request
// gets a template page and ends there. The URL command "filter" answers with
// the page naming the rule that decides for the request.

#include <cstddef>
#include <list>
#include <string>

#include "config/field_binding.h"
#include "config/ranges.h"
#include "config/rules/pattern.h"
#include "config/rules/rule.h"
#include "config/section.h"

class Filebuf;
class Item;
struct CONNECTION_T;

// The section-level fields.
struct FilterSettings {
    int enabled = 0;            // 0: the filter blocks nothing
    int policy = 0;             // the policy switch of the two-list policy
    std::string template_name;  // the block page when the deciding rule names none; empty: "blocked"
};

// One rule; the default rule is the one the default constructor makes:
// enabled, without conditions, item or page.
class Filter {
public:
    Filter() { head.enabled = 1; }

    RuleHead head;
    RulePattern host;          // over HEADER.host; none: any
    RulePattern file;          // over the path and query; none: any
    IpRangeList addresses;     // the host's first IPv4 address; empty: any
    std::string template_name; // the block page; empty: the section's
    const Item* item = nullptr;  // the rule's item, for the "filter" page; NULL for the default rule
};

// The host's first IPv4 address, looked up at most once per decision, and
// only when a rule that needs it is reached. Its text is written into
// `text`; false when the host cannot be resolved.
typedef bool (*HostLookup)(const char* host, char* text, size_t size);
// The lookup of the running proxy: through the host-name cache.
bool filter_host_lookup(const char* host, char* text, size_t size);

class HostAddress {
public:
    explicit HostAddress(const char* host, HostLookup lookup = filter_host_lookup)
        : host(host), lookup(lookup) {}

    enum State { UNKNOWN, RESOLVED, UNRESOLVABLE };
    State state() const { return known; }
    const char* text() const { return known == RESOLVED ? address : NULL; }
    // A rule needed the address before it was known.
    void want() { wanted = true; }
    bool is_wanted() const { return wanted && known == UNKNOWN; }
    // Looks the host up (once); never called under a section lock, as the
    // look-up may wait on the network.
    void resolve();

private:
    const char* host;
    HostLookup lookup;
    State known = UNKNOWN;
    bool wanted = false;
    char address[16] = {};
};

// What the rules look at in one request.
struct FilterRequest {
    const char* host = nullptr;
    const char* file = nullptr;
    const StringList* profiles = nullptr;
    bool offline = false;  // the "offline" command: no address is looked up
    unsigned bypass = 0;   // the connection's bypass bits
};

FilterRequest filter_request_of(const CONNECTION_T* connection);

// Whether the rule matches. A rule with address ranges that finds the
// address unknown marks it wanted and does not match: the decision is then
// to be made again once the address is known.
bool filter_matches(const Filter& rule, const FilterRequest& request, HostAddress* address);

// The field tables.
extern const FieldTable<FilterSettings> FILTER_GLOBALS;
extern const FieldTable<Filter> FILTER_RULE;

class FilterSection : public Section {
public:
    FilterSection();
    ~FilterSection() override;
    void update() override;

    // The deciding rule (a deny rule or the default rule), or NULL when the
    // request passes; the caller holds the read lock. NULL also when the
    // decision waits for the host's address (address->is_wanted()).
    const Filter* check(const FilterRequest& request, HostAddress* address) const;
    // Blocks the request: 1 when it was blocked and its page sent, 0 to go on.
    int check_and_block(CONNECTION_T* connection);
    // Answers the request with the "filter" page; returns 1.
    int check_show(CONNECTION_T* connection);

private:
    // Runs the decision under the read lock, resolving the address between
    // two attempts when a rule needs it; `use` is called with the deciding
    // rule (or NULL) while the lock is held.
    template <class Use>
    void decide(CONNECTION_T* connection, Use&& use);

    FilterSettings settings;
    std::list<Filter> allow_rules;
    std::list<Filter> deny_rules;
    Filter default_rule;
};

template <class Use>
void FilterSection::decide(CONNECTION_T* connection, Use&& use) {
    FilterRequest request = filter_request_of(connection);
    HostAddress address(request.host);
    for (;;) {
        {
            SectionReadLock lock(*this);
            const Filter* rule = check(request, &address);
            if (!address.is_wanted()) {
                use(rule);
                return;
            }
        }
        // A second pass, with the address known, decides.
        address.resolve();
    }
}

extern FilterSection* filter_section;

// The stage-0 handler: check_and_block on filter_section.
int filter_reqcheck(CONNECTION_T* connection, Filebuf* buffer);

// The rows of the "filter" page for the deciding rule (its item's fields
// and links), or the row that names the default rule, or "None".
std::string filter_page_rows(const Filter* rule, const Filter* default_rule);
