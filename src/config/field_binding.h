#pragma once
// Field bindings: a rule class (or a section's own settings) declares its
// fields once, in one table. A row gives the field's element name, its type
// code, and where its value goes; the row's index is the field's position.
// The section layout the schema is checked against, the reading of an item
// into a rule, and the position of a field that code reads in place all come
// from the table.
//
//     struct Probe {
//         RuleHead head;
//         int level;
//         std::string page;
//         RulePattern host;
//     };
//     const FieldTable<Probe> PROBE_FIELDS = fields_join(rule_head_fields<Probe, &Probe::head>(), {
//         bind<&Probe::level>("level", INT),
//         bind<&Probe::page>("page", STRING),
//         {"host", STRING, [](Probe& rule, const Field& field) { rule.host = RulePattern(field.value); }},
//     });
//     ... Probe rule; fields_read(PROBE_FIELDS, item.fields, &rule);
//     ... section_layout(PROBE_GLOBALS, {PROBE_FIELDS})
//
// A row whose value is not kept (NULL assign) still takes its position, so
// that the layout names every field the schema must have.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <vector>

#include "config/field.h"
#include "config/ranges.h"
#include "config/schema.h"
#include "config/values.h"

template <class Target>
struct FieldBinding {
    const char* name;                                  // the element name in the schema and the document
    int type;                                          // a FieldType code
    void (*assign)(Target& target, const Field& field);  // where the value goes; NULL when it is not kept
};

template <class Target>
using FieldTable = std::vector<FieldBinding<Target>>;

// The typed value a field of that type holds, as the member's type reads it:
// integers from int_value (INT, BOOL, the select types' index or mask, the
// first of a range), uint_value (UINT, FILE_SIZE) or long_value
// (LONG_FILE_SIZE); doubles, texts, lists and range lists from their own
// members; a `const Field*` keeps the field itself, to be read in place.
template <class Value>
Value field_value(const Field& field) {
    if constexpr (std::is_same_v<Value, const Field*>) {
        return &field;
    } else if constexpr (std::is_same_v<Value, std::string>) {
        return field.value;
    } else if constexpr (std::is_same_v<Value, StringList>) {
        return field.list_value;
    } else if constexpr (std::is_same_v<Value, IpRangeList>) {
        return field.ip_ranges;
    } else if constexpr (std::is_same_v<Value, PortRangeList>) {
        return field.port_ranges;
    } else if constexpr (std::is_floating_point_v<Value>) {
        return static_cast<Value>(field.double_value);
    } else {
        static_assert(std::is_integral_v<Value>, "a bound member is an integer, a text, a list or a Field*");
        switch (field.type) {
        case UINT:
        case FILE_SIZE: return static_cast<Value>(field.uint_value);
        case LONG_FILE_SIZE: return static_cast<Value>(field.long_value);
        default: return static_cast<Value>(field.int_value);
        }
    }
}

namespace field_binding_detail {

template <class Member>
struct MemberOf;
template <class Class, class Value>
struct MemberOf<Value Class::*> {
    using owner = Class;
    using value = Value;
};

}  // namespace field_binding_detail

// The assign of a row that stores the field's value in the member.
template <auto Member>
void field_into(typename field_binding_detail::MemberOf<decltype(Member)>::owner& target, const Field& field) {
    target.*Member = field_value<typename field_binding_detail::MemberOf<decltype(Member)>::value>(field);
}

// A row that stores the field's value in the member.
template <auto Member>
FieldBinding<typename field_binding_detail::MemberOf<decltype(Member)>::owner> bind(const char* name, int type) {
    return {name, type, &field_into<Member>};
}

// A row for a field the class does not keep.
template <class Target>
FieldBinding<Target> bind_unkept(const char* name, int type) {
    return {name, type, nullptr};
}

// Several tables one after the other.
template <class Target>
FieldTable<Target> fields_join(FieldTable<Target> first, std::initializer_list<FieldBinding<Target>> rest) {
    first.insert(first.end(), rest);
    return first;
}

// Sets the target from the fields, row by row. The vector holds at least
// the table's fields: the section's layout check made sure of it.
template <class Target>
void fields_read(const FieldTable<Target>& table, const FieldVector& fields, Target* target) {
    for (size_t i = 0; i < table.size() && i < fields.size(); i++)
        if (table[i].assign != nullptr) table[i].assign(*target, fields[i]);
}

// Ends the process for a name no table holds.
[[noreturn]] void field_binding_missing(const char* name);

// The position of the field of that name; the table must hold it (a
// misspelt name is a fatal state, found by the first test that runs it).
template <class Target>
size_t field_position(const FieldTable<Target>& table, const char* name) {
    for (size_t i = 0; i < table.size(); i++)
        if (std::string(table[i].name) == name) return i;
    field_binding_missing(name);
}

// The type codes and names of a table, as the section layout holds them.
template <class Target>
void layout_append(const FieldTable<Target>& table, std::vector<int>* types, std::vector<std::string>* names) {
    for (const FieldBinding<Target>& row : table) {
        types->push_back(row.type);
        names->push_back(row.name);
    }
}

template <class Rule>
void layout_append_subsection(SectionLayout* layout, const FieldTable<Rule>& table) {
    layout->subsections.emplace_back();
    layout->subsection_names.emplace_back();
    layout_append(table, &layout->subsections.back(), &layout->subsection_names.back());
}

// A section's layout from its tables: the section-level fields, then one
// table per subsection, in order. A section without section-level fields
// passes no_settings_fields().
template <class Globals, class... Rules>
SectionLayout section_layout(const FieldTable<Globals>& globals, const FieldTable<Rules>&... subsections) {
    SectionLayout layout;
    layout_append(globals, &layout.globals, &layout.global_names);
    (layout_append_subsection(&layout, subsections), ...);
    return layout;
}

// The table of a section without section-level fields.
struct NoSettings {};
inline const FieldTable<NoSettings>& no_settings_fields() {
    static const FieldTable<NoSettings> none;
    return none;
}
