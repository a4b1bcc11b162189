#pragma once
// Tests of the built-in sections run them on the shipped section schema, and
// feed them documents made of item elements that name only the fields a
// case is about.

#include <string>
#include <utility>
#include <vector>

#include "config_test_support.h"

// The shipped section schema, in force while the object lives.
class ShippedSchema : public SchemaScope {
public:
    ShippedSchema() : SchemaScope(read_file(CORVADINE_SOURCE_DIR "conf/section.xml")) {}
};

// Element texts of one item or section element, in document order. A name
// may carry attributes ("hour active=\"true\""); the closing tag drops them.
typedef std::vector<std::pair<std::string, std::string>> ElementTexts;

// `defaults` with each name of `values` replaced in place, or appended.
inline ElementTexts element_texts_merge(ElementTexts defaults, const ElementTexts& values) {
    for (const auto& value : values) {
        std::string name = value.first.substr(0, value.first.find(' '));
        bool replaced = false;
        for (auto& slot : defaults) {
            if (slot.first.substr(0, slot.first.find(' ')) != name) continue;
            slot = value;
            replaced = true;
        }
        if (!replaced) defaults.push_back(value);
    }
    return defaults;
}

inline std::string xml_element(const std::string& tag, const ElementTexts& children) {
    std::string text = "<" + tag + ">";
    for (const auto& child : children)
        text += "<" + child.first + ">" + child.second + "</" + child.first.substr(0, child.first.find(' ')) + ">";
    return text + "</" + tag + ">\n";
}

// A configuration document holding one section element.
inline std::string section_document(const std::string& section, const std::string& content) {
    return "<corvadine><" + section + ">" + content + "</" + section + "></corvadine>\n";
}
