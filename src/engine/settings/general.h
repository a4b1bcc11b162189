#pragma once
// The section "general": the proxy's own tuning. Section-level values (host
// name, temporary directory, HTML line length, server-pool size and
// time-out), and per-profile entries with time-outs, buffer limits, the
// CONNECT ports, compression and header switches. Every per-profile getter
// uses the first enabled entry whose profile list accepts the request's
// profiles, else a built-in default.

#include <cstdint>
#include <list>
#include <string>

#include "config/rules/pattern.h"
#include "config/rules/rule.h"
#include "config/section.h"

struct CONNECTION_T;

// Time-outs are kept between a second and a day: 0 or a negative value
// would make every wait fail at once or never end.
constexpr int TIMEOUT_MIN = 1;
constexpr int TIMEOUT_MAX = 86400;
int timeout_clamp(int seconds);

// One per-profile entry.
class General {
public:
    General() = default;
    explicit General(const FieldVector& fields);

    RuleHead head;
    int ctimeout = 0;
    int timeout = 0;
    int keeptimeout = 0;
    uint64_t maxdbuffer = 0;
    uint64_t maxubuffer = 0;
    int bufferwait = 0;
    PortRangeList cportrange;
    RulePattern encodemime;
    int compressout = 0;
    int compressin = 0;
    int xforwardedfor = 0;
    int via = 0;
};

// The section-level values.
struct GeneralSettings {
    std::string hostname;
    std::string tempdir;
    int linelength = 0;
    int poolsize = 0;
    int pooltimeout = 0;  // kept between TIMEOUT_MIN and TIMEOUT_MAX
};

class GeneralSection : public Section {
public:
    GeneralSection();
    void update() override;

    // The first enabled entry accepting the connection's profiles, or NULL.
    // The caller holds the read lock.
    const General* entry_find(const CONNECTION_T* connection) const;

    // Per-profile getters for the connection's profiles; each takes the read
    // lock. Time-outs are in seconds (60 without an entry), buffer limits in
    // bytes (0 without one).
    int ctimeout_get(const CONNECTION_T* connection) const;
    int timeout_get(const CONNECTION_T* connection) const;
    int keeptimeout_get(const CONNECTION_T* connection) const;
    uint64_t maxdbuffer_get(const CONNECTION_T* connection) const;
    uint64_t maxubuffer_get(const CONNECTION_T* connection) const;
    // 0 = a client waits for a buffered download without limit.
    int bufferwait_get(const CONNECTION_T* connection) const;
    int compressout_get(const CONNECTION_T* connection) const;
    int compressin_get(const CONNECTION_T* connection) const;
    int xforwardedfor_get(const CONNECTION_T* connection) const;
    int via_get(const CONNECTION_T* connection) const;
    // True without an entry and for an entry with an empty port list.
    bool cportrange_check(const CONNECTION_T* connection, int port) const;
    // True only when an entry has a pattern and it matches the Content-Type.
    bool encodemime_check(const CONNECTION_T* connection, const char* mimetype) const;

    // Section-level values; the strings are copies.
    std::string hostname_get() const;
    std::string tempdir_get() const;
    int linelength_get() const;
    int poolsize_get() const;
    int pooltimeout_get() const;

private:
    // Reads one value of the connection's entry under the read lock, or
    // gives `fallback` without an entry.
    template <typename T, typename Read>
    T entry_read(const CONNECTION_T* connection, T fallback, Read read) const;
    // A copy of one section-level value, taken under the read lock.
    template <typename T>
    T setting_read(const T GeneralSettings::*member) const;

    GeneralSettings settings;
    std::list<General> generals;
};

extern GeneralSection* general_section;

// The proxy's own name: the -H option when given, else the general
// section's host name.
std::string proxy_hostname_get();
