#include "core/mimetype.h"

#include <cstring>

std::string_view mime_without_parameters(const char* type) {
    if (type == NULL) return std::string_view();
    size_t length = strcspn(type, ";");
    while (length > 0 && (type[length - 1] == ' ' || type[length - 1] == '\t')) length--;
    return std::string_view(type, length);
}
