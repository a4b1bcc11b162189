#pragma once
// What the fuzz targets share: the process set up as the daemon has it
// before it serves (a worker slot, the global state, a log that writes
// nowhere but its ring), checks that end the run when a promise of the code
// under test is broken, and sockets that deliver an input as a peer would.

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

struct CONNECTION_T;
class Socket;

// Sets the process up once; every target calls it first.
void fuzz_init();

// The input as a string of exactly its bytes, NUL bytes included.
inline std::string fuzz_bytes(const uint8_t* data, size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

// The bytes in base64, as NTLM messages travel in header values.
std::string fuzz_base64(const std::string& bytes);

// The input cut in two at its first line feed (which belongs to neither
// part); without one the whole input is the second part.
struct FuzzSplit {
    std::string first;
    std::string second;
};
FuzzSplit fuzz_split(const std::string& bytes);

[[noreturn]] void fuzz_fail(const char* file, int line, const char* condition);

// A broken promise ends the run, so that the driver keeps the input.
#define FUZZ_CHECK(condition)                                           \
    do {                                                                \
        if (!(condition)) fuzz_fail(__FILE__, __LINE__, #condition);    \
    } while (0)

// The most a socket target feeds through a socket: what surely fits the
// kernel's buffers, so that no write ever waits for a reader.
constexpr size_t FUZZ_SOCKET_INPUT_MAX = 32768;

// A socket whose peer sent `bytes` (at most FUZZ_SOCKET_INPUT_MAX of them)
// and closed its end.
Socket* fuzz_socket_sending(const std::string& bytes);

// A socket whose peer only collects what is written to it, on a thread of
// its own, so that no write ever waits for a reader. A peer that is to
// answer first sends `bytes` (at most FUZZ_SOCKET_INPUT_MAX of them) and
// ends its writing side, as a server does that replies and stops talking.
class FuzzSink {
public:
    FuzzSink();
    explicit FuzzSink(const std::string& bytes);
    ~FuzzSink();
    FuzzSink(const FuzzSink&) = delete;
    FuzzSink& operator=(const FuzzSink&) = delete;

    // The writing end, owned by the caller once taken (a connection's
    // socket is deleted with it); NULL after the first call.
    Socket* socket();
    // Everything written, once the writing end is deleted.
    std::string take();

private:
    void open(const std::string* reply);

    Socket* own;
    int peer;
    std::string arrived;
    std::thread collector;
};

// A connection record without a client, as prefetch fetches have: nothing
// is ever sent towards it. Free with fuzz_connection_free.
CONNECTION_T* fuzz_connection();
// Frees the record, its request and response and both sockets.
void fuzz_connection_free(CONNECTION_T* connection);
