#include "config/xml.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <tinyxml2.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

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

// A reader turns every raw CR (and CR LF) into LF, and drops a text that is
// blank as written: the CRs of values, such as the line ends a browser posts
// from a text area, and every character of a blank text are written as
// character references so that a save loads back as it was. The printer's
// own line ends and indentation are written as they are.
class ValuePrinter : public tinyxml2::XMLPrinter {
protected:
    bool Visit(const tinyxml2::XMLText& text) override {
        blank_text = !text.CData() && is_blank(text.Value());
        bool go_on = XMLPrinter::Visit(text);
        blank_text = false;
        return go_on;
    }

    void Write(const char* data, size_t size) override {
        size_t start = 0;
        for (size_t i = 0; i < size; i++) {
            if (!needs_reference(data[i])) continue;
            XMLPrinter::Write(data + start, i - start);
            char reference[8];
            int length = snprintf(reference, sizeof(reference), "&#%d;", static_cast<unsigned char>(data[i]));
            XMLPrinter::Write(reference, static_cast<size_t>(length));
            start = i + 1;
        }
        XMLPrinter::Write(data + start, size - start);
    }

private:
    static bool is_blank(const char* text) {
        return *tinyxml2::XMLUtil::SkipWhiteSpace(text, NULL) == '\0';
    }
    bool needs_reference(char c) const { return c == '\r' || (blank_text && tinyxml2::XMLUtil::IsWhiteSpace(c)); }

    bool blank_text = false;
};

// Whether the decoder loses a reference it decoded so: one to character 0
// (or without digits, or whose number wraps around to 0) it turns into a
// NUL that ends the value holding it, one past the last character into
// nothing.
bool is_lost_reference(const char* decoded, int length) {
    return length == 0 || (length == 1 && decoded[0] == '\0');
}

// The line of the first character reference in `value`, a text or an
// attribute value as written that begins on `line`, which the decoder would
// lose; 0 when there is none. It walks the value as the decoder does, so
// that the two never disagree: a malformed reference is kept as text.
int lost_reference_line(const char* value, int line) {
    for (const char* p = value; *p != '\0';) {
        if (p[0] == '&' && p[1] == '#') {
            char decoded[10];
            int length = 0;
            const char* after = tinyxml2::XMLUtil::GetCharacterRef(p, decoded, &length);
            if (after != NULL) {
                if (is_lost_reference(decoded, length)) return line;
                line += static_cast<int>(std::count(p, after, '\n'));
                p = after;
                continue;
            }
        }
        if (*p == '\n') line++;
        p++;
    }
    return 0;
}

// The node after `node` in document order, NULL after the last.
const XMLNode* following(const XMLNode* node) {
    if (node->FirstChild() != NULL) return node->FirstChild();
    for (; node != NULL; node = node->Parent())
        if (node->NextSibling() != NULL) return node->NextSibling();
    return NULL;
}

// The line of the first lost reference in `text`, parsed again with its
// references left as written; 0 when there is none.
int first_lost_reference_line(const char* text, size_t size, tinyxml2::Whitespace whitespace) {
    XMLDocument raw(false, whitespace);
    raw.Parse(text, size);
    for (const XMLNode* node = raw.FirstChild(); node != NULL; node = following(node)) {
        int line = 0;
        if (const tinyxml2::XMLText* value = node->ToText()) {
            // A text's line is that of its first character after blanks.
            const char* written = tinyxml2::XMLUtil::SkipWhiteSpace(value->Value(), NULL);
            if (!value->CData()) line = lost_reference_line(written, value->GetLineNum());
        } else if (const XMLElement* element = node->ToElement()) {
            for (const tinyxml2::XMLAttribute* attribute = element->FirstAttribute(); attribute != NULL && line == 0;
                 attribute = attribute->Next())
                line = lost_reference_line(attribute->Value(), attribute->GetLineNum());
        }
        if (line != 0) return line;
    }
    return 0;
}

int line_at(const char* text, size_t offset) { return 1 + static_cast<int>(std::count(text, text + offset, '\n')); }

}  // namespace

XMLElement* section_select(XMLDocument* doc, const char* name) {
    if (doc == NULL) throw ConfigError();
    XMLElement* root = doc->RootElement();
    if (root == NULL || strcmp(root->Name(), CONFIG_ROOT) != 0) throw ConfigError();
    XMLElement* element = root->FirstChildElement(name);
    if (element == NULL) throw ConfigError();
    return element;
}

// The parser stops at a NUL byte, and its decoder drops what a lost
// reference stood for, without a word either way: what is saved from such a
// document no longer reads back the same. So the text is refused instead,
// with the line of the first one.
bool xml_parse(XMLDocument* doc, const char* text, size_t size, std::string* error) {
    const char* nul = static_cast<const char*>(memchr(text, '\0', size));
    if (nul != NULL) {
        doc->Clear();
        *error = text_printf("NUL character at line %d", line_at(text, static_cast<size_t>(nul - text)));
        return false;
    }
    if (doc->Parse(text, size) != tinyxml2::XML_SUCCESS) {
        *error = doc->ErrorStr() != NULL ? doc->ErrorStr() : "";
        return false;
    }
    int lost_line = first_lost_reference_line(text, size, doc->WhitespaceMode());
    if (lost_line == 0) return true;
    doc->Clear();
    *error = text_printf("invalid character reference at line %d", lost_line);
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
