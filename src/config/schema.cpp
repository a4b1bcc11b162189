#include "config/schema.h"

#include <strings.h>
#include <tinyxml2.h>

#include <cstdlib>

#include "config/text.h"
#include "config/xml.h"
#include "core/log.h"

using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;

XMLDocument* sectionxml = NULL;

namespace {

typedef std::map<std::string, FieldVector> Templates;

bool read_choice(const XMLElement& element, StringSelectVector* list, std::string* defect) {
    std::string comment, selected, desc;
    if (!schema_child(element, "comment", SCHEMA_OPTIONAL, SCHEMA_NOT_EMPTY, &comment, defect) ||
        !schema_child(element, "value", SCHEMA_OPTIONAL, SCHEMA_NOT_EMPTY, &selected, defect) ||
        !schema_child(element, "desc", SCHEMA_OPTIONAL, SCHEMA_MAY_BE_EMPTY, &desc, defect))
        return false;
    list->push_back(StringSelect(element.Name(), comment.empty() ? element.Name() : comment, desc,
                                 schema_flag(selected, false)));
    return true;
}

bool read_choice_lists(const XMLElement* select, ChoiceLists* lists, std::string* defect) {
    if (select == NULL) return true;
    for (const XMLElement* list = select->FirstChildElement(); list != NULL; list = list->NextSiblingElement()) {
        StringSelectVector& choices = (*lists)[list->Name()];
        for (const XMLElement* choice = list->FirstChildElement(); choice != NULL;
             choice = choice->NextSiblingElement()) {
            std::string choice_defect;
            if (!read_choice(*choice, &choices, &choice_defect)) {
                *defect = text_printf("choice list %s, choice %s: %s", list->Name(), choice->Name(),
                                      choice_defect.c_str());
                return false;
            }
        }
    }
    return true;
}

bool read_templates(const XMLElement* element, const ChoiceLists& lists, Templates* templates, std::string* defect) {
    if (element == NULL) return true;
    for (const XMLElement* entry = element->FirstChildElement(); entry != NULL; entry = entry->NextSiblingElement()) {
        std::string field_defect;
        if (!FieldVector::parse(*entry, lists, &(*templates)[entry->Name()], &field_defect)) {
            *defect = text_printf("template %s, %s", entry->Name(), field_defect.c_str());
            return false;
        }
    }
    return true;
}

bool read_subsection(const XMLElement& element, const std::string& section, const Templates& templates,
                     std::vector<Subsection>* out, std::string* defect) {
    std::string comment, template_name, desc, enabled;
    if (!schema_child(element, "comment", SCHEMA_REQUIRED, SCHEMA_NOT_EMPTY, &comment, defect) ||
        !schema_child(element, "template", SCHEMA_REQUIRED, SCHEMA_NOT_EMPTY, &template_name, defect) ||
        !schema_child(element, "desc", SCHEMA_REQUIRED, SCHEMA_NOT_EMPTY, &desc, defect) ||
        !schema_child(element, "enabled", SCHEMA_OPTIONAL, SCHEMA_NOT_EMPTY, &enabled, defect))
        return false;
    auto found = templates.find(template_name);
    if (found == templates.end()) {
        *defect = text_printf("unknown template %s", template_name.c_str());
        return false;
    }
    out->push_back(Subsection(schema_flag(enabled, true), section, element.Name(), comment, desc, found->second));
    return true;
}

bool read_subsections(const XMLElement* element, const std::string& section, const Templates& templates,
                      std::vector<Subsection>* out, std::string* defect) {
    if (element == NULL) return true;
    for (const XMLElement* entry = element->FirstChildElement(); entry != NULL; entry = entry->NextSiblingElement()) {
        std::string subsection_defect;
        if (!read_subsection(*entry, section, templates, out, &subsection_defect)) {
            *defect = text_printf("subsection %s: %s", entry->Name(), subsection_defect.c_str());
            return false;
        }
    }
    return true;
}

// The body of schema_section_read; defects here lack the section prefix.
bool read_definition(const XMLDocument* schema, const std::string& name, SectionDefinition* out,
                     std::string* defect) {
    const XMLElement* sections = schema != NULL ? schema->FirstChildElement("section") : NULL;
    if (sections == NULL) {
        *defect = "the schema has no element section";
        return false;
    }
    const XMLElement* element = sections->FirstChildElement(name.c_str());
    if (element == NULL) {
        *defect = "not defined in the schema";
        return false;
    }
    if (!schema_child(*element, "comment", SCHEMA_REQUIRED, SCHEMA_NOT_EMPTY, &out->comment, defect) ||
        !schema_child(*element, "desc", SCHEMA_REQUIRED, SCHEMA_NOT_EMPTY, &out->desc, defect))
        return false;
    ChoiceLists lists;
    if (!read_choice_lists(element->FirstChildElement("select"), &lists, defect)) return false;
    const XMLElement* globals = element->FirstChildElement("global");
    if (globals == NULL) {
        *defect = "missing element global";
        return false;
    }
    std::string field_defect;
    if (!FieldVector::parse(*globals, lists, &out->globals, &field_defect)) {
        *defect = "global fields, " + field_defect;
        return false;
    }
    Templates templates;
    return read_templates(element->FirstChildElement("template"), lists, &templates, defect) &&
           read_subsections(element->FirstChildElement("subsection"), name, templates, &out->subsections, defect);
}

// Compares the fields of one vector with the type codes the code reads.
bool check_fields(const std::string& where, const FieldVector& fields, const std::vector<int>& types,
                  std::string* defect) {
    size_t count = fields.size() > types.size() ? fields.size() : types.size();
    for (size_t i = 0; i < count; i++) {
        if (i >= fields.size()) {
            *defect = text_printf("%s: the field at position %zu (%s) is missing from the schema", where.c_str(), i,
                                  Field::type_name(types[i]));
            return false;
        }
        const Field& field = fields[i];
        if (i >= types.size()) {
            *defect = text_printf("%s, field %s at position %zu: the section reads no such field", where.c_str(),
                                  field.name.c_str(), i);
            return false;
        }
        if (field.type != types[i]) {
            *defect = text_printf("%s, field %s at position %zu: the schema gives type %s, the section reads %s",
                                  where.c_str(), field.name.c_str(), i, Field::type_name(field.type),
                                  Field::type_name(types[i]));
            return false;
        }
    }
    return true;
}

}  // namespace

bool schema_load(const char* path) {
    XMLDocument* schema = new XMLDocument();
    std::string error;
    if (!xml_load_file(schema, path, &error)) {
        putlog(LOG_ERROR, "Error when parsing section.xml: %s", error.c_str());
        putlog(LOG_ADVICE, "Please correct errors in section.xml: %s", error.c_str());
        delete schema;
        return false;
    }
    delete sectionxml;
    sectionxml = schema;
    return true;
}

bool schema_section_read(const XMLDocument* schema, const std::string& name, SectionDefinition* out,
                         std::string* defect) {
    std::string detail;
    if (read_definition(schema, name, out, &detail)) return true;
    *defect = text_printf("section %s: %s", name.c_str(), detail.c_str());
    return false;
}

bool schema_layout_check(const std::string& name, const SectionDefinition& definition, const SectionLayout& layout,
                         std::string* defect) {
    if (!check_fields("section " + name + ", global fields", definition.globals, layout.globals, defect))
        return false;
    if (definition.subsections.size() != layout.subsections.size()) {
        *defect = text_printf("section %s: the schema defines %zu subsections, the section reads %zu", name.c_str(),
                              definition.subsections.size(), layout.subsections.size());
        return false;
    }
    for (size_t i = 0; i < layout.subsections.size(); i++) {
        const Subsection& subsection = definition.subsections[i];
        std::string where = "section " + name + ", subsection " + subsection.name;
        if (!check_fields(where, subsection.item_template, layout.subsections[i], defect)) return false;
    }
    return true;
}

void schema_defect_exit(const std::string& defect) {
    putlog(LOG_ERROR, "section schema defect: %s", defect.c_str());
    putlog(LOG_ADVICE, "Please correct errors in section.xml: %s", defect.c_str());
    exit(1);
}

bool schema_child(const XMLElement& parent, const char* name, SchemaPresence presence, SchemaContent content,
                  std::string* text, std::string* defect) {
    const XMLElement* child = parent.FirstChildElement(name);
    if (child == NULL) {
        text->clear();
        if (presence == SCHEMA_OPTIONAL) return true;
        *defect = text_printf("missing element %s", name);
        return false;
    }
    *text = text_trim(xml_text(child));
    if (content == SCHEMA_NOT_EMPTY && text->empty()) {
        *defect = text_printf("element %s is empty", name);
        return false;
    }
    return true;
}

bool schema_flag(const std::string& text, bool absent) {
    if (text.empty()) return absent;
    return strcasecmp(text.c_str(), "true") == 0;
}
