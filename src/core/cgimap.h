#pragma once
// Form arguments: the name=value pairs of a query string or of a form body,
// decoded. The web interface builds one per request; the configuration
// editor and the FTP gateway read their arguments from it.

#include <cstdint>
#include <map>
#include <string>

// Decoded arguments, one value per name; a later value of a name replaces
// the earlier one.
class CGIMap : public std::map<std::string, std::string> {
public:
    CGIMap() = default;
    // Builds the map and parses the text into it.
    explicit CGIMap(const char* arguments);

    // Adds the arguments of the text: pieces separated by "&", each split at
    // its last "=" into name and value, both form-decoded. A piece without
    // "=" stays part of the next one ("a&b=c" gives the name "a&b"); a last
    // piece without "=" is dropped. NULL or empty text adds nothing.
    void parse(const char* arguments);

    // The value of the name, or the empty text when it was not given.
    std::string value(const std::string& name) const;
};

// A numeric form argument: -1 for the empty text, else the decimal number
// its start holds (0 when there is none), clamped to the range of int.
int xatoi(const std::string& text);
// The same for numbers as wide as item ids.
int64_t xatoll(const std::string& text);
