// The web editor's changes: reading fields from a posted form, and applying
// one action to a section (add, edit, delete, clone and move an item, or
// change the section-level fields). A form is taken whole or not at all.

#include <cstdlib>
#include <ctime>
#include <iterator>
#include <list>
#include <string>

#include "config/document.h"
#include "config/section.h"
#include "core/cgimap.h"

namespace {

// The form key of a field: "F" and its position, then the suffix.
std::string form_key(int position, const std::string& suffix = "") {
    return "F" + std::to_string(position) + suffix;
}

typedef std::list<Item> ItemList;

// The item with that id in the list, or end().
ItemList::iterator item_find(ItemList& items, int64_t id) {
    for (auto item = items.begin(); item != items.end(); ++item)
        if (item->id == id) return item;
    return items.end();
}

// Moves an item to another place of its list; a moved item takes a new id,
// so that a link to its old place no longer names it.
void item_move(ItemList& items, ItemList::iterator item, ItemList::iterator before) {
    items.splice(before, items, item);
    item->id = Item::count++;
}

void item_shift(ItemList& items, ItemList::iterator item, const std::string& direction) {
    if (direction == "up") {
        if (item != items.begin()) item_move(items, item, std::prev(item));
    } else if (direction == "down") {
        auto next = std::next(item);
        if (next != items.end()) item_move(items, item, std::next(next));
    } else if (direction == "top") {
        if (item != items.begin()) item_move(items, item, items.begin());
    } else if (direction == "bottom") {
        if (std::next(item) != items.end()) item_move(items, item, items.end());
    }
}

// Reads the form into a copy of the fields and takes the copy when every
// field accepted its text.
StringList fields_read_whole(FieldVector* fields, const CGIMap& args) {
    FieldVector copy = *fields;
    StringList errors = copy.read(args);
    if (errors.empty()) *fields = copy;
    return errors;
}

// One action on an item of the subsection: false when the item does not
// exist (nothing changed; the errors say so).
bool item_action(Subsection* subsection, const CGIMap& args, StringList* errors) {
    const std::string action = args.value("action");
    if (action == "add") {
        if (subsection == NULL) return false;
        Item item(*subsection);
        *errors = item.read(args);
        if (errors->empty()) subsection->items.push_back(item);
        return true;
    }
    ItemList::iterator item = subsection != NULL ? item_find(subsection->items, xatoll(args.value("id"))) : ItemList::iterator();
    if (subsection == NULL || item == subsection->items.end()) {
        errors->push_back("Entry ID doesn't exist");
        return false;
    }
    if (action == "delete") subsection->items.erase(item);
    else if (action == "edit") *errors = fields_read_whole(&item->fields, args);
    else if (action == "clone") subsection->items.insert(item, *item);
    else if (action == "shift") item_shift(subsection->items, item, args.value("direction"));
    return true;
}

}  // namespace

void Field::read(const CGIMap& args, int position) {
    if (!enabled) return;
    if (optional) {
        active = args.value(form_key(position, "_active")) == "on";
        if (!active) return;
    }
    std::string text = args.value(form_key(position));
    switch (type) {
    case BOOL:
        // Anything but "true" is no: the field keeps a text a load reads.
        text = text == "true" ? "true" : "false";
        break;
    case STRING_SELECT_MANY:
        text.clear();
        for (const StringSelect& choice : choices) {
            if (args.value(form_key(position, "_" + choice.value)) != "on") continue;
            if (!text.empty()) text += ",";
            text += choice.value;
        }
        break;
    case STRING_RANGE:
    case INT_RANGE: text += "," + args.value(form_key(position, "_2")); break;
    default: break;
    }
    parse(text);
}

StringList FieldVector::read(const CGIMap& args) {
    StringList errors;
    int position = 0;
    for (Field& field : *this) {
        try {
            field.read(args, position);
        } catch (const ConfigError&) {
            errors.push_back(field.comment + " must be " + field.nature());
        }
        position++;
    }
    return errors;
}

StringList Item::read(const CGIMap& args) { return fields.read(args); }

StringList Section::interface_action(Filebuf*, CGIMap& args, CONNECTION_T*) {
    StringList errors;
    bool updated = false;
    {
        SectionWriteLock lock(*this);
        const std::string action = args.value("action");
        Subsection* subsection = subsection_get(args.value("subsection"));
        bool skipped = action.empty() || (subsection != NULL && !subsection->enabled);
        if (!skipped && xatoll(args.value("id")) == -1 && action != "add") {
            errors = fields_read_whole(&globals, args);
            updated = true;
        } else if (!skipped) {
            updated = item_action(subsection, args, &errors);
        }
        if (updated) update();
    }
    if (updated) {
        pthread_mutex_lock(&documentlock);
        documentsynctime = time(NULL);
        pthread_mutex_unlock(&documentlock);
    }
    return errors;
}
