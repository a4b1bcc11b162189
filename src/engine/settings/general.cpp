#include "engine/settings/general.h"

#include <algorithm>

#include "core/log.h"
#include "core/options.h"
#include "engine/net/connection.h"

GeneralSection* general_section = NULL;

namespace {

// Section-level fields.
constexpr size_t GENERAL_HOSTNAME = 0;
constexpr size_t GENERAL_TEMPDIR = 1;
constexpr size_t GENERAL_LINELENGTH = 2;
constexpr size_t GENERAL_POOLSIZE = 3;
constexpr size_t GENERAL_POOLTIMEOUT = 4;

// Entry fields after the rule head.
constexpr size_t ENTRY_CTIMEOUT = 3;
constexpr size_t ENTRY_TIMEOUT = 4;
constexpr size_t ENTRY_KEEPTIMEOUT = 5;
constexpr size_t ENTRY_MAXDBUFFER = 6;
constexpr size_t ENTRY_MAXUBUFFER = 7;
constexpr size_t ENTRY_BUFFERWAIT = 8;
constexpr size_t ENTRY_CPORTRANGE = 9;
constexpr size_t ENTRY_ENCODEMIME = 10;
constexpr size_t ENTRY_COMPRESSOUT = 11;
constexpr size_t ENTRY_COMPRESSIN = 12;
constexpr size_t ENTRY_XFORWARDEDFOR = 13;
constexpr size_t ENTRY_VIA = 14;

constexpr int DEFAULT_TIMEOUT = 60;

SectionLayout general_layout() {
    return SectionLayout{{STRING, STRING, INT, INT, INT},
                         {rule_layout({INT, INT, INT, FILE_SIZE, FILE_SIZE, INT, PORT_RANGE_LIST, STRING, BOOL, BOOL,
                                       BOOL, BOOL})}};
}

// A configured time-out, kept in range; a value out of range is reported
// once per rebuild, naming the field.
int timeout_checked(const Field& field, int low = TIMEOUT_MIN) {
    int seconds = std::min(std::max(field.int_value, low), TIMEOUT_MAX);
    if (seconds != field.int_value)
        putlog(LOG_WARNING, "general: %s of %d seconds is out of range, %d used", field.name.c_str(), field.int_value,
               seconds);
    return seconds;
}

}  // namespace

int timeout_clamp(int seconds) { return std::min(std::max(seconds, TIMEOUT_MIN), TIMEOUT_MAX); }

General::General(const FieldVector& fields)
    : head(fields),
      ctimeout(timeout_checked(fields[ENTRY_CTIMEOUT])),
      timeout(timeout_checked(fields[ENTRY_TIMEOUT])),
      keeptimeout(timeout_checked(fields[ENTRY_KEEPTIMEOUT])),
      maxdbuffer(fields[ENTRY_MAXDBUFFER].uint_value),
      maxubuffer(fields[ENTRY_MAXUBUFFER].uint_value),
      // 0 stands for "no limit" here, so only the upper end is bounded.
      bufferwait(timeout_checked(fields[ENTRY_BUFFERWAIT], 0)),
      cportrange(fields[ENTRY_CPORTRANGE].port_ranges),
      encodemime(fields[ENTRY_ENCODEMIME].value),
      compressout(fields[ENTRY_COMPRESSOUT].int_value),
      compressin(fields[ENTRY_COMPRESSIN].int_value),
      xforwardedfor(fields[ENTRY_XFORWARDEDFOR].int_value),
      via(fields[ENTRY_VIA].int_value) {}

GeneralSection::GeneralSection() : Section("general", SECTION_RWLOCK, general_layout()) { update_locked(); }

void GeneralSection::update() {
    generals.clear();
    for (const Item& item : subsections[0].items) generals.emplace_back(item.fields);
    timeout_checked(globals[GENERAL_POOLTIMEOUT]);
}

const General* GeneralSection::find(const CONNECTION_T* connection) const {
    for (const General& entry : generals)
        if (entry.head.takes_part(connection->profiles)) return &entry;
    return NULL;
}

template <typename T, typename Read>
T GeneralSection::entry_read(const CONNECTION_T* connection, T fallback, Read read) const {
    read_lock();
    const General* entry = find(connection);
    T value = entry != NULL ? read(*entry) : fallback;
    unlock();
    return value;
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

std::string GeneralSection::hostname_get() const { return atomic_read(&globals[GENERAL_HOSTNAME].value); }

std::string GeneralSection::tempdir_get() const { return atomic_read(&globals[GENERAL_TEMPDIR].value); }

int GeneralSection::linelength_get() const { return atomic_read(&globals[GENERAL_LINELENGTH].int_value); }

int GeneralSection::poolsize_get() const { return atomic_read(&globals[GENERAL_POOLSIZE].int_value); }

int GeneralSection::pooltimeout_get() const {
    return timeout_clamp(atomic_read(&globals[GENERAL_POOLTIMEOUT].int_value));
}

std::string proxy_hostname_get() {
    if (proxyhost[0] != '\0') return proxyhost;
    return general_section != NULL ? general_section->hostname_get() : std::string();
}
