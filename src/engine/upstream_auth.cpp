#include "engine/upstream_auth.h"

#include <cstring>
#include <string>

#include "core/base64.h"
#include "core/mem.h"

char* credentials_text(const char* scheme, const void* data, size_t length) {
    size_t scheme_length = strlen(scheme);
    size_t size = scheme_length + 1 + 4 * ((length + 2) / 3) + 1;
    char* text = static_cast<char*>(xmalloc(size));
    if (text == NULL) FATAL_ALLOC(size);
    memcpy(text, scheme, scheme_length);
    text[scheme_length] = ' ';
    to64frombits(reinterpret_cast<unsigned char*>(text) + scheme_length + 1, static_cast<const unsigned char*>(data),
                 length);
    return text;
}

char* basic_credentials(const char* user, const char* password) {
    std::string pair = std::string(user != NULL ? user : "") + ":" + (password != NULL ? password : "");
    return credentials_text("Basic", pair.data(), pair.size());
}
