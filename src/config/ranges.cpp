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

// A client's address as the access checks see it, read once per check of a
// whole list. The plain dotted quad clients come with is read here; anything
// else goes to the converter, which decides as it always has.
bool client_address_value(const char* address, uint32_t* value) {
    uint32_t result = 0;
    const char* at = address;
    for (int part = 0; part < 4; part++) {
        int digits = 0;
        uint32_t number = 0;
        while (at[digits] >= '0' && at[digits] <= '9' && digits < 3) {
            number = number * 10 + static_cast<uint32_t>(at[digits] - '0');
            digits++;
        }
        char after = at[digits];
        bool separated = part < 3 ? after == '.' : after == '\0';
        if (digits == 0 || number > 255 || !separated) {
            try {
                *value = address_to_int(address);
                return true;
            } catch (const ConfigError&) {
                return false;
            }
        }
        result = result * 256 + number;
        at += digits + 1;
    }
    *value = result;
    return true;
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
    uint32_t value;
    return address != NULL && client_address_value(address, &value) && has_value(value);
}

IpRangeList::IpRangeList(const std::string& text) { parse(text); }

void IpRangeList::parse(const std::string& source) {
    text = source;
    for (const std::string& piece : StringList(source, ',')) ranges.push_back(IpRange(piece));
}

bool IpRangeList::has(const char* address) const {
    if (ranges.empty()) return true;
    uint32_t value;
    if (address == NULL || !client_address_value(address, &value)) return false;
    for (const IpRange& range : ranges)
        if (range.has_value(value)) return true;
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
