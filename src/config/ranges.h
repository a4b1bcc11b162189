#pragma once
// Address and port ranges of configuration values. An empty range list
// admits everything.

#include <cstdint>
#include <list>
#include <string>

// An inclusive IPv4 range, bounds in host order; an inverted range matches
// nothing.
struct IpRange {
    // "a-b", "a-" (to 255.255.255.255), "-b" (from 0.0.0.0), a single address,
    // or the empty text for every address. Throws ConfigError.
    explicit IpRange(const std::string& text);
    // False for any text that is not a dotted quad: callers pass addresses
    // that came from clients.
    bool has(const char* address) const;
    bool has_value(uint32_t address) const { return first <= address && address <= last; }

    std::string first_text;
    uint32_t first;
    std::string last_text;
    uint32_t last;
};

class IpRangeList {
public:
    IpRangeList() {}
    explicit IpRangeList(const std::string& text);
    // Appends the ranges of a ','-separated text; a bad piece throws
    // ConfigError, leaving the pieces before it appended.
    void parse(const std::string& text);
    bool has(const char* address) const;

    std::list<IpRange> ranges;
    std::string text;  // source text of the last parse
};

struct PortRange {
    // "a-b" or a single port, each within 1..65535. Throws ConfigError.
    explicit PortRange(const std::string& text);
    bool has(int port) const { return first <= port && port <= last; }

    int first;
    int last;
};

class PortRangeList : public std::list<PortRange> {
public:
    PortRangeList() {}
    explicit PortRangeList(const std::string& text);
    // As IpRangeList::parse.
    void parse(const std::string& text);
    bool has(int port) const;
};
