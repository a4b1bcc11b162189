#pragma once
// Access to the configuration XML (parsed by tinyxml2): finding a section's
// element and walking the elements of one section.
//
// Whitespace policy: documents are parsed keeping their text as written, so
// a multi-line value keeps its line breaks; whitespace-only text between
// elements (the indentation of a pretty-printed file) is dropped. Fields whose
// type is not text ignore the blanks and line breaks around their value
// (see Field).

#include <string>

namespace tinyxml2 {
class XMLDocument;
class XMLElement;
}  // namespace tinyxml2

constexpr const char* CONFIG_ROOT = "corvadine";

// Largest configuration document or schema file that is read.
constexpr long long XML_FILE_MAX = 64LL * 1024 * 1024;

// The first child element of the root "corvadine" named `name`. Throws
// ConfigError when there is none, and when the document is absent or its
// root is not "corvadine".
tinyxml2::XMLElement* section_select(tinyxml2::XMLDocument* doc, const char* name);

// Parses the file at `path` into `doc` with the whitespace policy above.
// On failure `error` holds the reason (a system error or the parser's).
// A NUL byte, and a character reference to NUL or past the last character,
// refuse the text: the parser would silently drop what they stand for.
bool xml_load_file(tinyxml2::XMLDocument* doc, const char* path, std::string* error);
// Parses `size` bytes of text into `doc` likewise.
bool xml_parse(tinyxml2::XMLDocument* doc, const char* text, size_t size, std::string* error);
// The whole document as text, indented. The CRs of texts, and every
// character of a blank text, are written as character references: a reader
// would turn the one into LF and drop the other.
std::string xml_print(const tinyxml2::XMLDocument* doc);
// The text of the first text child of `element`, "" when it has none.
std::string xml_text(const tinyxml2::XMLElement* element);

// A cursor over the elements of one section in the configuration document:
// the section element itself, or the run of same-named item elements inside
// it. Valid while the document is neither replaced nor changed.
class XmlElement {
public:
    // The section cursor. Throws ConfigError when the section has no element.
    XmlElement(tinyxml2::XMLDocument* doc, const std::string& section);
    // The item cursor over the section's child elements named `element`.
    // Throws ConfigError when the section has no element.
    XmlElement(tinyxml2::XMLDocument* doc, const std::string& section, const std::string& element);

    bool full() const { return current != NULL; }
    // Moves to the next sibling named like the cursor's element.
    bool next();
    // The text of the current element's first child named `name`; "" when
    // that child is missing or empty.
    std::string string_read(const std::string& name) const;
    // Whether the child `name` is switched on: true without an "active"
    // attribute or with "true", false with "false" (any case). A missing
    // child or another attribute value throws ConfigError.
    bool check_active(const std::string& name) const;

    std::string section_get() const { return section; }
    std::string element_get() const { return element; }

private:
    tinyxml2::XMLElement* current;
    std::string section;
    std::string element;
};
