#include "engine/settings/general.h"

#include <algorithm>

#include "core/log.h"
#include "core/options.h"
#include "engine/net/connection.h"

GeneralSection* general_section = NULL;

namespace {

constexpr int DEFAULT_TIMEOUT = 60;

// A configured time-out, kept in range; a value out of range is reported
// once per rebuild, naming the field.
int timeout_checked(const Field& field, int low = TIMEOUT_MIN) {
    int seconds = std::min(std::max(field.int_value, low), TIMEOUT_MAX);
    if (seconds != field.int_value)
        putlog(LOG_WARNING, "general: %s of %d seconds is out of range, %d used", field.name.c_str(), field.int_value,
               seconds);
    return seconds;
}

const FieldTable<GeneralSettings> GENERAL_GLOBALS = {
    bind<&GeneralSettings::hostname>("hostname", STRING),
    bind<&GeneralSettings::tempdir>("tempdir", STRING),
    bind<&GeneralSettings::linelength>("linelength", INT),
    bind<&GeneralSettings::poolsize>("poolsize", INT),
    {"pooltimeout", INT, [](GeneralSettings& settings, const Field& field) {
         settings.pooltimeout = timeout_checked(field);
     }},
};

const FieldTable<General> GENERAL_ENTRY = fields_join(rule_head_fields<General, &General::head>(), {
    {"ctimeout", INT, [](General& entry, const Field& field) { entry.ctimeout = timeout_checked(field); }},
    {"timeout", INT, [](General& entry, const Field& field) { entry.timeout = timeout_checked(field); }},
    {"keeptimeout", INT, [](General& entry, const Field& field) { entry.keeptimeout = timeout_checked(field); }},
    bind<&General::maxdbuffer>("maxdbuffer", FILE_SIZE),
    bind<&General::maxubuffer>("maxubuffer", FILE_SIZE),
    // 0 stands for "no limit" here, so only the upper end is bounded.
    {"bufferwait", INT, [](General& entry, const Field& field) { entry.bufferwait = timeout_checked(field, 0); }},
    bind<&General::cportrange>("cportrange", PORT_RANGE_LIST),
    {"encodemime", STRING, [](General& entry, const Field& field) { entry.encodemime = RulePattern(field.value); }},
    bind<&General::compressout>("compressout", BOOL),
    bind<&General::compressin>("compressin", BOOL),
    bind<&General::xforwardedfor>("xforwardedfor", BOOL),
    bind<&General::via>("via", BOOL),
});

}  // namespace

int timeout_clamp(int seconds) { return std::min(std::max(seconds, TIMEOUT_MIN), TIMEOUT_MAX); }

General::General(const FieldVector& fields) { fields_read(GENERAL_ENTRY, fields, this); }

GeneralSection::GeneralSection() : Section("general", SECTION_RWLOCK, section_layout(GENERAL_GLOBALS, GENERAL_ENTRY)) {
    update_under_write_lock();
}

void GeneralSection::update() {
    fields_read(GENERAL_GLOBALS, globals, &settings);
    generals.clear();
    for (const Item& item : subsections[0].items) generals.emplace_back(item.fields);
}

const General* GeneralSection::entry_find(const CONNECTION_T* connection) const {
    for (const General& entry : generals)
        if (entry.head.takes_part(connection->profiles)) return &entry;
    return NULL;
}

template <typename T, typename Read>
T GeneralSection::entry_read(const CONNECTION_T* connection, T fallback, Read read) const {
    SectionReadLock lock(*this);
    const General* entry = entry_find(connection);
    return entry != NULL ? read(*entry) : fallback;
}

int GeneralSection::ctimeout_get(const CONNECTION_T* connection) const {
    return entry_read(connection, DEFAULT_TIMEOUT, [](const General& e) { return e.ctimeout; });
}

int GeneralSection::timeout_get(const CONNECTION_T* connection) const {
    return entry_read(connection, DEFAULT_TIMEOUT, [](const General& e) { return e.timeout; });
}

int GeneralSection::keeptimeout_get(const CONNECTION_T* connection) const {
    return entry_read(connection, DEFAULT_TIMEOUT, [](const General& e) { return e.keeptimeout; });
}

uint64_t GeneralSection::maxdbuffer_get(const CONNECTION_T* connection) const {
    return entry_read(connection, uint64_t(0), [](const General& e) { return e.maxdbuffer; });
}

uint64_t GeneralSection::maxubuffer_get(const CONNECTION_T* connection) const {
    return entry_read(connection, uint64_t(0), [](const General& e) { return e.maxubuffer; });
}

int GeneralSection::bufferwait_get(const CONNECTION_T* connection) const {
    return entry_read(connection, 0, [](const General& e) { return e.bufferwait; });
}

int GeneralSection::compressout_get(const CONNECTION_T* connection) const {
    return entry_read(connection, 0, [](const General& e) { return e.compressout; });
}

int GeneralSection::compressin_get(const CONNECTION_T* connection) const {
    return entry_read(connection, 0, [](const General& e) { return e.compressin; });
}

int GeneralSection::xforwardedfor_get(const CONNECTION_T* connection) const {
    return entry_read(connection, 0, [](const General& e) { return e.xforwardedfor; });
}

int GeneralSection::via_get(const CONNECTION_T* connection) const {
    return entry_read(connection, 0, [](const General& e) { return e.via; });
}

bool GeneralSection::cportrange_check(const CONNECTION_T* connection, int port) const {
    return entry_read(connection, true, [port](const General& e) { return e.cportrange.has(port); });
}

bool GeneralSection::encodemime_check(const CONNECTION_T* connection, const char* mimetype) const {
    return entry_read(connection, false, [mimetype](const General& e) { return e.encodemime.matches(mimetype); });
}

template <typename T>
T GeneralSection::setting_read(const T GeneralSettings::*member) const {
    SectionReadLock lock(*this);
    return settings.*member;
}

std::string GeneralSection::hostname_get() const { return setting_read(&GeneralSettings::hostname); }

std::string GeneralSection::tempdir_get() const { return setting_read(&GeneralSettings::tempdir); }

int GeneralSection::linelength_get() const { return setting_read(&GeneralSettings::linelength); }

int GeneralSection::poolsize_get() const { return setting_read(&GeneralSettings::poolsize); }

int GeneralSection::pooltimeout_get() const { return setting_read(&GeneralSettings::pooltimeout); }

std::string proxy_hostname_get() {
    if (proxyhost[0] != '\0') return proxyhost;
    return general_section != NULL ? general_section->hostname_get() : std::string();
}
