#include "features/access/ntlm_talk.h"

#include <cstdint>
#include <cstring>

#include "core/base64.h"

namespace {

// The decoded messages the probe reads: longer ones are not NTLM messages
// the daemon would take either.
constexpr size_t NTLM_MESSAGE_MAX = 1092;
constexpr size_t NTLM_TYPE_OFFSET = 8;

}  // namespace

int ntlm_parse_msg_type(const char* b64) {
    unsigned char message[NTLM_MESSAGE_MAX];
    long length = from64tobits(reinterpret_cast<char*>(message), b64, sizeof(message));
    if (length < static_cast<long>(NTLM_TYPE_OFFSET + 4)) return 0;
    const unsigned char* type = message + NTLM_TYPE_OFFSET;
    return static_cast<int>(static_cast<uint32_t>(type[0]) | static_cast<uint32_t>(type[1]) << 8 |
                            static_cast<uint32_t>(type[2]) << 16 | static_cast<uint32_t>(type[3]) << 24);
}

int ntlm_get_msg_type(const char* header_value) {
    if (header_value == NULL) return 0;
    const char* blank = strchr(header_value, ' ');
    if (blank == NULL) return 0;
    int type = ntlm_parse_msg_type(blank + 1);
    return type >= 1 && type <= 3 ? type : 0;
}

int ntlm_communicate(CONNECTION_T*) {
    // TODO(NTLM): the exchange with the authentication daemon over its Unix
    // socket. Until it exists every exchange finds the daemon unreachable, so
    // renewed challenges offer Basic only.
    return NTLM_DAEMON_UNREACHABLE;
}
