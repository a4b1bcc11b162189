#pragma once
// A head the parsers accept is written onward by the serialiser; what it
// writes must frame the body the same way when it is read again, or the
// proxy and the next reader could disagree about where a message ends.

#include <string>

#include "core/filebuf.h"
#include "engine/http/header.h"
#include "engine/net/connection.h"
#include "fuzz_support.h"

inline std::string serialised(const HEADER* header, int mode) {
    CONNECTION_T* connection = fuzz_connection();
    Filebuf buf;
    header_send_filebuf(&buf, header, connection, mode);
    fuzz_connection_free(connection);
    return std::string(buf.data != NULL ? buf.data : "", static_cast<size_t>(buf.size));
}

// The second word of the first line.
inline std::string start_line_target(const std::string& text) {
    size_t begin = text.find(' ');
    if (begin == std::string::npos) return std::string();
    size_t end = text.find(' ', begin + 1);
    return text.substr(begin + 1, end == std::string::npos ? std::string::npos : end - begin - 1);
}

// An answer whose status has no body is written with no framing at all.
inline void check_same_framing(const HEADER* original, const HEADER* again) {
    if (original->type == HEADER_RESPONSE && !status_has_body(original->code)) {
        FUZZ_CHECK(again->chunked == 0 && !(again->flags & HEADER_HAS_LENGTH));
        return;
    }
    FUZZ_CHECK(again->chunked == original->chunked);
    FUZZ_CHECK((again->flags & HEADER_HAS_LENGTH) == (original->flags & HEADER_HAS_LENGTH));
    if (original->flags & HEADER_HAS_LENGTH) FUZZ_CHECK(again->content_length == original->content_length);
}

// Serialises in `mode` and reads the text with `parse`. A head that must
// be accepted again is; an accepted one frames its body the same way. The
// new record is returned for further checks (the caller frees it).
inline HEADER* reparsed(const HEADER* header, int mode, HEADER* (*parse)(const char*), bool must_parse) {
    std::string text = serialised(header, mode);
    FUZZ_CHECK(header_length(text.c_str(), -1) == static_cast<int64_t>(text.size()));
    HEADER* again = parse(text.c_str());
    if (must_parse) FUZZ_CHECK(again != NULL);
    if (again != NULL) check_same_framing(header, again);
    return again;
}
