#include "core/filebuf.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "core/compat.h"
#include "core/log.h"
#include "core/mem.h"
#include "core/misc.h"
#include "core/options.h"

namespace {

// Addf formats into a local buffer of this size, terminator included.
constexpr int ADDF_BUFFER = 8192;

// Coding streams through one stack block of this size.
constexpr int CODING_BLOCK = 8192;
constexpr int COMPRESSION_LEVEL = 9;
constexpr int MEMORY_LEVEL = 9;
constexpr int RAW_WINDOW = -15;
constexpr int ZLIB_WINDOW = 15;
constexpr int GZIP_WINDOW = 15 + 16;

// zlib counts bytes in 32 bits and write() may stop short of 2 GiB: larger
// contents go through in slices.
constexpr int64_t IO_SLICE = INT64_C(1) << 30;

// Magic, method 8, no flags, modification time 0, no extra flags, Unix.
constexpr unsigned char GZIP_HEADER[10] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03};

int64_t round_up_to_chunk(int64_t n) {
    if (n > INT64_MAX - BUFFER_CHUNK) FATAL_ALLOC(SIZE_MAX);
    return (n + BUFFER_CHUNK - 1) / BUFFER_CHUNK * BUFFER_CHUNK;
}

int64_t clamp(int64_t value, int64_t low, int64_t high) { return std::min(std::max(value, low), high); }

// One granule of storage kept per thread for the next buffer. The buffers of
// a request (a head handed to a stage, a page) come and go one granule at a
// time, and to the heap a new block of that size costs more than its use: it
// first merges every small block freed since. Buffer calls never wait, so
// the flows of a loop take turns with it.
class SpareGranule {
public:
    // Buffers that outlive the thread's own objects (those of static
    // objects, at exit) find nothing kept and keep nothing.
    ~SpareGranule() {
        free(block);
        block = NULL;
        closed = true;
    }
    // The kept block, or NULL when there is none.
    char* Take() {
        char* taken = block;
        block = NULL;
        return taken;
    }
    // Keeps the storage unless a block is kept already.
    bool Keep(char* storage) {
        if (closed || block != NULL) return false;
        block = storage;
        return true;
    }

private:
    char* block = NULL;
    bool closed = false;
};

thread_local SpareGranule spare_granule;

// The storage grown or shrunk to `wanted` bytes; a buffer without storage
// takes the kept granule when that is the size it needs.
char* resized_storage(char* data, int64_t wanted) {
    if (data == NULL && wanted == BUFFER_CHUNK) {
        if (char* spare = spare_granule.Take()) return spare;
    }
    return static_cast<char*>(xrealloc(data, static_cast<size_t>(wanted)));
}

void release_storage(char* data, int64_t capacity) {
    if (data != NULL && capacity == BUFFER_CHUNK && spare_granule.Keep(data)) return;
    free(data);
}

}  // namespace

Filebuf::Filebuf() : size(0), capacity(0), data(NULL), mimetype(NULL) {}

Filebuf::~Filebuf() {
    release_storage(data, capacity);
    free(mimetype);
}

// Brings the fields back in line after a user took the bytes over (data set
// to NULL) or wrote a size the storage does not hold.
void Filebuf::settle() {
    if (data == NULL) {
        size = 0;
        capacity = 0;
        return;
    }
    if (size < 0 || size > capacity) {
        putlog(LOG_ERROR, "buffer: size %" PRId64 " outside its storage of %" PRId64 " bytes, clamped", size,
               capacity);
        size = clamp(size, 0, capacity);
    }
}

void Filebuf::Resize(int64_t n) {
    settle();
    if (n < 0) {
        putlog(LOG_ERROR, "buffer: resize to %" PRId64 " bytes refused", n);
        return;
    }
    // Keeping storage that is at most one granule too large spares a buffer
    // that hovers around one size from reallocating again and again.
    if (n == 0 || (data != NULL && capacity >= n && capacity - n <= BUFFER_CHUNK)) {
        size = n;
        return;
    }
    int64_t wanted = round_up_to_chunk(n);
    char* storage = resized_storage(data, wanted);
    if (storage == NULL) FATAL_ALLOC(static_cast<size_t>(wanted));
    data = storage;
    capacity = wanted;
    size = n;
}

void Filebuf::Reserve(int64_t n) {
    settle();
    if (n <= capacity) return;
    char* storage = static_cast<char*>(xrealloc(data, static_cast<size_t>(n)));
    if (storage == NULL) FATAL_ALLOC(static_cast<size_t>(n));
    data = storage;
    capacity = n;
}

void Filebuf::Add(const char* src, int64_t len) {
    // Most adds fit the storage: they need neither the checks nor Resize.
    if (data != NULL && len > 0 && size >= 0 && size <= capacity && len <= capacity - size) {
        memmove(data + size, src, static_cast<size_t>(len));
        size += len;
        return;
    }
    settle();
    if (len <= 0) {
        if (len < 0) putlog(LOG_ERROR, "buffer: add of %" PRId64 " bytes refused", len);
        return;
    }
    if (size > INT64_MAX - len) FATAL_ALLOC(SIZE_MAX);
    // The source may lie in our own storage, which Resize can move.
    bool own_bytes = data != NULL && src >= data && src < data + capacity;
    int64_t source_offset = own_bytes ? src - data : 0;
    int64_t end = size;
    Resize(size + len);
    memmove(data + end, own_bytes ? data + source_offset : src, static_cast<size_t>(len));
}

void Filebuf::Addf(const char* format, ...) {
    char formatted[ADDF_BUFFER];
    va_list args;
    va_start(args, format);
    int length = vsnprintf(formatted, sizeof(formatted), format, args);
    va_end(args);
    if (length < 0) return;
    Add(formatted, std::min(length, ADDF_BUFFER - 1));
}

void Filebuf::Replace(int64_t from, int64_t to, const char* text) {
    settle();
    int64_t start = clamp(from, 0, size);
    int64_t end = clamp(to, start, size);
    if (start != from || end != to) {
        putlog(LOG_ERROR, "buffer: replace of bytes %" PRId64 " to %" PRId64 " of %" PRId64 " clamped", from, to,
               size);
    }
    // A text taken from our own storage would move with it.
    std::string added(text != NULL ? text : "");
    int64_t len = static_cast<int64_t>(added.size());
    int64_t replaced = end - start;
    int64_t old_size = size;
    if (len > replaced) Resize(old_size + len - replaced);
    if (len != replaced) memmove(data + start + len, data + end, static_cast<size_t>(old_size - end));
    if (len < replaced) Resize(old_size + len - replaced);
    if (len > 0) memcpy(data + start, added.data(), static_cast<size_t>(len));
}

void Filebuf::Trim(int64_t n) {
    settle();
    if (n < 0 || n > size) {
        putlog(LOG_ERROR, "buffer: trim of %" PRId64 " bytes from %" PRId64 " clamped", n, size);
        n = clamp(n, 0, size);
    }
    if (n == 0) return;
    memmove(data, data + n, static_cast<size_t>(size - n));
    Resize(size - n);
}

void Filebuf::Shorten() {
    settle();
    if (size >= capacity) return;
    if (size == 0) {
        release_storage(data, capacity);
        data = NULL;
        capacity = 0;
        return;
    }
    char* storage = static_cast<char*>(xrealloc(data, static_cast<size_t>(size)));
    if (storage == NULL) FATAL_ALLOC(static_cast<size_t>(size));
    data = storage;
    capacity = size;
}

void Filebuf::Swap(Filebuf* other) {
    if (other == this) return;
    release_storage(data, capacity);
    data = NULL;
    size = 0;
    capacity = 0;
    if (other == NULL) return;
    other->settle();
    data = other->data;
    size = other->size;
    capacity = other->capacity;
    other->data = NULL;
    other->size = 0;
    other->capacity = 0;
}

Filebuf* Filebuf::Dup() {
    settle();
    Filebuf* copy = new Filebuf;
    if (size == 0) return copy;
    copy->data = static_cast<char*>(xmalloc(static_cast<size_t>(size)));
    if (copy->data == NULL) FATAL_ALLOC(static_cast<size_t>(size));
    memcpy(copy->data, data, static_cast<size_t>(size));
    copy->size = size;
    copy->capacity = size;
    return copy;
}

int64_t Filebuf::Save(int fd) {
    settle();
    int64_t written = 0;
    while (written < size) {
        size_t slice = static_cast<size_t>(std::min(size - written, IO_SLICE));
        ssize_t result = write(fd, data + written, slice);
        if (result < 0 && errno == EINTR) continue;
        if (result <= 0) {
            int error = result < 0 ? errno : EIO;
            putlog(LOG_ERROR, "[system: write:%d:%s], in %s, buffer not saved", error, strerror(error), __func__);
            return -1;
        }
        written += result;
    }
    return written;
}

int64_t Filebuf::Read(const char* path, int64_t limit) {
    int fd = s_open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    settle();
    const int64_t block = BLOCKSIZE > 0 ? BLOCKSIZE : CODING_BLOCK;
    const int64_t start = size;
    int64_t result = 0;
    for (;;) {
        int64_t end = size;
        // Reading straight into the storage; the hysteresis of Resize keeps
        // the spare block from costing a reallocation per read.
        Resize(end + block);
        ssize_t got = read(fd, data + end, static_cast<size_t>(block));
        Resize(end + std::max<ssize_t>(got, 0));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            putlog(LOG_ERROR, "[system: read:%d:%s], in %s, failed reading %s", errno, strerror(errno), __func__, path);
            result = -1;
            break;
        }
        if (size - start > limit) {
            putlog(LOG_ERROR, "buffer: %s holds more than %" PRId64 " bytes, not read", path, limit);
            result = -1;
            break;
        }
        if (got == 0) {
            result = size - start;
            break;
        }
    }
    close(fd);
    if (result < 0) Resize(start);
    return result;
}

static STACK_T* stack_node(const char* line, size_t length) {
    STACK_T* node = static_cast<STACK_T*>(xmalloc(sizeof(STACK_T)));
    if (node == NULL) FATAL_ALLOC(sizeof(STACK_T));
    node->data = static_cast<char*>(xmalloc(length + 1));
    if (node->data == NULL) FATAL_ALLOC(length + 1);
    memcpy(node->data, line, length);
    return node;
}

STACK_T* Filebuf::to_stack() {
    settle();
    if (data == NULL) return NULL;
    STACK_T* first = NULL;
    STACK_T* last = NULL;
    auto append = [&](const char* line, size_t length) {
        STACK_T* node = stack_node(line, length);
        node->prev = last;
        if (last != NULL) last->next = node;
        else first = node;
        last = node;
    };
    const char* position = data;
    const char* end = data + size;
    while (position < end) {
        const char* newline = static_cast<const char*>(memchr(position, '\n', static_cast<size_t>(end - position)));
        if (newline == NULL) newline = end;
        append(position, static_cast<size_t>(newline - position));
        position = newline + 1;
    }
    if (size == 0) append("", 0);
    return first;
}

void stack_free(STACK_T* stack) {
    while (stack != NULL) {
        STACK_T* next = stack->next;
        if (stack->data == NULL) FATAL();
        free(stack->data);
        free(stack);
        stack = next;
    }
}

// ---- content codings ----

void zlib_error(int code) {
    switch (code) {
    case Z_NEED_DICT: putlog(LOG_ERROR, "zlib: dictionary error"); break;
    case Z_BUF_ERROR: putlog(LOG_ERROR, "zlib: buffer error"); break;
    case Z_MEM_ERROR: putlog(LOG_ERROR, "zlib: memory error"); break;
    case Z_DATA_ERROR: putlog(LOG_ERROR, "zlib: data error"); break;
    case Z_STREAM_ERROR: putlog(LOG_ERROR, "zlib: stream error"); break;
    default: putlog(LOG_ERROR, "zlib: unknown error %d", code); break;
    }
}

namespace {

// Hands a content of any size to a zlib stream one slice at a time.
struct SlicedInput {
    const unsigned char* next;
    int64_t left;

    SlicedInput(const char* bytes, int64_t length)
        : next(reinterpret_cast<const unsigned char*>(bytes)), left(length) {}

    void refill(z_stream& stream) {
        if (stream.avail_in != 0 || left == 0) return;
        int64_t slice = std::min(left, IO_SLICE);
        stream.next_in = const_cast<unsigned char*>(next);
        stream.avail_in = static_cast<uInt>(slice);
        next += slice;
        left -= slice;
    }
    bool exhausted(const z_stream& stream) const { return left == 0 && stream.avail_in == 0; }
};

uint32_t crc32_of(const char* bytes, int64_t length) {
    uLong crc = crc32(0L, Z_NULL, 0);
    SlicedInput input(bytes, length);
    z_stream slices{};
    while (!input.exhausted(slices)) {
        input.refill(slices);
        crc = crc32(crc, slices.next_in, slices.avail_in);
        slices.avail_in = 0;
    }
    return static_cast<uint32_t>(crc);
}

void add_le32(Filebuf* out, uint32_t value) {
    unsigned char bytes[4] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                              static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
    out->Add(reinterpret_cast<const char*>(bytes), sizeof(bytes));
}

// Deflates the bytes into out; Z_OK when the stream was finished, else the
// zlib code that stopped it.
int deflate_into(const char* bytes, int64_t length, int window_bits, Filebuf* out) {
    z_stream stream{};
    int code = deflateInit2(&stream, COMPRESSION_LEVEL, Z_DEFLATED, window_bits, MEMORY_LEVEL, Z_DEFAULT_STRATEGY);
    if (code != Z_OK) return code;
    SlicedInput input(bytes, length);
    unsigned char block[CODING_BLOCK];
    do {
        input.refill(stream);
        stream.next_out = block;
        stream.avail_out = sizeof(block);
        code = deflate(&stream, input.left == 0 ? Z_FINISH : Z_NO_FLUSH);
        out->Add(reinterpret_cast<const char*>(block), sizeof(block) - stream.avail_out);
    } while (code == Z_OK);
    deflateEnd(&stream);
    return code == Z_STREAM_END ? Z_OK : code;
}

enum InflateStatus { INFLATED, INFLATE_FAILED, INFLATE_TOO_LARGE };

struct InflateResult {
    InflateStatus status;
    int code;          // the zlib code behind INFLATE_FAILED; Z_OK for a stream cut short
    int64_t consumed;  // input bytes read before it stopped
};

// Inflates the bytes into out, never letting out pass limit bytes. The whole
// input must be consumed by complete streams: several when multi_member (gzip
// members one after another), else exactly one.
InflateResult inflate_into(const char* bytes, int64_t length, int window_bits, bool multi_member, int64_t limit,
                           Filebuf* out) {
    z_stream stream{};
    int code = inflateInit2(&stream, window_bits);
    if (code != Z_OK) return {INFLATE_FAILED, code, 0};
    SlicedInput input(bytes, length);
    unsigned char block[CODING_BLOCK];
    InflateResult result{INFLATE_FAILED, Z_OK, 0};
    for (;;) {
        input.refill(stream);
        stream.next_out = block;
        stream.avail_out = sizeof(block);
        code = inflate(&stream, Z_NO_FLUSH);
        int64_t produced = static_cast<int64_t>(sizeof(block) - stream.avail_out);
        if (produced > limit - out->size) {
            result = {INFLATE_TOO_LARGE, Z_OK, 0};
            break;
        }
        out->Add(reinterpret_cast<const char*>(block), produced);
        if (code == Z_OK) continue;
        if (code == Z_STREAM_END && input.exhausted(stream)) {
            result = {INFLATED, Z_OK, 0};
            break;
        }
        if (code == Z_STREAM_END && multi_member) {
            code = inflateReset(&stream);
            if (code == Z_OK) continue;
        }
        // Bytes after the last stream are not part of the content.
        if (code == Z_STREAM_END) code = Z_DATA_ERROR;
        // No progress without more input: the stream was cut short.
        if (code == Z_BUF_ERROR && input.exhausted(stream)) code = Z_OK;
        result = {INFLATE_FAILED, code, length - input.left - stream.avail_in};
        break;
    }
    inflateEnd(&stream);
    return result;
}

bool known_coding(int coding) { return coding == ENCODING_GZIP || coding == ENCODING_DEFLATE; }

}  // namespace

int Filebuf::Compress(int coding) {
    settle();
    if (!known_coding(coding)) {
        zlib_error(Z_STREAM_ERROR);
        return 0;
    }
    Filebuf coded;
    // The gzip wrapper is written here rather than by zlib so that its
    // header bytes stay fixed whatever the compression level.
    if (coding == ENCODING_GZIP) coded.Add(reinterpret_cast<const char*>(GZIP_HEADER), sizeof(GZIP_HEADER));
    int code = deflate_into(data, size, coding == ENCODING_GZIP ? RAW_WINDOW : ZLIB_WINDOW, &coded);
    if (code != Z_OK) {
        zlib_error(code);
        return 0;
    }
    if (coding == ENCODING_GZIP) {
        add_le32(&coded, crc32_of(data, size));
        add_le32(&coded, static_cast<uint32_t>(size));
    }
    Swap(&coded);
    return 1;
}

int Filebuf::Uncompress(int coding, int64_t limit) {
    settle();
    if (!known_coding(coding)) {
        zlib_error(Z_STREAM_ERROR);
        return 0;
    }
    limit = std::max<int64_t>(limit, 0);
    Filebuf plain;
    InflateResult result;
    if (coding == ENCODING_GZIP) {
        // zlib reads the gzip header itself (name, comment, extra field and
        // header CRC included) and checks each member's CRC and length.
        result = inflate_into(data, size, GZIP_WINDOW, true, limit, &plain);
    } else {
        // Servers send "deflate" both zlib-wrapped, as HTTP defines it, and raw.
        result = inflate_into(data, size, ZLIB_WINDOW, false, limit, &plain);
        if (result.status == INFLATE_FAILED) {
            plain.Resize(0);
            InflateResult wrapped = result;
            result = inflate_into(data, size, RAW_WINDOW, false, limit, &plain);
            // The attempt that read further knows best why the body is bad.
            if (result.status == INFLATE_FAILED && wrapped.consumed > result.consumed) result = wrapped;
        }
    }
    if (result.status == INFLATE_TOO_LARGE) {
        putlog(LOG_ERROR, "zlib: decoded content would pass %" PRId64 " bytes, not decoded", limit);
        return 0;
    }
    if (result.status == INFLATE_FAILED) {
        zlib_error(result.code);
        return 0;
    }
    Swap(&plain);
    return 1;
}
