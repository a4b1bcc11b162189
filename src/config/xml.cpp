#include "config/xml.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <tinyxml2.h>

#include <cerrno>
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
