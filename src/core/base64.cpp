#include "core/base64.h"

namespace {

const char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int INVALID = -1;
constexpr int PADDING = -2;

// The 6-bit value of an alphabet character; PADDING for "=" where allowed;
// INVALID for anything else, bytes from 0x80 included.
int digit_value(char c, bool padding_allowed) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    if (c == '=' && padding_allowed) return PADDING;
    return INVALID;
}

// Reads one group of four characters; false on an invalid character, a short
// group or padding followed by a digit. The checks run in order so that a
// terminator inside the group stops the reading there.
bool read_group(const char* in, int digits[4]) {
    for (int i = 0; i < 4; i++) {
        digits[i] = digit_value(in[i], i >= 2);
        if (digits[i] == INVALID) return false;
    }
    return !(digits[2] == PADDING && digits[3] != PADDING);
}

}  // namespace

void to64frombits(unsigned char* out, const unsigned char* in, size_t len) {
    for (; len >= 3; len -= 3, in += 3) {
        *out++ = ALPHABET[in[0] >> 2];
        *out++ = ALPHABET[(in[0] & 0x03) << 4 | in[1] >> 4];
        *out++ = ALPHABET[(in[1] & 0x0f) << 2 | in[2] >> 6];
        *out++ = ALPHABET[in[2] & 0x3f];
    }
    if (len > 0) {
        unsigned char second = len > 1 ? in[1] : 0;
        *out++ = ALPHABET[in[0] >> 2];
        *out++ = ALPHABET[(in[0] & 0x03) << 4 | second >> 4];
        *out++ = len > 1 ? ALPHABET[(second & 0x0f) << 2] : '=';
        *out++ = '=';
    }
    *out = '\0';
}

long from64tobits(char* out, const char* in, size_t capacity) {
    if (in[0] == '+' && in[1] == ' ') in += 2;
    if (*in == '\r') return 0;
    size_t count = 0;
    for (;;) {
        int d[4];
        if (!read_group(in, d)) return -1;
        in += 4;
        size_t decoded = d[2] == PADDING ? 1 : d[3] == PADDING ? 2 : 3;
        unsigned bits = 0;
        for (int i = 0; i < 4; i++) bits = bits << 6 | (d[i] == PADDING ? 0 : d[i]);
        unsigned char bytes[3] = {static_cast<unsigned char>(bits >> 16), static_cast<unsigned char>(bits >> 8),
                                  static_cast<unsigned char>(bits)};
        if (decoded > capacity - count) return -1;
        for (size_t i = 0; i < decoded; i++) out[count++] = static_cast<char>(bytes[i]);
        if (decoded < 3 || *in == '\0' || *in == '\r') return static_cast<long>(count);
    }
}
