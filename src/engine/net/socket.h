#pragma once
// The buffered socket through which every byte of a TCP connection moves:
// read-ahead and pushed-back input, queued output, client-side TLS, event
// callbacks, byte counters and bandwidth throttling through shared groups.
//
// A Socket is used by one thread at a time. Only its LimitGroups are shared.
//
// Buffered input: `in_len` counts every byte that can be delivered without
// touching the descriptor. Decrypted TLS bytes are moved out of the TLS
// session into `in_buf` as soon as they are read, so a poll of `fd` and a
// look at `in_len` together never miss input.

#include <openssl/ssl.h>
#include <pthread.h>

#include <cstdint>
#include <memory>
#include <ctime>
#include <list>

#include "core/atom.h"
#include "core/flow_mutex.h"

class Filebuf;

constexpr int SOCKET_EVENT_READ = 1;
constexpr int SOCKET_EVENT_WRITE = 2;
constexpr int SOCKET_EVENT_ERROR = 4;

constexpr int SOCKET_IN = 0;
constexpr int SOCKET_OUT = 1;

constexpr int SOCKET_SSL_CLIENT = 1;

// Buffers grow and shrink in steps of this many bytes.
constexpr unsigned SOCKET_BUFFER_CHUNK = 65536;
// A line longer than this is refused by GetLine.
constexpr int SOCKET_LINE_MAX = 65536;
// Seconds a write, or a TLS handshake, may wait for the peer by default.
constexpr int SOCKET_IO_TIMEOUT = 60;
// Milliseconds of one throttling window.
constexpr int THROTTLE_WINDOW = 100;

// The most one read moves: the relay block size (BLOCKSIZE), clamped to one
// buffer chunk so that a large -b value cannot make blocks without bound.
int socket_block_size();

// One copy block of a relay, of socket_block_size() bytes, on the heap so
// that a large -b cannot overflow a stack.
class RelayBlock {
public:
    RelayBlock() : size_(socket_block_size()), data_(new char[size_]) {}
    char* data() { return data_.get(); }
    int size() const { return size_; }
    // The block's size, or less when only `left` bytes remain (-1: no limit).
    int size(int64_t left) const { return left >= 0 && left < size_ ? static_cast<int>(left) : size_; }

private:
    int size_;
    std::unique_ptr<char[]> data_;
};

// The socket layer's one wait: for one descriptor, resuming after signals
// with the time that is left. On a flow it parks the flow on its loop, so
// the OS thread goes on with other flows; elsewhere it polls. Returns the
// reported events, 0 on time-out, -1 on failure (a descriptor closed
// meanwhile, the runtime's shutdown). timeout_ms -1 waits without limit.
int wait_descriptor(int fd, short events, int timeout_ms);

// A bandwidth budget shared by every socket whose request matched one limit
// rule. Reference-counted: the creator holds the first reference, each
// socket attached to it one more, all changed under atomlock.
class LimitGroup : public Atom {
public:
    explicit LimitGroup(unsigned rate);
    ~LimitGroup();
    // Charges n bytes to the current window; returns the window's total.
    int64_t Incr(int64_t n);
    void Lock();
    void Unlock();

    unsigned rate;         // bytes per second; 0 = unlimited
    int64_t used;          // bytes charged in the current window; 0 = no window
    int64_t quantum;       // bytes allowed per window; 0 = unlimited
    int window_ms;         // length of a window in milliseconds
    struct timespec window_start;  // monotonic
    // Held across the sleep of a spent window, which parks a flow: a mutex
    // that parks its waiters too, so no loop thread blocks behind it.
    FlowMutex mutex;
};

// Drops one reference under atomlock, destroying the group with its last.
void limitgroup_release(LimitGroup* group);

typedef int (*socket_callback_t)(void* user, int len, char* data);

class SocketCallBack {
public:
    SocketCallBack(socket_callback_t fn, int id, int mask, void* user) : fn(fn), id(id), mask(mask), user(user) {}
    int Call(int len, char* data) const { return fn(user, len, data); }

    socket_callback_t fn;
    int id;
    int mask;
    void* user;
};

class Socket {
public:
    Socket();
    explicit Socket(int fd);
    ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // Reading. `len` -1 fills the input buffer with one block and delivers
    // nothing; `timeout` in seconds, -1 reads without polling first.
    int Read(char* data, int len, int timeout);
    int Read(char* data, int len);
    // One line, newline included, NUL-terminated and cut to dst_len bytes;
    // dst_len -1 discards it. 0 at end of stream and -1 on failure, a time-out
    // or a line longer than SOCKET_LINE_MAX; a partial line stays buffered.
    int GetLine(char* dst, int dst_len, int timeout);
    int GetLine(char* dst, int dst_len);
    // Drops the first n bytes of the input buffer, which the caller has
    // read in place (in_buf).
    void DropInput(int n);
    // Fills the input buffer with what the kernel holds now, without a wait:
    // the bytes read, 0 at end of stream, -1 on failure or, with errno
    // EAGAIN, when nothing is there yet.
    int FillNow();
    // Read() of what is at hand, without a wait: the bytes delivered, 0 at
    // end of stream, -1 on failure or, with errno EAGAIN, when nothing is
    // there yet.
    int ReadNow(char* data, int len);
    // Has the kernel acknowledge what arrived at once, before a wait for
    // more: see the definition.
    void AcknowledgeNow();
    // Gives back buffer space beyond the bytes held in that direction:
    // before a wait that may be long, so a connection that trickles or
    // idles holds what it has, not a whole read block.
    void Trim(int dir);
    // Puts bytes back in front of the input; returns the previous in_len.
    int PushFront(const char* src, int len);

    // Writing. Returns the bytes written now (the rest is queued), or -1.
    // `len` -1 only sends what is queued.
    int Write(const char* buf, int len);
    // The next write of a blocking socket is queued rather than sent, to go
    // out in one call with the write after it (or with Flush): a response
    // head followed at once by body bytes already at hand.
    void CorkNext() { cork_next = true; }
    int Flush();
    int WriteFilebuf(const Filebuf* buf);
    int PutSock(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

    void Clear(int dir);
    void Resize(unsigned len, int dir);

    // Moving bytes from this socket to another through a pipe, without
    // copying them through user space: only for plain sockets that nothing
    // throttles, watches or buffers on this path.
    bool CanSplice() const;
    // At most `max` bytes the kernel holds for reading now; waits for the
    // destination up to its I/O time-out. The bytes moved, or -1 on failure;
    // *ended is set at the end of the stream.
    int64_t SpliceTo(Socket* to, const int pipe_fds[2], int64_t max, bool* ended);

    // Descriptor mode: a blocking socket (the default) waits for the peer up
    // to the I/O time-out; a non-blocking one queues what the kernel refuses.
    int Blocking(bool on);
    void SetTimeout(int seconds) { io_timeout = seconds; }
    int Timeout() const { return io_timeout; }

    // Client-side TLS with the shared client context. `server_name` is sent
    // as SNI when it is a host name. 1 on success, 0 with the socket plain.
    int Encrypt(int mode, const char* server_name = NULL);

    int CallBackAdd(socket_callback_t fn, void* user, int mask);
    int CallBackMaskGet(int id);
    int CallBackMaskSet(int id, int mask);
    int CallBackRemove(int id);
    int CallBackEvent(int event, int len, char* data);

    void SetRate(LimitGroup* in, LimitGroup* out);
    // Bytes the socket may move now in that direction; 0 = unlimited.
    unsigned Throttle(int dir);

    int ssl_active;
    int next_callback_id;
    unsigned in_capacity;
    unsigned out_capacity;
    char* in_buf;
    char* out_buf;
    std::list<SocketCallBack> callbacks;
    SSL* ssl;
    LimitGroup* in_limit;
    LimitGroup* out_limit;
    int fd;
    int in_len;
    int out_len;
    uint64_t bytes_in;
    uint64_t bytes_out;

private:
    int io_timeout;
    bool nonblocking;  // as the user asked; TLS keeps the descriptor non-blocking itself
    bool cork_next;
    int line_scanned;  // bytes of in_buf GetLine has already searched

    void Init(int descriptor);
    int ReadWithoutWait(char* data, int len);
    SocketCallBack* FindCallBack(int id);
    int ReceiveSome(char* dst, int len);
    int64_t SendSome(const char* src, int64_t len);
    int64_t SendAll(const char* src, int64_t len);
    int WaitFor(int events);
    void DrainTls();
    void ChargeIn(int n);
    void ChargeOut(int64_t n);
    void Append(const char* src, int len, int dir);
    int WriteQueued();
    int WriteBlocking(const char* buf, int len);
    int WriteCorked(const char* buf, int len);
    int WriteNonBlocking(const char* buf, int len);
    int HandshakeStep(int result);
    void ShutdownTls();
};
