#pragma once
// Answers to an upstream proxy's 407: the proxy authenticates itself with
// the upstream's user and password (CONNECTION_T.proxy_user,
// proxy_password and, for NTLM, proxy_domain) and sends the request again.
// The credential text goes out as CONNECTION_T.proxy_authorization, in
// place of the client's Proxy-Authorization, and lives until the answer to
// that send has been read.

#include <cstddef>

struct CONNECTION_T;

// What answering a 407 came to.
constexpr int PROXY_AUTH_NONE = 0;     // no answer could be given: the 407 is untouched
constexpr int PROXY_AUTH_SENT = 1;     // the request went again with credentials: its answer comes next
constexpr int PROXY_AUTH_FAILED = -1;  // the exchange broke after the 407 was taken: the server connection is spent

// Answers the 407 in CONNECTION_T.response. NTLM is chosen when the
// upstream offers exactly "NTLM" and a user and password are configured;
// else Basic when it offers a scheme beginning with "Basic" and a user is
// configured. A request whose body streams from the client cannot be sent
// again: its 407 is left to go on, and neither side of the connection is
// kept.
int proxy_authenticate(CONNECTION_T* connection);

// Each takes the 407's body and sends the request again with credentials;
// PROXY_AUTH_SENT or PROXY_AUTH_FAILED. NTLM first asks for the upstream's
// challenge on the same connection (a request with a body asks as a GET
// without it); an answer that is not a challenge is left to be read as the
// upstream's answer to the request.
int send_basic_response(CONNECTION_T* connection);
int send_ntlm_response(CONNECTION_T* connection);

// Forgets the credential text once its answer has been read.
void proxy_credentials_drop(CONNECTION_T* connection);

// "<scheme> " followed by the base64 of `length` bytes; a heap string.
char* credentials_text(const char* scheme, const void* data, size_t length);

// "Basic " and the base64 of "user:password", a missing part counting as
// empty; a heap string.
char* basic_credentials(const char* user, const char* password);
