#pragma once
// The section "profiles". Every request carries a list of profile names;
// profile rules add names to it and remove names from it when their
// conditions hold, and every other rule of the proxy names the profiles it
// applies to (profile_find). A pass never clears the list: names gather
// through the request, and the worker empties the list after it.

#include <atomic>
#include <cstddef>
#include <ctime>
#include <list>
#include <string>

#include "config/rules/pattern.h"
#include "config/rules/rule.h"
#include "config/rules/time_window.h"
#include "config/section.h"
#include "engine/road/road_points.h"

struct CONNECTION_T;

// What the profile conditions look at in one request (profile_request_of
// takes it from a connection). A NULL text is a part the request does not
// have (yet): a condition that needs it fails.
struct ProfileRequest {
    const char* protocol = nullptr;  // scheme
    const char* host = nullptr;
    const char* file = nullptr;  // path and query
    int port = 0;
    const char* request_header = nullptr;   // the received request head
    const char* response_header = nullptr;  // the received response head; NULL before the response
    const char* content_type = nullptr;     // the response's whole Content-Type value
    StringList url_commands;                // names of the request's URL commands
    std::string proxy_hostname;             // the proxy's own name
};

// The parts of the connection's request and response the conditions test,
// and the proxy's own name.
ProfileRequest profile_request_of(const CONNECTION_T* connection);

// The URL-command condition: none for an empty list; otherwise one of the
// request's commands must be named in it (byte for byte).
bool profile_urlcommands_hold(const StringList& wanted, const StringList& carried);

class Profile {
public:
    explicit Profile(const FieldVector& fields);

    // Every condition holds for a request carrying `have` at local time `now`.
    bool applies(const StringList& have, const ProfileRequest& request, const tm& now) const;
    // Appends each name of `add` the list lacks, then removes every
    // occurrence of each name of `remove`; logged when the rule is verbose.
    void apply(StringList* profiles) const;

    RuleHead head;
    int verbose = 0;
    RulePattern protocol;
    RulePattern host;
    RulePattern file;
    RulePattern mimetype;
    PortRangeList ports;
    StringList urlcommands;
    RulePattern proxy_hostname;
    RulePattern request_header;
    RulePattern response_header;
    TimeWindow window;
    StringList add;
    StringList remove;
};

// The profile column of the access log: the names joined with ",". A name
// is cut to PROFILE_NAME_MAX bytes, and names that would make the text
// longer than PROFILE_COLUMN_MAX bytes are left out whole.
constexpr size_t PROFILE_NAME_MAX = 254;
constexpr size_t PROFILE_COLUMN_MAX = 2044;
std::string profiles_join(const StringList& profiles);

class ProfileSection : public Section {
public:
    ProfileSection();
    ~ProfileSection() override;
    void update() override;

    // One pass over the connection's profiles at the current local time;
    // a list that ends up not empty goes into the access-log record.
    void profiles_update(CONNECTION_T* connection) const;
    // One pass: under the read lock, every rule whose conditions hold is
    // applied at once, in order, so later rules see its changes.
    void profiles_apply(StringList* profiles, const ProfileRequest& request, const tm& now) const;

private:
    std::list<Profile> rules;
    // Whether the last load gave any rule: without one, a request's pass
    // gathers nothing about it (its time, its proxy name) for nothing.
    std::atomic<bool> has_rules{false};
};

extern ProfileSection* profile_section;

// The profile pass at ROAD_PROFILES: the rules applied to the connection by
// the section of the global pointer.
RoadVerdict profiles_pass(CONNECTION_T* connection, RoadStop* stop);
