// Response heads as servers send them: the response parser, then the head
// written towards the client and read again.

#include <string>

#include "engine/http/header.h"
#include "fuzz_support.h"
#include "header_roundtrip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init();
    std::string text = fuzz_bytes(data, size);
    HEADER* response = http_header_parse_response(text.c_str());
    if (response == NULL) return 0;
    FUZZ_CHECK(response->type == HEADER_RESPONSE);
    FUZZ_CHECK(response->code >= 100 && response->code <= 599);
    FUZZ_CHECK(response->raw != NULL);
    FUZZ_CHECK(!(response->chunked == 1 && (response->flags & HEADER_HAS_LENGTH)));
    HEADER* again = reparsed(response, HEADER_SEND_CLIENT, http_header_parse_response, true);
    FUZZ_CHECK(again->code == response->code);
    http_header_free(again);
    http_header_free(response);
    return 0;
}
