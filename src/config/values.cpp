#include "config/values.h"

#include <strings.h>

#include "core/log.h"
#include "core/misc.h"

StringList::StringList(const std::string& text, char separator) {
    size_t start = 0;
    while (start < text.size()) {
        size_t found = text.find(separator, start);
        if (found == std::string::npos) {
            push_back(text.substr(start));
            break;
        }
        push_back(text.substr(start, found - start));
        start = found + 1;
    }
}

bool StringList::has(const std::string& s) const {
    for (const std::string& element : *this)
        if (element == s) return true;
    return false;
}

void StringList::display(const std::string& s, char* buf, size_t size) {
    s_strncat(buf, s.c_str(), size);
    s_strncat(buf, ",", size);
}

int StringList::show_p(const char* what, const std::string& s) {
    putlog(LOG_PROFILES, "%s Profile: %s", what, s.c_str());
    return 1;
}

void StringList::get_strlist(const std::string& s, char* buf, size_t size) { s_strncpy(buf, s.c_str(), size); }

Couple::Couple(const std::string& text) : StringList(text, ',') {
    if (size() != 2) throw ConfigError();
}

std::string Couple::first() const { return front(); }

std::string Couple::second() const { return back(); }

void StringSelectVector::reset() {
    for (StringSelect& choice : *this) choice.selected = false;
}

int StringSelectVector::case_indexof(const std::string& text) const {
    for (size_t i = 0; i < size(); i++)
        if (strcasecmp((*this)[i].value.c_str(), text.c_str()) == 0) return static_cast<int>(i);
    throw ConfigError();
}
