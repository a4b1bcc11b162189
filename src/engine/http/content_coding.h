#pragma once
// Content codings between the server, the proxy and the client: what a
// client's Accept-Encoding admits, which coding a Content-Encoding names, and
// a decoder that inflates a gzip or deflate body piece by piece, so that a
// body can be decoded while it streams as well as whole in a buffer.

#include <zlib.h>

#include <cstdint>

#include "core/filebuf.h"

class Filebuf;
struct CONNECTION_T;

// True when the Accept-Encoding value admits the coding: the coding itself,
// or else "*", is listed with a q-value above 0. "gzip;q=0" refuses gzip; a
// coding the value does not name is refused unless "*" admits it. NULL or
// an empty value admits nothing.
bool accept_encoding_allows(const char* accept_encoding, const char* coding);

// 1 when the client can take a gzip or deflate body: its Accept-Encoding
// admits one of them and the proxy did not ask the server for codings on its
// behalf (CONN_ENCODING_ASKED). Every 0 is logged.
int accepts_encoded_content(CONNECTION_T* connection);

// The coding (ENCODING_GZIP, ENCODING_DEFLATE) a Content-Encoding value
// names, "x-gzip" counting as gzip; -1 for anything else, stacked codings
// included.
int content_coding_of(const char* content_encoding);

// Decodes one gzip or deflate body fed to it in pieces. "deflate" is taken
// zlib-wrapped or raw, as its first two bytes say; gzip may come as several
// members. The decoded size is capped: passing the cap stops the decoding.
class Inflater {
public:
    Inflater(int coding, int64_t limit);
    ~Inflater();
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    // Decodes the next coded bytes, appending what they give to out. False
    // once the coding is broken or the cap would be passed.
    bool Feed(const char* data, int64_t length, Filebuf* out);
    // After the last piece: true when the body ended with a whole stream.
    bool Complete() const { return state == STREAM_ENDED; }
    bool TooLarge() const { return state == TOO_LARGE; }

private:
    enum State { WAITING, RUNNING, STREAM_ENDED, BROKEN, TOO_LARGE };

    bool Start();
    bool Inflate(const unsigned char* data, int64_t length, Filebuf* out);

    z_stream stream;
    int coding;
    int64_t limit;
    int64_t produced;
    State state;
    bool initialised;  // the zlib stream was set up and must be ended
    // The first bytes of a deflate body, kept until its wrapper can be told.
    unsigned char head[2];
    int head_length;
};

// The codings of a response body over a connection. body_encode compresses
// it for the client when the general section and the client's own
// Accept-Encoding allow it, and names the coding in the response: 1 when it
// did. body_decode decodes it by the response's Content-Encoding, never to
// more than limit bytes (the content is then unchanged and *too_large set):
// 1 when decoded; the head is left as it is.
int body_encode(Filebuf* body, CONNECTION_T* connection);
int body_decode(Filebuf* body, CONNECTION_T* connection, int64_t limit = FILEBUF_DEFAULT_LIMIT,
                bool* too_large = nullptr);
