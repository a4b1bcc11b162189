#pragma once
// Shared pieces of the configuration tests: captured log lines, schemas and
// documents parsed from text, temporary folders, and a section class whose
// layout and update calls the tests choose and watch.

#include <tinyxml2.h>

#include <memory>
#include <string>
#include <vector>

#include "config/schema.h"
#include "config/section.h"
#include "test_support.h"

// Parses text into a new document; fails the test on a parse error.
std::unique_ptr<tinyxml2::XMLDocument> parse_xml(const std::string& text);

// Makes a schema parsed from text the section schema while it lives.
class SchemaScope {
public:
    explicit SchemaScope(const std::string& schema_text);
    ~SchemaScope();

private:
    std::unique_ptr<tinyxml2::XMLDocument> schema;
    tinyxml2::XMLDocument* previous;
};

// A fresh folder under the system's temporary folder, removed with its
// content when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    std::string path(const std::string& name = "") const { return folder + "/" + name; }
    void write(const std::string& name, const std::string& content) const;
    std::string read(const std::string& name) const;

private:
    std::string folder;
};

// Every update() of a TestSection appends its name here.
extern std::vector<std::string> update_visits;

// A section whose fields are open to the tests.
class TestSection : public Section {
public:
    TestSection(const std::string& name, const SectionLayout& layout, int lock_kind = SECTION_RWLOCK);
    void update() override;

    using Section::globals;
    using Section::subsections;
    int updates = 0;
};

// A schema text: one section element per entry of `sections`, wrapped in
// the schema's root element.
std::string schema_text(const std::vector<std::string>& sections);
// A section element of a schema with only section-level fields.
std::string schema_section(const std::string& name, const std::string& global_fields);
// One schema field element.
std::string schema_field(const std::string& name, int position, const std::string& type,
                         const std::string& default_text, const std::string& extra = "");

// The section "alpha": section-level fields of several types, a choice list,
// one item template and two subsections that use it.
std::string alpha_section_schema();
SectionLayout alpha_layout();
// A configuration element for "alpha": values for every section-level field,
// the allow items "one" and "three" and the deny item "two".
std::string alpha_document_element();
