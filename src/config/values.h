#pragma once
// Parsed configuration values: lists of words, couples, and the choices of
// a named choice list. Every parser of the configuration framework reports
// bad text with the one exception ConfigError; the caller words the report.

#include <cstddef>
#include <list>
#include <string>
#include <vector>

class ConfigError {};

// Words of a text split at one separator. Nothing is trimmed: an empty text
// gives no word, two separators in a row give an empty word between them, a
// leading separator an empty first word, and a trailing separator nothing.
class StringList : public std::list<std::string> {
public:
    StringList() {}
    StringList(const std::string& text, char separator);

    // An element equals s byte for byte.
    bool has(const std::string& s) const;

    // Callbacks applied to each element by their callers.
    // Appends s and "," to the string in buf (size bytes, terminator
    // included), so that every element applied in turn gives "a,b,".
    static void display(const std::string& s, char* buf, size_t size);
    // Logs at the profiles level "<what> Profile: <s>"; returns 1.
    static int show_p(const char* what, const std::string& s);
    // Copies s into buf (size bytes, terminator included).
    static void get_strlist(const std::string& s, char* buf, size_t size);
};

// Exactly two words separated by ','.
class Couple : public StringList {
public:
    explicit Couple(const std::string& text);
    std::string first() const;
    std::string second() const;
};

// One choice of a named choice list of the section schema.
struct StringSelect {
    StringSelect() : selected(false) {}
    StringSelect(const std::string& value, const std::string& comment, const std::string& desc, bool selected)
        : value(value), comment(comment), desc(desc), selected(selected) {}

    std::string value;    // stored in the document and sent by forms
    std::string comment;  // label
    std::string desc;     // help text
    bool selected;
};

class StringSelectVector : public std::vector<StringSelect> {
public:
    void reset();
    // Position of the first choice whose value equals text ignoring case.
    int case_indexof(const std::string& text) const;
};
