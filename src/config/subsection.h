#pragma once
// Items (one rule or entry of a section) and subsections (a named, ordered
// list of items whose fields follow one template).

#include <atomic>
#include <cstdint>
#include <list>
#include <string>

#include "config/field.h"
#include "core/regexp.h"

class Subsection;

class Item {
public:
    // A new item holding the subsection's template values.
    explicit Item(const Subsection& subsection);
    // A copy takes a new id.
    Item(const Item& other);
    // Takes the other item's contents and keeps its own id.
    Item& operator=(const Item& other);

    int64_t id_get() const { return id; }
    // Loads every field through the cursor; a flawed field keeps the value
    // it had. Returns the number of flawed values.
    int load(const XmlElement& cursor);

    // The web editor. The item's rows and its Edit, Delete and Clone links,
    // with the Up, Down, Top and Bottom links when `moves` is not 0.
    void display(Filebuf* buf, int moves) const;
    // Whether a field's name matches the name pattern and its value the
    // value pattern; a NULL pattern matches every field.
    bool match(regex_t* name_pattern, regex_t* value_pattern) const;
    // FieldVector::read of the fields.
    StringList read(const CGIMap& args);

    // The next id. Ids address items from web forms; they are 64-bit so
    // that they never wrap and are never reused.
    static std::atomic<int64_t> count;

    int64_t id;
    std::string section;
    std::string subsection;
    FieldVector fields;
};

class Subsection {
public:
    Subsection(bool enabled, const std::string& section, const std::string& name, const std::string& comment,
               const std::string& desc, const FieldVector& item_template);

    bool enabled;         // the web editor neither shows nor changes a disabled subsection
    std::string section;  // the owning section's name
    std::string name;     // element name of its items in the document
    std::string comment;
    std::string desc;
    std::list<Item> items;
    FieldVector item_template;
};
