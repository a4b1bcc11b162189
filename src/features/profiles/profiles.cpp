#include "features/profiles/profiles.h"

#include "core/log.h"
#include "engine/http/header.h"
#include "engine/http/urlcommand.h"
#include "engine/net/connection.h"
#include "engine/settings/general.h"

ProfileSection* profile_section = NULL;

namespace {

const FieldTable<Profile> PROFILE_RULE = {
    rule_enabled_field<Profile, &Profile::head>(),
    rule_comment_field<Profile, &Profile::head>(),
    bind<&Profile::verbose>("verbose", BOOL),
    rule_profiles_field<Profile, &Profile::head>(),
    bind_pattern<&Profile::protocol>("protocol"),
    bind_pattern<&Profile::host>("host"),
    bind_pattern<&Profile::file>("file"),
    bind_pattern<&Profile::mimetype>("mimetype"),
    bind<&Profile::ports>("ports", PORT_RANGE_LIST),
    bind<&Profile::urlcommands>("urlcommands", STRING_LIST),
    bind_pattern<&Profile::proxy_hostname>("proxy_hostname"),
    bind_pattern<&Profile::request_header>("request_header"),
    bind_pattern<&Profile::response_header>("response_header"),
    time_window_field<Profile, &Profile::window, TIME_WINDOW_MONTH>("month", STRING_RANGE),
    time_window_field<Profile, &Profile::window, TIME_WINDOW_MDAY>("mday", INT_RANGE),
    time_window_field<Profile, &Profile::window, TIME_WINDOW_WDAY>("wday", STRING_RANGE),
    time_window_field<Profile, &Profile::window, TIME_WINDOW_HOUR>("hour", INT_RANGE),
    time_window_field<Profile, &Profile::window, TIME_WINDOW_MINUTE>("minute", INT_RANGE),
    time_window_mode_field<Profile, &Profile::window>("time_mode"),
    bind<&Profile::add>("add", STRING_LIST),
    bind<&Profile::remove>("remove", STRING_LIST),
};

}  // namespace

ProfileRequest profile_request_of(const CONNECTION_T* connection) {
    ProfileRequest request;
    if (const HEADER* head = connection->request) {
        request.protocol = head->protocol;
        request.host = head->host;
        request.file = head->file;
        request.port = head->port;
        request.request_header = head->raw;
    }
    if (const HEADER* head = connection->response) {
        request.response_header = head->raw;
        request.content_type = head->content_type;
    }
    for (url_command_t** command = connection->url_commands; command != NULL && *command != NULL; command++)
        request.url_commands.push_back((*command)->name);
    request.proxy_hostname = proxy_hostname_get();
    return request;
}

bool profile_urlcommands_hold(const StringList& wanted, const StringList& carried) {
    if (wanted.empty()) return true;
    for (const std::string& name : carried)
        if (wanted.has(name)) return true;
    return false;
}

Profile::Profile(const FieldVector& fields) { fields_read(PROFILE_RULE, fields, this); }

bool Profile::applies(const StringList& have, const ProfileRequest& request, const tm& now) const {
    return head.takes_part(have) && ports.has(request.port) && mimetype.holds(request.content_type) &&
           request_header.holds(request.request_header) && response_header.holds(request.response_header) &&
           protocol.holds(request.protocol) && host.holds(request.host) && file.holds(request.file) &&
           profile_urlcommands_hold(urlcommands, request.url_commands) &&
           proxy_hostname.holds(request.proxy_hostname.c_str()) && window.holds(now);
}

void Profile::apply(StringList* profiles) const {
    for (const std::string& name : add) {
        if (profiles->has(name)) continue;
        profiles->push_back(name);
        if (verbose == 1) StringList::show_p("Added", name);
    }
    for (const std::string& name : remove) {
        if (verbose == 1) StringList::show_p("Removed", name);
        profiles->remove(name);
    }
}

std::string profiles_join(const StringList& profiles) {
    std::string joined;
    for (const std::string& profile : profiles) {
        std::string name = profile.substr(0, PROFILE_NAME_MAX);
        size_t separator = joined.empty() ? 0 : 1;
        if (joined.size() + separator + name.size() > PROFILE_COLUMN_MAX) break;
        if (separator != 0) joined += ',';
        joined += name;
    }
    return joined;
}

ProfileSection::ProfileSection() : Section("profiles", SECTION_RWLOCK, section_layout(no_settings_fields(), PROFILE_RULE)) {
    update_under_write_lock();
    road_attach(ROAD_PROFILES, profiles_pass);
}

ProfileSection::~ProfileSection() { road_detach(ROAD_PROFILES, profiles_pass); }

void ProfileSection::update() {
    rules.clear();
    for (const Item& item : subsections[0].items) rules.emplace_back(item.fields);
    has_rules.store(!rules.empty(), std::memory_order_release);
}

void ProfileSection::profiles_update(CONNECTION_T* connection) const {
    if (has_rules.load(std::memory_order_acquire)) {
        tm now = time_window_now();
        // Taken before this section's lock: the name is read under the
        // general section's lock.
        ProfileRequest request = profile_request_of(connection);
        profiles_apply(&connection->profiles, request, now);
    }
    if (!connection->profiles.empty()) connection->logentry.profiles = profiles_join(connection->profiles);
}

void ProfileSection::profiles_apply(StringList* profiles, const ProfileRequest& request, const tm& now) const {
    read_lock();
    for (const Profile& rule : rules)
        if (rule.applies(*profiles, request, now)) rule.apply(profiles);
    unlock();
}

RoadVerdict profiles_pass(CONNECTION_T* connection, RoadStop*) {
    if (profile_section != NULL) profile_section->profiles_update(connection);
    return ROAD_GO_ON;
}
