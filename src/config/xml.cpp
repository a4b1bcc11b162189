#include "config/xml.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <tinyxml2.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "config/text.h"
#include "config/values.h"
#include "core/compat.h"

using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;
using tinyxml2::XMLNode;

namespace {

bool read_whole_file(int fd, std::string* content, std::string* error) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        *error = strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *error = "not a regular file";
        return false;
    }
    if (st.st_size > XML_FILE_MAX) {
        *error = text_printf("larger than %lld bytes", XML_FILE_MAX);
        return false;
    }
    content->clear();
    char block[65536];
    for (;;) {
        ssize_t got = read(fd, block, sizeof(block));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            *error = strerror(errno);
            return false;
        }
        if (got == 0) return true;
        // The file may grow after fstat: the bound holds for what is read.
        if (static_cast<long long>(content->size()) + got > XML_FILE_MAX) {
            *error = text_printf("larger than %lld bytes", XML_FILE_MAX);
            return false;
        }
        content->append(block, static_cast<size_t>(got));
    }
}

// A reader turns every raw CR (and CR LF) into LF: the CRs of values, such
// as the line ends a browser posts from a text area, are written as
// character references so that a save loads back as it was. The printer's
// own line ends are LF alone.
class ValuePrinter : public tinyxml2::XMLPrinter {
protected:
    void Write(const char* data, size_t size) override {
        size_t start = 0;
        for (size_t i = 0; i < size; i++) {
            if (data[i] != '\r') continue;
            XMLPrinter::Write(data + start, i - start);
            XMLPrinter::Write(CR_REFERENCE, sizeof(CR_REFERENCE) - 1);
            start = i + 1;
        }
        XMLPrinter::Write(data + start, size - start);
    }

private:
    static constexpr char CR_REFERENCE[] = "&#13;";
};

// Markup whose content the parser keeps as written, character references
// included. The longer openings go first.
struct VerbatimMarkup {
    std::string_view open;
    std::string_view close;
};
constexpr VerbatimMarkup VERBATIM_MARKUP[] = {
    {"<!--", "-->"}, {"<![CDATA[", "]]>"}, {"<?", "?>"}, {"<!", ">"}};

// The offset of the last character of the verbatim markup opening at
// `at`, or `at` itself when none opens there.
size_t verbatim_markup_end(std::string_view text, size_t at) {
    for (const VerbatimMarkup& markup : VERBATIM_MARKUP) {
        if (text.compare(at, markup.open.size(), markup.open) != 0) continue;
        size_t close = text.find(markup.close, at + markup.open.size());
        return close == std::string_view::npos ? text.size() : close + markup.close.size() - 1;
    }
    return at;
}

// Whether the parser would lose the character reference at the start of
// `text`: it decodes one to character 0 (or without digits, or whose number
// wraps around to 0) into a NUL that ends the value holding it, and one past
// the last character into nothing. Its own decoder decides, so that the two
// never disagree; a malformed reference it keeps as written.
bool is_lost_reference(std::string_view text) {
    size_t semicolon = text.find(';');
    if (semicolon == std::string_view::npos) return false;
    std::string reference(text.substr(0, semicolon + 1));
    char decoded[8];
    int length = 0;
    const char* after = tinyxml2::XMLUtil::GetCharacterRef(reference.c_str(), decoded, &length);
    return after != NULL && (length == 0 || (length == 1 && decoded[0] == '\0'));
}

// The parser stops at a NUL byte and drops what a lost reference stood for,
// without a word either way: what is saved from such a document no longer
// reads back the same. So the text is refused instead. Returns the offset
// of the first such byte or reference, npos when there is none.
size_t first_unreadable_character(std::string_view text) {
    size_t raw = text.find('\0');
    size_t end = raw == std::string_view::npos ? text.size() : raw;
    for (size_t i = 0; i < end; i++) {
        if (text[i] == '<') i = verbatim_markup_end(text, i);
        else if (text.compare(i, 2, "&#") == 0 && is_lost_reference(text.substr(i, end - i))) return i;
    }
    return raw;
}

int line_at(std::string_view text, size_t offset) {
    std::string_view before = text.substr(0, offset);
    return 1 + static_cast<int>(std::count(before.begin(), before.end(), '\n'));
}

}  // namespace

XMLElement* section_select(XMLDocument* doc, const char* name) {
    if (doc == NULL) throw ConfigError();
    XMLElement* root = doc->RootElement();
    if (root == NULL || strcmp(root->Name(), CONFIG_ROOT) != 0) throw ConfigError();
    XMLElement* element = root->FirstChildElement(name);
    if (element == NULL) throw ConfigError();
    return element;
}

bool xml_parse(XMLDocument* doc, const char* text, size_t size, std::string* error) {
    std::string_view whole(text, size);
    size_t unreadable = first_unreadable_character(whole);
    if (unreadable != std::string_view::npos) {
        doc->Clear();
        const char* what = whole[unreadable] == '\0' ? "NUL character" : "invalid character reference";
        *error = text_printf("%s at line %d", what, line_at(whole, unreadable));
        return false;
    }
    if (doc->Parse(text, size) == tinyxml2::XML_SUCCESS) return true;
    *error = doc->ErrorStr() != NULL ? doc->ErrorStr() : "";
    return false;
}

bool xml_load_file(XMLDocument* doc, const char* path, std::string* error) {
    int fd = s_open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = strerror(errno);
        return false;
    }
    std::string content;
    bool read_ok = read_whole_file(fd, &content, error);
    close(fd);
    return read_ok && xml_parse(doc, content.data(), content.size(), error);
}

std::string xml_print(const XMLDocument* doc) {
    ValuePrinter printer;
    doc->Print(&printer);
    return std::string(printer.CStr(), printer.CStrSize() > 0 ? printer.CStrSize() - 1 : 0);
}

std::string xml_text(const XMLElement* element) {
    if (element == NULL) return std::string();
    for (const XMLNode* child = element->FirstChild(); child != NULL; child = child->NextSibling())
        if (child->ToText() != NULL) return child->Value() != NULL ? child->Value() : "";
    return std::string();
}

XmlElement::XmlElement(XMLDocument* doc, const std::string& section)
    : current(section_select(doc, section.c_str())), section(section) {}

XmlElement::XmlElement(XMLDocument* doc, const std::string& section, const std::string& element)
    : current(NULL), section(section), element(element) {
    current = section_select(doc, section.c_str())->FirstChildElement(element.c_str());
}

bool XmlElement::next() {
    if (current != NULL) current = current->NextSiblingElement(element.c_str());
    return full();
}

std::string XmlElement::string_read(const std::string& name) const {
    if (current == NULL) return std::string();
    return xml_text(current->FirstChildElement(name.c_str()));
}

bool XmlElement::check_active(const std::string& name) const {
    const XMLElement* child = current != NULL ? current->FirstChildElement(name.c_str()) : NULL;
    if (child == NULL) throw ConfigError();
    const char* active = child->Attribute("active");
    if (active == NULL || strcasecmp(active, "true") == 0) return true;
    if (strcasecmp(active, "false") == 0) return false;
    throw ConfigError();
}
