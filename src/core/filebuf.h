#pragma once
// The growable byte buffer that carries bodies, pages, templates and built
// strings, with in-place gzip and deflate coding of its whole content.
//
// Users read `size` and `data` directly. A user may take the bytes over by
// copying `data` and setting it to NULL; the buffer then counts as empty and
// no longer frees them.

#include <cstdint>


// The allocation granule: storage grows and shrinks in steps of this size.
constexpr int64_t BUFFER_CHUNK = 65536;

// Content codings. "deflate" is written zlib-wrapped (as HTTP defines it) and
// read zlib-wrapped or, failing that, raw; "gzip" is the gzip member format.
constexpr int ENCODING_DEFLATE = 0;
constexpr int ENCODING_GZIP = 1;

// What Uncompress and Read accept at most when the caller names no limit.
constexpr int64_t FILEBUF_DEFAULT_LIMIT = INT64_C(1) << 30;

// One line of a list of lines, built by Filebuf::to_stack and freed by
// stack_free (core/misc.h).
struct STACK_T {
    STACK_T* next;
    STACK_T* prev;
    char* data;  // the line without its "\n", NUL-terminated
};

class Filebuf {
public:
    int64_t size;      // valid bytes in data
    int64_t capacity;  // bytes allocated for data
    char* data;        // not NUL-terminated; NULL while nothing is stored
    char* mimetype;    // set by templates; never copied, swapped or changed here

    Filebuf();
    ~Filebuf();
    Filebuf(const Filebuf&) = delete;
    Filebuf& operator=(const Filebuf&) = delete;

    void Resize(int64_t n);
    // Storage for exactly n bytes when the buffer holds less, so that a small
    // content known ahead (a head being written) takes no whole granule. A
    // content that outgrows it grows by granules again.
    void Reserve(int64_t n);
    void Add(const char* src, int64_t len);
    // Appends printf-formatted text, at most 8191 characters per call.
    void Addf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Replaces the bytes [from, to) with text; positions outside the content
    // are clamped to it.
    void Replace(int64_t from, int64_t to, const char* text);
    // Drops the first n bytes (all of them when n is larger).
    void Trim(int64_t n);
    void Shorten();
    // Frees the own content and takes over other's, leaving other empty.
    void Swap(Filebuf* other);
    Filebuf* Dup();
    // Writes the whole content; the byte count, or -1 on failure.
    int64_t Save(int fd);
    // Appends the whole file; the byte count, or -1 when it cannot be opened
    // or read or is larger than limit (the content then stays as it was).
    int64_t Read(const char* path, int64_t limit = FILEBUF_DEFAULT_LIMIT);
    STACK_T* to_stack();

    // 1 when the content was replaced by its coding, 0 (content unchanged)
    // on failure.
    int Compress(int coding);
    // 1 when the content was replaced by its decoded form, 0 (content
    // unchanged) when it does not decode whole and verified or would inflate
    // to more than limit bytes (a negative limit counts as 0). Decoding stops
    // at the limit, so the decoded storage never passes it by more than one
    // granule whatever the input.
    int Uncompress(int coding, int64_t limit = FILEBUF_DEFAULT_LIMIT);

private:
    void settle();
};

// Logs a zlib result code at LOG_ERROR.
void zlib_error(int code);
