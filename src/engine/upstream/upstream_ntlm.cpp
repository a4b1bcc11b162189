#include "engine/upstream/upstream_ntlm.h"

#include <ntlm.h>
#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/base64.h"
#include "engine/upstream/upstream_auth.h"

namespace {

// libntlm keeps no state we could give each thread: one call at a time.
pthread_mutex_t ntlm_mutex = PTHREAD_MUTEX_INITIALIZER;

constexpr unsigned char NTLM_SIGNATURE[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
constexpr uint32_t NTLM_CHALLENGE_TYPE = 2;
// Offsets in a challenge message as it travels (little-endian fields).
constexpr size_t CHALLENGE_TYPE_AT = 8;
constexpr size_t CHALLENGE_DOMAIN_LENGTH_AT = 12;
constexpr size_t CHALLENGE_DOMAIN_OFFSET_AT = 16;
// A challenge fills libntlm's structure from its first byte: at least the
// fixed part, at most up to the end of its buffer (never into the count
// libntlm keeps behind it).
constexpr size_t CHALLENGE_FIXED = offsetof(tSmbNtlmAuthChallenge, buffer);
constexpr size_t CHALLENGE_MAX = offsetof(tSmbNtlmAuthChallenge, bufIndex);

uint16_t little16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

uint32_t little32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// Decodes the upstream's challenge into libntlm's structure: false unless
// it is a whole challenge message whose domain lies inside it.
bool challenge_decode(const char* text, tSmbNtlmAuthChallenge* challenge) {
    memset(challenge, 0, sizeof(*challenge));
    long length = from64tobits(reinterpret_cast<char*>(challenge), text, CHALLENGE_MAX);
    if (length < static_cast<long>(CHALLENGE_FIXED)) return false;
    const unsigned char* message = reinterpret_cast<const unsigned char*>(challenge);
    if (memcmp(message, NTLM_SIGNATURE, sizeof(NTLM_SIGNATURE)) != 0) return false;
    if (little32(message + CHALLENGE_TYPE_AT) != NTLM_CHALLENGE_TYPE) return false;
    uint64_t domain_end = static_cast<uint64_t>(little32(message + CHALLENGE_DOMAIN_OFFSET_AT)) +
                          little16(message + CHALLENGE_DOMAIN_LENGTH_AT);
    return domain_end <= static_cast<uint64_t>(length);
}

}  // namespace

char* ntlm_negotiate_credentials(const char* user, const char* domain) {
    if (user == NULL) return NULL;
    tSmbNtlmAuthRequest request;
    pthread_mutex_lock(&ntlm_mutex);
    buildSmbNtlmAuthRequest(&request, user, domain != NULL ? domain : "");
    pthread_mutex_unlock(&ntlm_mutex);
    return credentials_text("NTLM", &request, SmbLength(&request));
}

char* ntlm_authenticate_credentials(const char* challenge, const char* user, const char* password) {
    if (challenge == NULL || user == NULL || password == NULL) return NULL;
    tSmbNtlmAuthChallenge decoded;
    if (!challenge_decode(challenge, &decoded)) return NULL;
    tSmbNtlmAuthResponse response;
    pthread_mutex_lock(&ntlm_mutex);
    buildSmbNtlmAuthResponse(&decoded, &response, user, password);
    pthread_mutex_unlock(&ntlm_mutex);
    return credentials_text("NTLM", &response, SmbLength(&response));
}
