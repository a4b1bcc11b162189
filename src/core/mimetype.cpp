#include "core/mimetype.h"

#include <cstring>

std::string mime_without_parameters(const char* type) {
    if (type == NULL) return std::string();
    size_t length = strcspn(type, ";");
    while (length > 0 && (type[length - 1] == ' ' || type[length - 1] == '\t')) length--;
    return std::string(type, length);
}
