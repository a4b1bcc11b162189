#pragma once
// Typed configuration fields. A field keeps its value twice: the raw text
// that is loaded, saved and edited, and a parsed member chosen by its type,
// which feature code reads. Feature code addresses fields by their position
// in a FieldVector, never by name.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "config/ranges.h"
#include "config/values.h"

namespace tinyxml2 {
class XMLElement;
}  // namespace tinyxml2

class XmlElement;
class CGIMap;
class Filebuf;

// Type codes; the keyword in the section schema is the enumerator's name.
enum FieldType : int {
    INT = 0,
    UINT = 1,
    BOOL = 2,
    STRING = 3,
    STRING_SELECT_ONE = 4,
    STRING_SELECT_MANY = 5,
    STRING_LIST = 6,
    IP_RANGE_LIST = 7,
    PORT_RANGE_LIST = 8,
    FIELD_TYPE_RESERVED = 9,  // no keyword maps to it
    STRING_RANGE = 10,
    INT_RANGE = 11,
    FILE_SIZE = 12,
    MULTILINE_STRING = 13,
    LONG_FILE_SIZE = 14,
    DOUBLE = 15,
};

// Named choice lists of one section's schema.
typedef std::map<std::string, StringSelectVector> ChoiceLists;

class Field {
public:
    // Every type but the select types. The default is parsed by the rules a
    // loaded value follows, so the field starts with consistent text and
    // typed members; a default that its type refuses throws ConfigError.
    // An INT_RANGE default gives the bounds and the initial couple.
    Field(bool enabled, const std::string& name, const std::string& comment, const std::string& desc,
          const std::string& default_text, int type, bool optional);
    // STRING_SELECT_ONE, STRING_SELECT_MANY and STRING_RANGE over a copy of
    // the choice list, with the marks the schema set.
    Field(bool enabled, const std::string& name, const std::string& comment, const std::string& desc,
          const StringSelectVector& choices, int type, bool optional);

    // The type code of a schema keyword; -1 for a keyword not in the table.
    static int type_get(const std::string& keyword);
    // The keyword of a type code; "" for none.
    static const char* type_name(int type);
    // Whether the type carries free text, kept exactly as written.
    static bool is_text_type(int type);

    // What a valid value looks like, for error reports ("an integer").
    std::string nature() const;
    // The choice values joined with ",".
    std::string possible_values() const;

    // Sets the field from its element under the cursor. A value that does
    // not parse is reported (error_log) and refused: the field keeps its
    // text, active flag and typed members together. Returns false then.
    // An optional field whose element is missing or whose "active"
    // attribute is invalid keeps everything too, and is not flawed.
    bool load(const XmlElement& cursor);
    // Appends the field's element, holding the raw text, to `parent`.
    void save(tinyxml2::XMLElement* parent) const;
    // Logs the flawed-value line for `text` found under the cursor.
    void error_log(const XmlElement& cursor, const std::string& text) const;

    // Replaces the text and the typed members from `text` (blanks around a
    // value of a non-text type are dropped). Throws ConfigError, after which
    // the field may be half changed: callers parse into a copy.
    void parse(const std::string& text);

    // The web editor (config/editor_*.cpp). Sets the field from the form
    // arguments of its position (Fn, Fn_2, Fn_active, Fn_<choice>), by the
    // rules a loaded value follows, so that what the editor accepts a later
    // load accepts too. A disabled field is left alone; an optional field
    // whose active box is not ticked is only marked inactive. Throws
    // ConfigError like parse.
    void read(const CGIMap& args, int position);
    // The field's read-only table row, when it is enabled and its value
    // counts (an optional field only when active): true when it wrote one.
    bool display(Filebuf* buf, bool odd) const;
    // The field's form row, showing its current values; nothing for a
    // disabled field (false).
    bool dialog_display(Filebuf* buf, const CGIMap& args, int position, bool odd) const;

    bool enabled;
    std::string name;
    int type;
    std::string comment;
    std::string desc;
    int size;      // width of the form's text box
    int min, max;  // INT_RANGE bounds
    bool optional;
    bool active;
    int int_value;
    int int_value2;
    uint32_t uint_value;
    uint64_t long_value;
    std::string value;
    StringList list_value;
    IpRangeList ip_ranges;
    PortRangeList port_ranges;
    StringSelectVector choices;
    StringSelectVector choices2;
    double double_value;

private:
    // The text as the field keeps it: free text exactly, any other value
    // without the blanks and line breaks around it.
    std::string normalise(const std::string& text) const;
    void parse_typed();
    void parse_select_one();
    void parse_select_many();
    void parse_string_range();
    void parse_int_range();
};

// The ordered fields of a section's globals or of one item. Its length never
// changes once built, and assigning a vector of the same definition replaces
// the fields element by element, so references into fields stay valid.
class FieldVector : public std::vector<Field> {
public:
    FieldVector() {}

    // Builds the vector from one field-list element of the schema. On a
    // defect returns false and describes it in `defect` (naming the field).
    static bool parse(const tinyxml2::XMLElement& schema, const ChoiceLists& lists, FieldVector* out,
                      std::string* defect);

    // Field::load of every field; returns the number of flawed values.
    int load(const XmlElement& cursor);
    // Field::save of every field, disabled ones included.
    void save(tinyxml2::XMLElement* parent) const;

    // Field::read of every field in order; a field that refuses its text
    // adds "<comment> must be <nature>" to the list and the next is read.
    StringList read(const CGIMap& args);
    // The rows of every field, the row classes alternating from even.
    void display(Filebuf* buf) const;
    void dialog_display(Filebuf* buf, const CGIMap& args) const;
};
