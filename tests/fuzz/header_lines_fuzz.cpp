// Header lines alone, after a start line the parsers never look at, added
// to a fresh record and to one that already holds lines of a request.

#include <string>

#include "engine/http/header.h"
#include "fuzz_support.h"

namespace {

void parse_into(HEADER* header, const std::string& text) {
    if (http_header_list_parse(header, text.c_str()) != 1) return;
    FUZZ_CHECK(!(header->chunked == 1 && (header->flags & HEADER_HAS_LENGTH)));
    for (const HTTP_HEADER& line : header->headers) {
        FUZZ_CHECK(!line.name.empty());
        FUZZ_CHECK(line.name.find_first_of(" \t\r\n:") == std::string::npos);
        FUZZ_CHECK(line.value.find_first_of("\r\n") == std::string::npos);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init();
    std::string text = fuzz_bytes(data, size);
    HEADER* fresh = header_new();
    parse_into(fresh, text);
    http_header_free(fresh);

    HEADER* request = http_header_parse_request("GET / HTTP/1.1\r\nContent-Length: 5\r\nHost: a\r\n\r\n");
    FUZZ_CHECK(request != NULL);
    parse_into(request, text);
    http_header_free(request);
    return 0;
}
