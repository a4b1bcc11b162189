// Base64 as Basic and NTLM authorization headers and the categorisation
// cache carry it (with the NTLM message type read from such a header), and
// the Blowfish login token a browser sends back in its cookie. For the
// token the first line of the input is the key, the rest the text.

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/blowfish.h"
#include "features/access/ntlm_talk.h"
#include "fuzz_support.h"

namespace {

void check_decoding(const char* text) {
    size_t length = strlen(text);
    // Exactly enough room, a little less, and none.
    for (size_t capacity : {length, length / 2, static_cast<size_t>(0)}) {
        std::vector<char> out(capacity + 1);
        long decoded = from64tobits(out.data(), text, capacity);
        FUZZ_CHECK(decoded >= -1 && decoded <= static_cast<long>(capacity));
    }
}

void check_round_trip(const std::string& bytes) {
    std::vector<unsigned char> encoded(4 * ((bytes.size() + 2) / 3) + 1);
    to64frombits(encoded.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    std::vector<char> decoded(bytes.size() + 1);
    long length = from64tobits(decoded.data(), reinterpret_cast<const char*>(encoded.data()), bytes.size());
    // The empty text decodes to nothing only when it is empty.
    if (bytes.empty()) return;
    FUZZ_CHECK(length == static_cast<long>(bytes.size()));
    FUZZ_CHECK(memcmp(decoded.data(), bytes.data(), bytes.size()) == 0);
}

void check_token(const std::string& key, const std::string& text) {
    char* plain = blowfish_decrypt(key.c_str(), text.c_str());
    free(plain);
    char* token = blowfish_encrypt(key.c_str(), text.c_str());
    char* again = blowfish_decrypt(key.c_str(), token);
    FUZZ_CHECK(strcmp(again, text.c_str()) == 0);
    free(again);
    free(token);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init();
    std::string bytes = fuzz_bytes(data, size);
    check_decoding(bytes.c_str());
    check_round_trip(bytes);
    ntlm_parse_msg_type(bytes.c_str());
    int type = ntlm_get_msg_type(bytes.c_str());
    FUZZ_CHECK(type >= 0 && type <= 3);
    FuzzSplit parts = fuzz_split(bytes);
    check_token(parts.first, parts.second);
    return 0;
}
