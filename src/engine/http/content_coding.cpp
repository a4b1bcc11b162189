#include "engine/http/content_coding.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/filebuf.h"
#include "core/log.h"
#include "engine/http/header.h"
#include "engine/net/connection.h"
#include "engine/settings/general.h"

namespace {

using std::string_view;

constexpr int DECODE_BLOCK = 8192;
constexpr int GZIP_WINDOW = 15 + 16;
constexpr int ZLIB_WINDOW = 15;
constexpr int RAW_WINDOW = -15;

string_view trim(string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

bool same_word(string_view a, string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The q-value of one list element's parameters: 1 without one, 0 for a
// value that is not a number between 0 and 1.
double quality_of(string_view parameters) {
    while (!parameters.empty()) {
        size_t semicolon = parameters.find(';');
        string_view parameter = trim(parameters.substr(0, semicolon));
        parameters = semicolon == string_view::npos ? string_view() : parameters.substr(semicolon + 1);
        size_t equals = parameter.find('=');
        if (equals == string_view::npos || !same_word(trim(parameter.substr(0, equals)), "q")) continue;
        std::string value(trim(parameter.substr(equals + 1)));
        char* end = NULL;
        double q = strtod(value.c_str(), &end);
        if (value.empty() || end == NULL || *end != '\0' || !(q >= 0.0) || q > 1.0) return 0.0;
        return q;
    }
    return 1.0;
}

// Calls fn(coding, q) for every element of an Accept-Encoding value.
template <typename Fn>
void for_each_coding(string_view value, Fn fn) {
    while (!value.empty()) {
        size_t comma = value.find(',');
        string_view element = value.substr(0, comma);
        value = comma == string_view::npos ? string_view() : value.substr(comma + 1);
        size_t semicolon = element.find(';');
        string_view coding = trim(element.substr(0, semicolon));
        if (coding.empty()) continue;
        fn(coding, semicolon == string_view::npos ? 1.0 : quality_of(element.substr(semicolon + 1)));
    }
}

const char* coding_name(int coding) { return coding == ENCODING_GZIP ? "gzip" : "deflate"; }

// A zlib wrapper begins with a method byte of deflate and a check sum that
// makes the first two bytes a multiple of 31.
bool has_zlib_wrapper(const unsigned char head[2]) {
    return (head[0] & 0x0f) == Z_DEFLATED && ((head[0] << 8) | head[1]) % 31 == 0;
}

bool may_compress_for(CONNECTION_T* connection) {
    if (connection->flags & CONN_ENCODING_ASKED) return false;
    if (connection->request == NULL || connection->request->accept_encoding == NULL) return false;
    return general_section != NULL && general_section->compressout_get(connection) == 1;
}

}  // namespace

bool accept_encoding_allows(const char* accept_encoding, const char* coding) {
    if (accept_encoding == NULL) return false;
    double named = -1.0, any = -1.0;
    for_each_coding(accept_encoding, [&](string_view listed, double q) {
        if (same_word(listed, coding) && named < 0) named = q;
        if (listed == "*" && any < 0) any = q;
    });
    if (named >= 0) return named > 0;
    return any > 0;
}

int accepts_encoded_content(CONNECTION_T* connection) {
    const char* accept_encoding = connection->request != NULL ? connection->request->accept_encoding : NULL;
    bool accepts = !(connection->flags & CONN_ENCODING_ASKED) &&
                   (accept_encoding_allows(accept_encoding, "gzip") || accept_encoding_allows(accept_encoding, "deflate"));
    if (!accepts) putlog(LOG_DEBUG, "request: client doesn't support encoded content");
    return accepts ? 1 : 0;
}

int content_coding_of(const char* content_encoding) {
    if (content_encoding == NULL) return -1;
    string_view value = trim(content_encoding);
    if (same_word(value, "gzip") || same_word(value, "x-gzip")) return ENCODING_GZIP;
    if (same_word(value, "deflate")) return ENCODING_DEFLATE;
    return -1;
}

// ---- Inflater ----

Inflater::Inflater(int coding, int64_t limit)
    : stream(),
      coding(coding),
      limit(limit < 0 ? 0 : limit),
      produced(0),
      state(WAITING),
      initialised(false),
      head(),
      head_length(0) {}

Inflater::~Inflater() {
    if (initialised) inflateEnd(&stream);
}

bool Inflater::Start() {
    int window = coding == ENCODING_GZIP ? GZIP_WINDOW : (has_zlib_wrapper(head) ? ZLIB_WINDOW : RAW_WINDOW);
    int code = inflateInit2(&stream, window);
    if (code != Z_OK) {
        zlib_error(code);
        state = BROKEN;
        return false;
    }
    initialised = true;
    state = RUNNING;
    return true;
}

bool Inflater::Feed(const char* data, int64_t length, Filebuf* out) {
    if (state == BROKEN || state == TOO_LARGE) return false;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(data);
    if (state == WAITING) {
        while (head_length < 2 && length > 0) {
            head[head_length++] = *bytes++;
            length--;
        }
        if (head_length < 2) return true;
        if (!Start() || !Inflate(head, head_length, out)) return false;
    }
    return Inflate(bytes, length, out);
}

bool Inflater::Inflate(const unsigned char* data, int64_t length, Filebuf* out) {
    unsigned char block[DECODE_BLOCK];
    while (length > 0) {
        if (state == STREAM_ENDED) {
            // Only gzip may carry another member after the first.
            if (coding != ENCODING_GZIP || inflateReset(&stream) != Z_OK) {
                putlog(LOG_ERROR, "zlib: data after the end of the coded body");
                state = BROKEN;
                return false;
            }
            state = RUNNING;
        }
        uInt slice = length > (1 << 30) ? (1u << 30) : static_cast<uInt>(length);
        stream.next_in = const_cast<unsigned char*>(data);
        stream.avail_in = slice;
        int code;
        do {
            stream.next_out = block;
            stream.avail_out = sizeof(block);
            code = inflate(&stream, Z_NO_FLUSH);
            int64_t got = static_cast<int64_t>(sizeof(block) - stream.avail_out);
            if (got > limit - produced) {
                state = TOO_LARGE;
                return false;
            }
            produced += got;
            out->Add(reinterpret_cast<const char*>(block), got);
        } while (code == Z_OK && (stream.avail_in > 0 || stream.avail_out == 0));
        if (code != Z_OK && code != Z_STREAM_END && code != Z_BUF_ERROR) {
            zlib_error(code);
            state = BROKEN;
            return false;
        }
        if (code == Z_STREAM_END) state = STREAM_ENDED;
        int64_t used = static_cast<int64_t>(slice - stream.avail_in);
        data += used;
        length -= used;
    }
    return true;
}

// ---- the codings over a connection ----

int body_encode(Filebuf* body, CONNECTION_T* connection) {
    if (!may_compress_for(connection) || connection->response == NULL) return 0;
    const char* accept_encoding = connection->request->accept_encoding;
    int coding = accept_encoding_allows(accept_encoding, "gzip")      ? ENCODING_GZIP
                 : accept_encoding_allows(accept_encoding, "deflate") ? ENCODING_DEFLATE
                                                                      : -1;
    if (coding < 0) return 0;
    if (!body->Compress(coding)) {
        putlog(LOG_ERROR, "failed to %s encoded file", coding == ENCODING_GZIP ? "gzip" : "deflate");
        return 0;
    }
    putlog(LOG_DEBUG, "%s encoded file", coding_name(coding));
    header_field_set(&connection->response->content_encoding, coding_name(coding));
    return 1;
}

int body_decode(Filebuf* body, CONNECTION_T* connection, int64_t limit, bool* too_large) {
    if (too_large != nullptr) *too_large = false;
    const char* content_encoding = connection->response != NULL ? connection->response->content_encoding : NULL;
    int coding = content_coding_of(content_encoding);
    if (coding < 0) {
        putlog(LOG_WARNING, "unhandled content encoding: %s", content_encoding != NULL ? content_encoding : "");
        return 0;
    }
    Filebuf plain;
    Inflater inflater(coding, limit);
    bool decoded = (body->data == NULL || inflater.Feed(body->data, body->size, &plain)) && inflater.Complete();
    if (!decoded) {
        if (too_large != nullptr) *too_large = inflater.TooLarge();
        putlog(LOG_ERROR, "failed to decompress %s encoded content", coding_name(coding));
        return 0;
    }
    putlog(LOG_DEBUG, "decompressed %s encoded file", coding_name(coding));
    body->Swap(&plain);
    return 1;
}
