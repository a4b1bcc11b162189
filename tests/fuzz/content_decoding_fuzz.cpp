// Content decoding of bodies servers send with "gzip" or "deflate", with a
// small limit so that bombs are cut off early; and the input itself coded
// and decoded again.

#include <cstring>
#include <string>

#include "core/filebuf.h"
#include "fuzz_support.h"

namespace {

constexpr int64_t DECODE_LIMIT = 65536;

std::string content(const Filebuf& buf) { return std::string(buf.data != NULL ? buf.data : "", buf.size); }

void check_decoding(const std::string& body, int coding) {
    Filebuf buf;
    buf.Add(body.data(), static_cast<int64_t>(body.size()));
    if (buf.Uncompress(coding, DECODE_LIMIT) == 1)
        FUZZ_CHECK(buf.size <= DECODE_LIMIT);
    else
        FUZZ_CHECK(content(buf) == body);
}

void check_round_trip(const std::string& body, int coding) {
    Filebuf buf;
    buf.Add(body.data(), static_cast<int64_t>(body.size()));
    FUZZ_CHECK(buf.Compress(coding) == 1);
    FUZZ_CHECK(buf.Uncompress(coding, static_cast<int64_t>(body.size())) == 1);
    FUZZ_CHECK(content(buf) == body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init();
    std::string body = fuzz_bytes(data, size);
    for (int coding : {ENCODING_GZIP, ENCODING_DEFLATE}) {
        check_decoding(body, coding);
        check_round_trip(body, coding);
    }
    return 0;
}
