#include "config/subsection.h"

std::atomic<int64_t> Item::count(0);

Item::Item(const Subsection& owner)
    : id(count++), section(owner.section), subsection(owner.name), fields(owner.item_template) {}

Item::Item(const Item& other)
    : id(count++), section(other.section), subsection(other.subsection), fields(other.fields) {}

Item& Item::operator=(const Item& other) {
    section = other.section;
    subsection = other.subsection;
    fields = other.fields;
    return *this;
}

int Item::load(const XmlElement& cursor) { return fields.load(cursor); }

Subsection::Subsection(bool enabled, const std::string& section, const std::string& name, const std::string& comment,
                       const std::string& desc, const FieldVector& item_template)
    : enabled(enabled), section(section), name(name), comment(comment), desc(desc), item_template(item_template) {}
