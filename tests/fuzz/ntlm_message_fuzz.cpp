// NTLM messages both ways: the credentials header value a client sends
// (its type probe and the token relayed to the authentication daemon), and
// the challenge an upstream proxy sends, which libntlm answers. The input
// is read both as header text and as the bytes of a message, which travel
// base64-coded.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/base64.h"
#include "engine/upstream/upstream_ntlm.h"
#include "features/access/ntlm_talk.h"
#include "fuzz_support.h"

namespace {

constexpr const char BASE64_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";

std::string decoded(const std::string& text) {
    std::vector<char> bytes(text.size());
    long length = from64tobits(bytes.data(), text.c_str(), bytes.size());
    return length < 0 ? std::string() : std::string(bytes.data(), static_cast<size_t>(length));
}

uint32_t little32(const std::string& bytes, size_t at) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; i--) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// The header value as a client sends it.
void check_header_value(const std::string& value) {
    int type = ntlm_get_msg_type(value.c_str());
    FUZZ_CHECK(type >= 0 && type <= 3);
    std::string token = ntlm_message_token(value.c_str());
    if (token.empty()) return;
    FUZZ_CHECK(value.compare(0, 5, "NTLM ") == 0 && value.compare(5, token.size(), token) == 0);
    FUZZ_CHECK(token.find_first_not_of(BASE64_ALPHABET) == std::string::npos);
    char after = value.c_str()[5 + token.size()];
    FUZZ_CHECK(after == '\0' || after == ' ' || after == '\t' || after == '\r' || after == '\n');
}

// The bytes as a client's message: its type is the 32 bits at byte 8 of a
// message the probe may read.
void check_probe(const std::string& message) {
    int expected = message.size() < 12 || message.size() > NTLM_MESSAGE_MAX
                       ? 0
                       : static_cast<int>(little32(message, 8));
    FUZZ_CHECK(ntlm_parse_msg_type(fuzz_base64(message).c_str()) == expected);
}

// What answers a challenge is "NTLM " and an authenticate message whose
// user field lies inside it.
void check_answer(const char* credentials) {
    if (credentials == NULL) return;
    std::string text = credentials;
    FUZZ_CHECK(text.compare(0, 5, "NTLM ") == 0);
    FUZZ_CHECK(ntlm_get_msg_type(credentials) == 3);
    std::string message = decoded(text.substr(5));
    FUZZ_CHECK(message.size() >= 64);
    uint64_t user_end = static_cast<uint64_t>(little32(message, 40)) + (little32(message, 36) & 0xffff);
    FUZZ_CHECK(user_end <= message.size());
}

void check_challenge(const std::string& text) {
    char* credentials = ntlm_authenticate_credentials(text.c_str(), "alice", "s3cret");
    check_answer(credentials);
    free(credentials);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init();
    std::string bytes = fuzz_bytes(data, size);
    std::string text = bytes.c_str();
    check_header_value(text);
    check_probe(bytes);
    check_challenge(text);
    check_challenge(fuzz_base64(bytes));
    return 0;
}
