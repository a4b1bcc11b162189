#pragma once
// NTLM credentials for an upstream proxy that challenges the proxy itself:
// the negotiate message that opens the exchange and the authenticate
// message that answers the upstream's challenge, each as the text of a
// Proxy-Authorization value ("NTLM " and base64). The messages are built by
// libntlm, which is not reentrant: every call into it holds one
// process-wide mutex.

// The negotiate (type-1) message for the user and domain (none: empty); a
// heap string. NULL without a user.
char* ntlm_negotiate_credentials(const char* user, const char* domain);

// The authenticate (type-3) message answering `challenge`, the base64 text
// after "NTLM " of the upstream's Proxy-Authenticate; a heap string. NULL
// without a user or a password, or when the text is not a challenge
// message: not base64, too short, longer than the message structure holds,
// not of type 2, or naming a domain outside itself.
char* ntlm_authenticate_credentials(const char* challenge, const char* user, const char* password);
