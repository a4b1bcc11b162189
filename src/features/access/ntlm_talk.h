#pragma once
// The client side of NTLM authentication: the proxy relays the client's
// NTLM messages to the external authentication daemon, which answers with a
// challenge, a user name or a refusal.

struct CONNECTION_T;

// ntlm_communicate results besides the HTTP-style codes 200, 401 and 407.
constexpr int NTLM_DAEMON_UNREACHABLE = -1;

// The message type (1, 2 or 3) of the Base64 text: the little-endian 32-bit
// value at byte 8 of the decoded message; 0 when it is shorter than 12 bytes
// or does not decode.
int ntlm_parse_msg_type(const char* b64);
// The type of the message after the first blank of a credentials header
// value ("NTLM TlRMTVNT..."); 0 for a missing value, one without a blank,
// or any other type.
int ntlm_get_msg_type(const char* header_value);

// Exchanges the request's NTLM message with the daemon: 200 = the user is
// authenticated, 401 = a challenge was stored, 407 = another failure,
// NTLM_DAEMON_UNREACHABLE = the daemon's socket cannot be reached.
int ntlm_communicate(CONNECTION_T* connection);
