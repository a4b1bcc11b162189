#include "config/ranges.h"

#include <cerrno>
#include <cstdlib>

#include "config/converters.h"
#include "config/values.h"

namespace {

const char* const ANY_ADDRESS_FIRST = "0.0.0.0";
const char* const ANY_ADDRESS_LAST = "255.255.255.255";

int port_number(const std::string& text) {
    const char* start = text.c_str();
    char* end = NULL;
    errno = 0;
    long value = strtol(start, &end, 10);
    if (end == start || *end != '\0' || errno == ERANGE || value < 1 || value > 65535) throw ConfigError();
    return static_cast<int>(value);
}

}  // namespace

IpRange::IpRange(const std::string& text) {
    size_t dash = text.find('-');
    if (dash == std::string::npos) {
        first_text = text.empty() ? ANY_ADDRESS_FIRST : text;
        last_text = text.empty() ? ANY_ADDRESS_LAST : text;
    } else {
        first_text = text.substr(0, dash);
        last_text = text.substr(dash + 1);
        if (first_text.empty()) first_text = ANY_ADDRESS_FIRST;
        if (last_text.empty()) last_text = ANY_ADDRESS_LAST;
    }
    first = address_to_int(first_text);
    last = address_to_int(last_text);
}

bool IpRange::has(const char* address) const {
    if (address == NULL) return false;
    uint32_t value;
    try {
        value = address_to_int(address);
    } catch (const ConfigError&) {
        return false;
    }
    return first <= value && value <= last;
}

IpRangeList::IpRangeList(const std::string& text) { parse(text); }

void IpRangeList::parse(const std::string& source) {
    text = source;
    for (const std::string& piece : StringList(source, ',')) ranges.push_back(IpRange(piece));
}

bool IpRangeList::has(const char* address) const {
    if (ranges.empty()) return true;
    for (const IpRange& range : ranges)
        if (range.has(address)) return true;
    return false;
}

PortRange::PortRange(const std::string& text) {
    size_t dash = text.find('-');
    if (dash == std::string::npos) {
        first = last = port_number(text);
    } else {
        first = port_number(text.substr(0, dash));
        last = port_number(text.substr(dash + 1));
    }
}

PortRangeList::PortRangeList(const std::string& text) { parse(text); }

void PortRangeList::parse(const std::string& text) {
    for (const std::string& piece : StringList(text, ',')) push_back(PortRange(piece));
}

bool PortRangeList::has(int port) const {
    if (empty()) return true;
    for (const PortRange& range : *this)
        if (range.has(port)) return true;
    return false;
}
