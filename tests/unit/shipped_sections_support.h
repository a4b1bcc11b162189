#pragma once
// Tests of the built-in sections run them on the shipped section schema, and
// feed them documents made of item elements that name only the fields a
// case is about.

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "config/schema.h"
#include "config/section.h"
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

// The element names of a section's field tables are those of its element
// in the shipped schema, in order.
inline void expect_tables_name_the_schema(const Section& section) {
    SectionDefinition definition;
    std::string defect;
    ASSERT_TRUE(schema_section_read(sectionxml, section.name_get(), &definition, &defect)) << defect;
    const SectionLayout& layout = section.layout_get();
    std::vector<std::string> names;
    for (const Field& field : definition.globals) names.push_back(field.name);
    EXPECT_EQ(layout.global_names, names);
    ASSERT_EQ(layout.subsection_names.size(), definition.subsections.size());
    for (size_t i = 0; i < definition.subsections.size(); i++) {
        names.clear();
        for (const Field& field : definition.subsections[i].item_template) names.push_back(field.name);
        EXPECT_EQ(layout.subsection_names[i], names) << "subsection " << definition.subsections[i].name;
    }
}
