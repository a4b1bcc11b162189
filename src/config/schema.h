#pragma once
// The section schema: the definition of every section (title, description,
// choice lists, section-level fields, item templates and subsections), read
// once at start-up from the file given by -s. While a module loads, its own
// schema stands in for it.

#include <map>
#include <string>
#include <vector>

#include "config/field.h"
#include "config/subsection.h"

namespace tinyxml2 {
class XMLDocument;
class XMLElement;
}  // namespace tinyxml2

extern tinyxml2::XMLDocument* sectionxml;

// Parses the schema file into sectionxml. On failure logs why and returns
// false; sectionxml is left as it was.
bool schema_load(const char* path);

// The fields a section class reads: the type code at each position of its
// section-level fields, and of each subsection's item template, in order.
// A layout made from field bindings also names them (the element names at
// the same positions); the shipped schema is held to those names by the
// tests, while the start-up check compares the types alone.
struct SectionLayout {
    std::vector<int> globals;
    std::vector<std::vector<int>> subsections;
    std::vector<std::string> global_names = {};
    std::vector<std::vector<std::string>> subsection_names = {};
};

// A section's definition as the schema gives it.
struct SectionDefinition {
    std::string comment;
    std::string desc;
    FieldVector globals;
    std::vector<Subsection> subsections;
};

// Reads the definition of section `name`. On a defect returns false and
// describes it in `defect`, naming the section and the field.
bool schema_section_read(const tinyxml2::XMLDocument* schema, const std::string& name, SectionDefinition* out,
                         std::string* defect);
// Checks a definition against the layout its section class reads.
bool schema_layout_check(const std::string& name, const SectionDefinition& definition, const SectionLayout& layout,
                         std::string* defect);
// Logs a schema defect and ends start-up with status 1: a section must not
// run on fields other than those its code reads.
[[noreturn]] void schema_defect_exit(const std::string& defect);

// Reading one child element of a schema element.
enum SchemaPresence { SCHEMA_OPTIONAL, SCHEMA_REQUIRED };
enum SchemaContent { SCHEMA_MAY_BE_EMPTY, SCHEMA_NOT_EMPTY };
// The text of the child `name` of `parent`, without surrounding whitespace;
// "" for an absent optional child. False with the defect described when the
// child breaks its rule.
bool schema_child(const tinyxml2::XMLElement& parent, const char* name, SchemaPresence presence,
                  SchemaContent content, std::string* text, std::string* defect);
// A schema switch: "true" in any case is true; an absent switch (empty
// text) gives `absent`.
bool schema_flag(const std::string& text, bool absent);
