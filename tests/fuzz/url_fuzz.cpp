// URL records (prefetched links, configuration and master URLs, ICP) and
// the encodings that travel with URLs: form encoding both ways, HTML
// escaping, path links, and the FTP PORT notation of a PASV reply.

#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/encode.h"
#include "core/url.h"
#include "fuzz_support.h"

namespace {

bool is_stripped(const char* text) {
    for (const char* p = text; *p != '\0'; p++)
        if (static_cast<signed char>(*p) <= ' ') return false;
    return true;
}

bool is_lower_case(const char* text) {
    for (const char* p = text; *p != '\0'; p++)
        if (*p >= 'A' && *p <= 'Z') return false;
    return true;
}

void check_url(const char* text) {
    URL* url = url_parse(text);
    if (url == NULL) return;
    FUZZ_CHECK(url->protocol != NULL && url->host != NULL && url->file != NULL);
    FUZZ_CHECK((url->username == NULL) == (url->password == NULL));
    if (url->username != NULL) {
        FUZZ_CHECK(strlen(url->username) <= URL_CREDENTIAL_MAX && strlen(url->password) <= URL_CREDENTIAL_MAX);
    }
    FUZZ_CHECK(url->host[0] != '\0' && is_stripped(url->host) && is_lower_case(url->host));
    FUZZ_CHECK(is_lower_case(url->protocol));
    FUZZ_CHECK(is_stripped(url->file) && strlen(url->file) <= URL_PATH_MAX);
    FUZZ_CHECK(url->port >= 0 && url->port <= 65535);
    char* created = url_create(url);
    FUZZ_CHECK(strlen(created) <= URL_MAX_LENGTH);
    free(created);
    FUZZ_CHECK(urlcmp(url, url) == 1);
    url_free(url);
}

void check_form_coding(const char* text) {
    char* encoded = url_encode(text, static_cast<size_t>(-1));
    char* decoded = url_decode(encoded, static_cast<size_t>(-1));
    FUZZ_CHECK(strcmp(decoded, text) == 0);
    free(decoded);
    free(encoded);
    size_t half = strlen(text) / 2;
    free(url_decode(text, half));
    free(url_decode(text, static_cast<size_t>(-1)));
    free(url_encode(text, half));
}

void check_html(const char* text) {
    for (int flags = 0; flags <= (HTML_LINE_BREAKS | HTML_SPACES | HTML_SCRIPT_QUOTE); flags++) {
        char* html = string_to_html(text, flags);
        FUZZ_CHECK(strchr(html, '<') == NULL || (flags & HTML_LINE_BREAKS));
        free(html);
    }
    // A path's links repeat every level before it, so the page grows with
    // the square of the path: paths are never longer than this.
    free(path_to_url(std::string(text, strnlen(text, URL_PATH_MAX)).c_str()));
}

void check_ftp_port(const char* text) {
    isip(text);
    struct sockaddr_in* address = ftpport_parse(text);
    if (address == NULL) return;
    char* written = ftpport_create(address);
    struct sockaddr_in* again = ftpport_parse(written);
    FUZZ_CHECK(again != NULL);
    FUZZ_CHECK(again->sin_addr.s_addr == address->sin_addr.s_addr && again->sin_port == address->sin_port);
    free(again);
    free(written);
    free(address);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init();
    std::string bytes = fuzz_bytes(data, size);
    const char* text = bytes.c_str();
    check_url(text);
    check_form_coding(text);
    check_html(text);
    check_ftp_port(text);
    char* fixed = url_path_fix(text);
    FUZZ_CHECK(is_stripped(fixed) && strlen(fixed) <= URL_PATH_MAX && strchr(fixed, '#') == NULL);
    free(fixed);
    int port = 0;
    if (url_port_parse(text, text + strlen(text), &port)) FUZZ_CHECK(port >= 1 && port <= 65535);
    return 0;
}
