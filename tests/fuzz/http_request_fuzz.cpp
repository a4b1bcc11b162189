// Request heads as clients send them: the request parser, then the head
// written onward towards an origin server or an upstream proxy and read again.

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/encode.h"
#include "core/url.h"
#include "engine/http/header.h"
#include "fuzz_support.h"
#include "header_roundtrip.h"

namespace {

void check_request(const HEADER* request) {
    FUZZ_CHECK(request->method != NULL && request->protocol != NULL && request->file != NULL);
    FUZZ_CHECK(request->raw != NULL);
    FUZZ_CHECK(strlen(request->method) <= HEADER_METHOD_MAX);
    FUZZ_CHECK(!(request->chunked == 1 && (request->flags & HEADER_HAS_LENGTH)));
    if (request->type != HEADER_ORIGIN_REQUEST) {
        FUZZ_CHECK(request->host != NULL && request->host[0] != '\0' && request->url != NULL);
        // A scheme without a default port and no port given leaves 0.
        FUZZ_CHECK(request->port >= 0 && request->port <= 65535);
        if (!(request->flags & HEADER_DEFAULT_PORT)) FUZZ_CHECK(request->port >= 1);
    }
}

// The credentials of an absolute target go out URL-encoded, which can
// make them longer than a reader takes.
bool credentials_fit_when_encoded(const HEADER* request) {
    if (request->username == NULL || request->password == NULL) return true;
    bool fit = true;
    for (const char* part : {request->username, request->password}) {
        char* encoded = url_encode(part, static_cast<size_t>(-1));
        fit = fit && strlen(encoded) <= URL_CREDENTIAL_MAX;
        free(encoded);
    }
    return fit;
}

// Whether a reader of this proxy's kind must take the head written towards
// an upstream proxy: not when the target grew past what a reader takes (the
// port is written out, credentials are encoded), nor for a scheme without a
// default port, which goes out with port 0.
bool proxy_form_must_parse(const HEADER* request) {
    std::string target = start_line_target(serialised(request, HEADER_SEND_PROXY));
    return request->port != 0 && credentials_fit_when_encoded(request) && target.size() <= HEADER_TARGET_MAX;
}

void check_written_onward(const HEADER* request) {
    // Towards an origin server the target is the path alone; a CONNECT never
    // goes there.
    if (request->type != HEADER_CONNECT) {
        HEADER* again = reparsed(request, HEADER_SEND_ORIGIN, http_header_parse_request, true);
        FUZZ_CHECK(again->type == HEADER_ORIGIN_REQUEST);
        FUZZ_CHECK(strcmp(again->method, request->method) == 0);
        http_header_free(again);
    }
    // Towards an upstream proxy the target is absolute; an origin-form
    // request is completed from its Host line before it goes there. The
    // next proxy must see the host this one checked.
    if (request->type != HEADER_ORIGIN_REQUEST) {
        HEADER* again = reparsed(request, HEADER_SEND_PROXY, http_header_parse_request, proxy_form_must_parse(request));
        if (again != NULL) {
            FUZZ_CHECK(again->type == request->type);
            FUZZ_CHECK(again->port == request->port);
            FUZZ_CHECK(strcmp(again->host, request->host) == 0);
        }
        http_header_free(again);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init();
    std::string text = fuzz_bytes(data, size);
    HEADER* request = http_header_parse_request(text.c_str());
    if (request == NULL) return 0;
    check_request(request);
    check_written_onward(request);
    HEADER* copy = http_header_dup(request);
    check_same_framing(request, copy);
    http_header_free(copy);
    http_header_free(request);
    return 0;
}
