#pragma once
// The client side of NTLM authentication: the proxy relays the client's
// NTLM messages to the external authentication daemon, which answers with a
// challenge, a user name or a refusal.

#include <string>

struct CONNECTION_T;

// ntlm_communicate results besides the HTTP-style codes 200, 401 and 407.
constexpr int NTLM_DAEMON_UNREACHABLE = -1;

// The decoded message the type probe reads at most: a longer one is no NTLM
// message the daemon would take.
constexpr size_t NTLM_MESSAGE_MAX = 1092;

// The message type (1, 2 or 3) of the Base64 text: the little-endian 32-bit
// value at byte 8 of the decoded message; 0 when it is shorter than 12 bytes,
// does not decode, or decodes to more than NTLM_MESSAGE_MAX bytes.
int ntlm_parse_msg_type(const char* b64);
// The type of the message after the first blank of a credentials header
// value ("NTLM TlRMTVNT..."); 0 for a missing value, one without a blank,
// or any other type.
int ntlm_get_msg_type(const char* header_value);
// The NTLM message of a credentials header value: the Base64 text after
// "NTLM " up to the first white space; empty when the value does not begin
// so or the text is not Base64.
std::string ntlm_message_token(const char* header_value);

// Exchanges the request's NTLM message with the daemon: 200 = the user is
// authenticated (ntlm_state and ntlm_user set), 401 = a challenge was
// stored or the user was refused, 407 = another failure, and after some
// daemon errors the daemon's own second code; NTLM_DAEMON_UNREACHABLE = the
// daemon's socket cannot be connected. A credentials header that carries no
// NTLM message of type 1 or 3 is not sent: the daemon is only reached, to
// learn whether NTLM can be offered (407 when it can).
int ntlm_communicate(CONNECTION_T* connection);
