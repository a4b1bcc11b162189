#include "config/field.h"

#include <tinyxml2.h>

#include <cstdlib>

#include "config/converters.h"
#include "config/schema.h"
#include "config/text.h"
#include "config/xml.h"
#include "core/log.h"
#include "core/mem.h"

using tinyxml2::XMLElement;

namespace {

const struct {
    const char* keyword;
    int type;
    const char* nature;  // for the select types, the start of it
} FIELD_TYPES[] = {
    {"INT", INT, "an integer"},
    {"UINT", UINT, "a positive integer"},
    {"BOOL", BOOL, "true or false"},
    {"STRING", STRING, "a string"},
    {"STRING_SELECT_ONE", STRING_SELECT_ONE, "a string among these values : "},
    {"STRING_SELECT_MANY", STRING_SELECT_MANY, "a list of strings among these values : "},
    {"STRING_LIST", STRING_LIST, "a string list"},
    {"IP_RANGE_LIST", IP_RANGE_LIST, "an IP range list (see manual)"},
    {"PORT_RANGE_LIST", PORT_RANGE_LIST, "a port range list (see manual)"},
    {"STRING_RANGE", STRING_RANGE, "a couple of strings among these values : "},
    {"INT_RANGE", INT_RANGE, "a couple of integers between the bounds"},  // nature() fills them in
    {"FILE_SIZE", FILE_SIZE, "a file size (for example 120, 10K, 1M)"},
    {"MULTILINE_STRING", MULTILINE_STRING, "a multi-line string"},
    {"LONG_FILE_SIZE", LONG_FILE_SIZE, "a file size (for example 120, 10K, 1M)"},
    {"DOUBLE", DOUBLE, "a floating point number"},
};

int text_box_size(int type) {
    switch (type) {
    case STRING:
    case STRING_LIST:
    case IP_RANGE_LIST:
    case PORT_RANGE_LIST: return 80;
    default: return 20;
    }
}

bool is_select_type(int type) {
    return type == STRING_SELECT_ONE || type == STRING_SELECT_MANY || type == STRING_RANGE;
}

}  // namespace

Field::Field(bool enabled, const std::string& name, const std::string& comment, const std::string& desc,
             const std::string& default_text, int type, bool optional)
    : enabled(enabled), name(name), type(type), comment(comment), desc(desc), size(text_box_size(type)), min(0),
      max(0), optional(optional), active(false), int_value(0), int_value2(0), uint_value(0), long_value(0),
      double_value(0) {
    if (type == INT_RANGE) {
        Couple bounds(text_trim(default_text));
        min = string_to_int(bounds.first());
        max = string_to_int(bounds.second());
    }
    parse(default_text);
}

Field::Field(bool enabled, const std::string& name, const std::string& comment, const std::string& desc,
             const StringSelectVector& choices, int type, bool optional)
    : enabled(enabled), name(name), type(type), comment(comment), desc(desc), size(0), min(0), max(0),
      optional(optional), active(false), int_value(0), int_value2(0), uint_value(0), long_value(0),
      choices(choices), choices2(choices), double_value(0) {}

int Field::type_get(const std::string& keyword) {
    for (const auto& entry : FIELD_TYPES)
        if (keyword == entry.keyword) return entry.type;
    return -1;
}

const char* Field::type_name(int type) {
    for (const auto& entry : FIELD_TYPES)
        if (entry.type == type) return entry.keyword;
    return "";
}

bool Field::is_text_type(int type) { return type == STRING || type == MULTILINE_STRING; }

std::string Field::possible_values() const {
    std::string joined;
    for (const StringSelect& choice : choices) {
        if (!joined.empty()) joined += ",";
        joined += choice.value;
    }
    return joined;
}

std::string Field::nature() const {
    if (type == INT_RANGE) return text_printf("a couple of integers between %d and %d inclusive", min, max);
    for (const auto& entry : FIELD_TYPES) {
        if (entry.type != type) continue;
        if (is_select_type(type)) return entry.nature + possible_values();
        return entry.nature;
    }
    return std::string();
}

std::string Field::normalise(const std::string& text) const {
    return is_text_type(type) ? text : text_trim(text);
}

void Field::parse(const std::string& text) {
    value = normalise(text);
    parse_typed();
}

void Field::parse_typed() {
    switch (type) {
    case INT: int_value = string_to_int(value); break;
    case UINT: uint_value = string_to_uint(value); break;
    case BOOL:
        if (value == "true" || value == "TRUE") int_value = 1;
        else if (value == "false" || value == "FALSE") int_value = 0;
        else throw ConfigError();
        break;
    case STRING_SELECT_ONE: parse_select_one(); break;
    case STRING_SELECT_MANY: parse_select_many(); break;
    case STRING_LIST: list_value = StringList(value, ','); break;
    case IP_RANGE_LIST: ip_ranges = IpRangeList(value); break;
    case PORT_RANGE_LIST: port_ranges = PortRangeList(value); break;
    case STRING_RANGE: parse_string_range(); break;
    case INT_RANGE: parse_int_range(); break;
    case FILE_SIZE: uint_value = string_to_filesize(value); break;
    case LONG_FILE_SIZE: long_value = string_to_longfilesize(value); break;
    case DOUBLE: double_value = string_to_double(value); break;
    default: break;  // free text
    }
}

// A text naming no choice marks nothing and keeps the index: not flawed.
void Field::parse_select_one() {
    for (size_t i = 0; i < choices.size(); i++) {
        choices[i].selected = choices[i].value == value;
        if (choices[i].selected) int_value = static_cast<int>(i);
    }
}

// Words naming no choice stay in the list and are not flawed.
void Field::parse_select_many() {
    list_value = StringList(value, ',');
    uint32_t mask = 0;
    for (size_t i = 0; i < choices.size(); i++) {
        choices[i].selected = list_value.has(choices[i].value);
        if (choices[i].selected) mask |= 1u << (i % 32);
    }
    int_value = static_cast<int>(mask);
}

void Field::parse_string_range() {
    Couple couple(value);
    int first = choices.case_indexof(couple.first());
    int second = choices2.case_indexof(couple.second());
    int_value = first;
    int_value2 = second;
    choices.reset();
    choices2.reset();
    choices[first].selected = true;
    choices2[second].selected = true;
}

void Field::parse_int_range() {
    Couple couple(value);
    int first = string_to_int(couple.first());
    int second = string_to_int(couple.second());
    if (first < min || first > max || second < min || second > max) throw ConfigError();
    int_value = first;
    int_value2 = second;
}

bool Field::load(const XmlElement& cursor) {
    if (!enabled) return true;
    Field loaded(*this);
    std::string text = cursor.string_read(name);
    if (optional) {
        try {
            loaded.active = cursor.check_active(name);
        } catch (const ConfigError&) {
            return true;
        }
        if (!loaded.active) {
            active = false;
            value = normalise(text);
            return true;
        }
    }
    try {
        loaded.parse(text);
    } catch (const ConfigError&) {
        error_log(cursor, loaded.value);
        return false;
    }
    *this = loaded;
    return true;
}

void Field::error_log(const XmlElement& cursor, const std::string& text) const {
    putlog(LOG_ERROR, "flawed XML file, section %s, element %s: %s must be %s, but it is given value %s",
           cursor.section_get().c_str(), cursor.element_get().c_str(), name.c_str(), nature().c_str(), text.c_str());
}

void Field::save(XMLElement* parent) const {
    tinyxml2::XMLDocument* doc = parent->GetDocument();
    XMLElement* element = doc->NewElement(name.c_str());
    if (optional) element->SetAttribute("active", active ? "true" : "false");
    if (element->InsertEndChild(doc->NewText(value.c_str())) == NULL) FATAL();
    if (parent->InsertEndChild(element) == NULL) FATAL();
}

namespace {

// One field of a schema field list; false with the defect described.
bool field_from_schema(const XMLElement& child, const ChoiceLists& lists, FieldVector* out, std::string* defect) {
    std::string comment, default_text, type_text, optional_text, desc, enabled_text;
    if (!schema_child(child, "comment", SCHEMA_REQUIRED, SCHEMA_NOT_EMPTY, &comment, defect) ||
        !schema_child(child, "value", SCHEMA_REQUIRED, SCHEMA_MAY_BE_EMPTY, &default_text, defect) ||
        !schema_child(child, "type", SCHEMA_REQUIRED, SCHEMA_NOT_EMPTY, &type_text, defect) ||
        !schema_child(child, "optional", SCHEMA_OPTIONAL, SCHEMA_NOT_EMPTY, &optional_text, defect) ||
        !schema_child(child, "desc", SCHEMA_REQUIRED, SCHEMA_MAY_BE_EMPTY, &desc, defect) ||
        !schema_child(child, "enabled", SCHEMA_OPTIONAL, SCHEMA_NOT_EMPTY, &enabled_text, defect))
        return false;
    int type = Field::type_get(type_text);
    if (type < 0) {
        *defect = text_printf("unknown type %s", type_text.c_str());
        return false;
    }
    bool optional = schema_flag(optional_text, false);
    bool enabled = schema_flag(enabled_text, true);
    if (is_select_type(type)) {
        auto list = lists.find(default_text);
        StringSelectVector choices = list != lists.end() ? list->second : StringSelectVector();
        out->push_back(Field(enabled, child.Name(), comment, desc, choices, type, optional));
        return true;
    }
    try {
        out->push_back(Field(enabled, child.Name(), comment, desc, default_text, type, optional));
    } catch (const ConfigError&) {
        *defect = text_printf("its type %s refuses the default value %s", type_text.c_str(), default_text.c_str());
        return false;
    }
    return true;
}

}  // namespace

bool FieldVector::parse(const XMLElement& schema, const ChoiceLists& lists, FieldVector* out, std::string* defect) {
    out->clear();
    int position = 0;
    for (const XMLElement* child = schema.FirstChildElement(); child != NULL;
         child = child->NextSiblingElement(), position++) {
        const char* n = child->Attribute("n");
        char* end = NULL;
        long number = n != NULL ? strtol(n, &end, 10) : -1;
        if (n == NULL || *n == '\0' || *end != '\0' || number != position) {
            *defect = text_printf("field %s at position %d: its attribute n must be %d", child->Name(), position,
                                  position);
            return false;
        }
        std::string field_defect;
        if (!field_from_schema(*child, lists, out, &field_defect)) {
            *defect = text_printf("field %s: %s", child->Name(), field_defect.c_str());
            return false;
        }
    }
    return true;
}

int FieldVector::load(const XmlElement& cursor) {
    int flawed = 0;
    for (Field& field : *this)
        if (!field.load(cursor)) flawed++;
    return flawed;
}

void FieldVector::save(XMLElement* parent) const {
    for (const Field& field : *this) field.save(parent);
}
