// Content codings between client, proxy and server: the client's
// Accept-Encoding and the server's Content-Encoding values (the first line
// of the input), and the decoder that inflates a coded body (the rest) as
// it streams. However the body is cut into pieces, it decodes to the same
// bytes with the same outcome as when it comes whole; a body this proxy
// codes decodes to itself.

#include <cctype>
#include <string>

#include "core/filebuf.h"
#include "engine/http/content_coding.h"
#include "fuzz_support.h"

namespace {

constexpr int64_t DECODE_LIMIT = 65536;

std::string content(const Filebuf& buf) { return std::string(buf.data != NULL ? buf.data : "", buf.size); }

std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return text;
}

void check_values(const std::string& value) {
    for (const char* coding : {"gzip", "deflate", "br", "*"}) {
        bool allows = accept_encoding_allows(value.c_str(), coding);
        // Empty list elements and the case of names change nothing.
        FUZZ_CHECK(accept_encoding_allows((value + ", ,").c_str(), coding) == allows);
        FUZZ_CHECK(accept_encoding_allows(value.c_str(), upper(coding).c_str()) == allows);
    }
    int coding = content_coding_of(value.c_str());
    FUZZ_CHECK(coding == -1 || coding == ENCODING_GZIP || coding == ENCODING_DEFLATE);
    FUZZ_CHECK(content_coding_of((" \t" + upper(value) + " ").c_str()) == coding);
}

struct Decoded {
    bool fed;
    bool complete;
    bool too_large;
    std::string bytes;
};

// The body fed in pieces of `piece` bytes (0: whole).
Decoded decode(const std::string& body, int coding, size_t piece, int64_t limit) {
    Inflater inflater(coding, limit);
    Filebuf out;
    bool fed = true;
    size_t step = piece == 0 ? body.size() : piece;
    for (size_t at = 0; at < body.size() && fed; at += step) {
        size_t length = body.size() - at < step ? body.size() - at : step;
        fed = inflater.Feed(body.data() + at, static_cast<int64_t>(length), &out);
    }
    FUZZ_CHECK(out.size <= limit);
    return Decoded{fed, inflater.Complete(), inflater.TooLarge(), content(out)};
}

void check_decoding(const std::string& body, int coding) {
    Decoded whole = decode(body, coding, 0, DECODE_LIMIT);
    for (size_t piece : {1, 2, 7, 4096}) {
        Decoded cut = decode(body, coding, piece, DECODE_LIMIT);
        FUZZ_CHECK(cut.fed == whole.fed && cut.complete == whole.complete && cut.too_large == whole.too_large);
        // Past a failure, pieces may have brought less of the body in.
        if (whole.fed) FUZZ_CHECK(cut.bytes == whole.bytes);
    }
}

void check_round_trip(const std::string& body, int coding) {
    Filebuf buf;
    buf.Add(body.data(), static_cast<int64_t>(body.size()));
    FUZZ_CHECK(buf.Compress(coding) == 1);
    Decoded decoded = decode(content(buf), coding, 3, static_cast<int64_t>(body.size()));
    FUZZ_CHECK(decoded.fed && decoded.complete && decoded.bytes == body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init();
    FuzzSplit parts = fuzz_split(fuzz_bytes(data, size));
    check_values(parts.first.c_str());
    for (int coding : {ENCODING_GZIP, ENCODING_DEFLATE}) {
        check_decoding(parts.second, coding);
        check_round_trip(parts.second, coding);
    }
    return 0;
}
