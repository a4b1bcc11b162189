#pragma once
// The section "access": who may use the proxy, from which listening
// endpoint and client address, with which credentials, and what an admitted
// connection may do. Its stage-7 handler access_auth runs first in request
// processing; it admits the request (the connection then carries the
// matching rule's rights, bypass bits, profiles, per-user statistics and
// user label), or answers it with an authentication challenge (407, or 401
// for origin-form requests) or the "noaccess" page.
//
// The rules decide by the two-list policy (policy/policy.h): an allow list,
// a deny list, the section's policy switch and a default rule that admits
// with every right.

#include <cstddef>
#include <list>
#include <string>
#include <vector>

#include "config/ranges.h"
#include "config/rules/pattern.h"
#include "config/section.h"
#include "config/values.h"

class Filebuf;
class Stats;
struct CONNECTION_T;

// Access.auth_type: how the password of a rule is checked.
constexpr int ACCESS_AUTH_PASSWORD = 0;  // it must equal the rule's password
constexpr int ACCESS_AUTH_PAM = 1;       // PAM verifies it; the rule's user is a pattern
// Any other value: the password is not compared.

// The largest decoded Basic value and user label kept.
constexpr size_t ACCESS_BASIC_MAX = 8191;
constexpr size_t ACCESS_LABEL_MAX = 511;
// The longest listening-endpoint entry and the longest address in it.
constexpr size_t ACCESS_INTERFACE_MAX = 2047;
constexpr size_t ACCESS_INTERFACE_ADDRESS_MAX = 15;

// One listening-endpoint entry of a rule: "address:port", "*" for any local
// address. An entry that cannot be read (no colon, an address or entry too
// long, a port that is not a number) never matches.
struct AccessInterface {
    explicit AccessInterface(const std::string& entry);
    bool matches(const char* local_ip, int local_port) const;

    bool usable;
    std::string address;
    int port;
};

// The list a rule belongs to.
enum AccessList { ACCESS_ALLOW_LIST, ACCESS_DENY_LIST };

class Access {
public:
    // The default rule: enabled, verbose, every right, no condition.
    Access();
    Access(const FieldVector& fields, AccessList list);
    // Copies share the per-rule statistics.
    Access(const Access& other);
    Access& operator=(const Access&) = delete;
    ~Access();

    // The rule admits the connection with these credentials (NULL = not
    // given; with neither every credential condition holds).
    bool matches(const CONNECTION_T* connection, const char* given_user, const char* given_password) const;
    // Whoever this rule admits must bring credentials.
    bool needs_credentials() const;

    int enabled;
    std::string comment;
    int verbose;
    StringList profiles;  // kept with the rule; the matching does not read it
    std::vector<AccessInterface> interfaces;
    IpRangeList clients;
    int auth_type;
    std::string user;
    std::string password;
    unsigned rights;       // ACCESS_* bits
    unsigned bypass_mask;  // BYPASS_* bits
    std::string interface_user;
    std::string interface_password;
    StringList add_profiles;
    RulePattern user_pattern;  // PAM rules: the compiled user
    Stats* stats;              // per-rule statistics, one reference per copy
    // A deny rule without a user refuses whoever comes from where it names,
    // with or without credentials: sending any would otherwise pass it.
    bool denies_any_user;

private:
    bool endpoint_matches(const CONNECTION_T* connection) const;
    bool credentials_match(const char* given_user, const char* given_password) const;
};

// The section-level values: 0 = allow unless denied, non-zero = deny
// unless allowed.
struct AccessSettings {
    int policy = 0;
};

class AccessSection : public Section {
public:
    AccessSection();
    ~AccessSection() override;
    void update() override;

    // The rule that admits the connection with these credentials, or NULL.
    // The caller holds the read lock; the rule lives until it releases it.
    const Access* check(const CONNECTION_T* connection, const char* user, const char* password) const;
    // Gives the connection the rule's settings.
    void setup(CONNECTION_T* connection, const Access* rule) const;
    // The anonymous check: true when a rule admitted (and was set up).
    bool check_and_setup(CONNECTION_T* connection) const;
    // The credentialed check. True when a rule admitted the connection by
    // these credentials, and the connection now carries that user's label;
    // false also when the default rule admitted it without looking at them.
    bool check_and_setup(CONNECTION_T* connection, const char* user, const char* password) const;

    // Logs the text of a PAM result code; a wrong or unusable user or
    // password is remembered under the key as rejected.
    static void display_pam_msg(int code, const char* key);

private:
    // The PAM part of the credentialed check under a PAM rule: true when the
    // user is verified. The read lock is held.
    bool pam_verified(CONNECTION_T* connection, const char* user, const char* password) const;
    // Credentials that matched no rule: the connection is tried as an
    // anonymous one when it sent proxy credentials, else challenged again.
    void no_rule_for_credentials(CONNECTION_T* connection, const char* user) const;
    int policy() const;

    AccessSettings settings;
    std::list<Access> allow_rules;
    std::list<Access> deny_rules;
    Access default_rule;
};

extern AccessSection* access_section;

// The stage-7 handler. 1 when it has answered (the connection's response,
// and for "noaccess" its body, hold the answer); 0 to go on.
int access_auth(CONNECTION_T* connection, Filebuf* buffer);

// The user label: "user@address", the address being the request's
// X-Forwarded-For value or else the client address; cut to
// ACCESS_LABEL_MAX bytes.
std::string access_user_label(const CONNECTION_T* connection, const char* user);
// The client address as the log lines show it ("-" when unknown).
const char* access_client_text(const CONNECTION_T* connection);
