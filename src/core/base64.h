#pragma once
// Standard base64 (RFC 4648 alphabet with "=" padding), for Basic and NTLM
// authentication headers and the categorisation service's cache file.

#include <cstddef>

// Writes the base64 text of len bytes and a terminator into out, which has
// room for 4 * ceil(len / 3) + 1 bytes.
void to64frombits(unsigned char* out, const unsigned char* in, size_t len);

// Decodes the text into out (at most capacity bytes, no terminator added) and
// returns the number of bytes, or -1 when the text is not valid base64 or
// would decode to more than capacity bytes. A leading "+ " is skipped;
// decoding stops at the terminator, a carriage return or padding.
long from64tobits(char* out, const char* in, size_t capacity);
