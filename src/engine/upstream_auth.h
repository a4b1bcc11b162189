#pragma once
// Credentials for an upstream proxy that answers 407: the texts of the
// Proxy-Authorization values the proxy sends in place of its client's.

#include <cstddef>

// "<scheme> " followed by the base64 of `length` bytes; a heap string.
char* credentials_text(const char* scheme, const void* data, size_t length);

// "Basic " and the base64 of "user:password", a missing part counting as
// empty; a heap string.
char* basic_credentials(const char* user, const char* password);
