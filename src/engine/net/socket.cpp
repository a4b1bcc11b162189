#include "engine/net/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/filebuf.h"
#include "core/flow.h"
#include "core/flow_io.h"
#include "core/global.h"
#include "core/log.h"
#include "core/mem.h"
#include "core/options.h"
#include "core/performance.h"
#include "core/ssl.h"
#include "core/stats.h"
#include "engine/net/descriptor.h"

namespace {

constexpr int PUTSOCK_BUFFER = 8192;

void monotonic_now(struct timespec* now) { clock_gettime(CLOCK_MONOTONIC, now); }

int64_t milliseconds_between(const struct timespec& from, const struct timespec& to) {
    return (static_cast<int64_t>(to.tv_sec) - from.tv_sec) * 1000 + (to.tv_nsec - from.tv_nsec) / 1000000;
}

int64_t milliseconds_since(const struct timespec& from) {
    struct timespec now;
    monotonic_now(&now);
    return milliseconds_between(from, now);
}

void sleep_milliseconds(int64_t ms) { flow_sleep_ms(ms); }

unsigned round_up_to_chunk(unsigned len) {
    return ((len + SOCKET_BUFFER_CHUNK - 1) / SOCKET_BUFFER_CHUNK) * SOCKET_BUFFER_CHUNK;
}

bool is_ip_literal(const char* host) {
    unsigned char address[16];
    return inet_pton(AF_INET, host, address) == 1 || inet_pton(AF_INET6, host, address) == 1;
}

void release_group_locked(LimitGroup* group) {
    if (group != NULL && group->Delete()) delete group;
}

LimitGroup* take_group_locked(LimitGroup* group) {
    if (group != NULL) group->New();
    return group;
}

void report_traffic(uint64_t in, uint64_t out) {
    if (performance_log != NULL) {
        performance_log->set_bytes_in(in);
        performance_log->set_bytes_out(out);
    }
    if (global == NULL) return;
    if (out != 0) global->stats.Tally("network", "bytes out", out);
    if (in != 0) global->stats.Tally("network", "bytes in", in);
}

}  // namespace

int wait_descriptor(int fd, short events, int timeout_ms) {
    struct pollfd entry = {fd, events, 0};
    int ready = flow_poll(&entry, 1, timeout_ms);
    return ready > 0 ? entry.revents : ready;
}

int socket_block_size() {
    int block = BLOCKSIZE > 0 ? BLOCKSIZE : 8192;
    return block > static_cast<int>(SOCKET_BUFFER_CHUNK) ? static_cast<int>(SOCKET_BUFFER_CHUNK) : block;
}

// LimitGroup

LimitGroup::LimitGroup(unsigned rate) : rate(rate), used(0), quantum(0), window_ms(THROTTLE_WINDOW) {
    // A rate below ten bytes a second is still a limit: one byte per longer
    // window, so it never reads as "unlimited".
    if (rate >= 1000 / THROTTLE_WINDOW) {
        quantum = rate / (1000 / THROTTLE_WINDOW);
    } else if (rate > 0) {
        quantum = 1;
        window_ms = 1000 / static_cast<int>(rate);
    }
    window_start.tv_sec = 0;
    window_start.tv_nsec = 0;
}

LimitGroup::~LimitGroup() {}

int64_t LimitGroup::Incr(int64_t n) {
    Lock();
    used += n;
    int64_t total = used;
    Unlock();
    return total;
}

void LimitGroup::Lock() { mutex.lock(); }

void LimitGroup::Unlock() { mutex.unlock(); }

void limitgroup_release(LimitGroup* group) {
    pthread_mutex_lock(&atomlock);
    release_group_locked(group);
    pthread_mutex_unlock(&atomlock);
}

// Construction

Socket::Socket() { Init(-1); }

Socket::Socket(int fd) { Init(fd); }

void Socket::Init(int descriptor) {
    ssl_active = 0;
    next_callback_id = 0;
    in_capacity = out_capacity = 0;
    in_buf = out_buf = NULL;
    ssl = NULL;
    in_limit = out_limit = NULL;
    fd = descriptor;
    // Its close is always announced (the destructor), so the loops may keep
    // it registered between waits.
    if (fd >= 0) flow_fd_adopt(fd);
    in_len = out_len = 0;
    bytes_in = bytes_out = 0;
    io_timeout = SOCKET_IO_TIMEOUT;
    nonblocking = false;
    cork_next = false;
    line_scanned = 0;
}

Socket::~Socket() {
    Flush();
    if (ssl_active) ShutdownTls();
    if (fd != -1) {
        // A flow may be parked on the descriptor (the other side of a
        // tunnel): it wakes now rather than at its time-out.
        flow_fd_closing(fd);
        close(fd);
    }
    free(in_buf);
    free(out_buf);
    pthread_mutex_lock(&atomlock);
    release_group_locked(in_limit);
    release_group_locked(out_limit);
    pthread_mutex_unlock(&atomlock);
    report_traffic(bytes_in, bytes_out);
}

// Buffers

void Socket::Resize(unsigned len, int dir) {
    char** buf = dir == SOCKET_IN ? &in_buf : &out_buf;
    unsigned* capacity = dir == SOCKET_IN ? &in_capacity : &out_capacity;
    int* length = dir == SOCKET_IN ? &in_len : &out_len;
    if (len == 0) {
        Clear(dir);
        return;
    }
    if (*buf == NULL || *capacity < len || *capacity >= len + SOCKET_BUFFER_CHUNK) {
        unsigned size = round_up_to_chunk(len);
        char* grown = static_cast<char*>(xrealloc(*buf, size));
        if (grown == NULL) FATAL_ALLOC(size);
        *buf = grown;
        *capacity = size;
    }
    *length = static_cast<int>(len);
}

void Socket::Clear(int dir) {
    char** buf = dir == SOCKET_IN ? &in_buf : &out_buf;
    unsigned* capacity = dir == SOCKET_IN ? &in_capacity : &out_capacity;
    if (dir == SOCKET_IN) {
        in_len = 0;
        line_scanned = 0;
    } else {
        out_len = 0;
    }
    // Up to one chunk stays allocated for the next request of a kept-alive
    // connection.
    if (*capacity > SOCKET_BUFFER_CHUNK) {
        free(*buf);
        *buf = NULL;
        *capacity = 0;
    }
}

void Socket::Append(const char* src, int len, int dir) {
    if (len <= 0) return;
    int old = dir == SOCKET_IN ? in_len : out_len;
    Resize(static_cast<unsigned>(old) + len, dir);
    memcpy((dir == SOCKET_IN ? in_buf : out_buf) + old, src, len);
}

void Socket::DropInput(int n) {
    if (n >= in_len) {
        Clear(SOCKET_IN);
        return;
    }
    memmove(in_buf, in_buf + n, in_len - n);
    line_scanned = line_scanned > n ? line_scanned - n : 0;
    Resize(in_len - n, SOCKET_IN);
}

void Socket::Trim(int dir) {
    char** buf = dir == SOCKET_IN ? &in_buf : &out_buf;
    unsigned* capacity = dir == SOCKET_IN ? &in_capacity : &out_capacity;
    unsigned held = static_cast<unsigned>(dir == SOCKET_IN ? in_len : out_len);
    if (*buf == NULL || *capacity <= held + 1024) return;
    if (held == 0) {
        free(*buf);
        *buf = NULL;
        *capacity = 0;
        return;
    }
    char* trimmed = static_cast<char*>(realloc(*buf, held));
    if (trimmed == NULL) return;  // the larger buffer stays, which is harmless
    *buf = trimmed;
    *capacity = held;
}

int Socket::PushFront(const char* src, int len) {
    int previous = in_len;
    if (len <= 0) return previous;
    Resize(static_cast<unsigned>(in_len) + len, SOCKET_IN);
    memmove(in_buf + len, in_buf, previous);
    memcpy(in_buf, src, len);
    line_scanned = 0;
    return previous;
}

// Descriptor-level I/O

int Socket::WaitFor(int events) {
    int ready = wait_descriptor(fd, static_cast<short>(events), seconds_to_ms(io_timeout));
    if (ready > 0 && (ready & POLLNVAL)) return -1;
    return ready;
}

// One read from the descriptor or the TLS session: bytes read, 0 at end of
// stream, -1 on failure or time-out. A blocking socket waits up to the I/O
// time-out; signals and spurious wake-ups lose nothing.
int Socket::ReceiveSome(char* dst, int len) {
    for (;;) {
        int want_events = 0;
        if (ssl_active) {
            ERR_clear_error();
            int got = SSL_read(ssl, dst, len);
            if (got > 0) return got;
            int error = SSL_get_error(ssl, got);
            if (error == SSL_ERROR_ZERO_RETURN) return 0;
            if (error == SSL_ERROR_WANT_READ) want_events = POLLIN;
            else if (error == SSL_ERROR_WANT_WRITE) want_events = POLLOUT;
            else if (error == SSL_ERROR_SYSCALL && errno == EINTR) continue;
            // An end of stream without close_notify may be a cut: it is a
            // failure, so a truncated body never looks complete.
            else return -1;
        } else {
            ssize_t got = recv(fd, dst, len, MSG_DONTWAIT);
            if (got >= 0) return static_cast<int>(got);
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
            want_events = POLLIN;
        }
        if (nonblocking) return -1;
        if (WaitFor(want_events) <= 0) return -1;
    }
}

// One write attempt: bytes written (0 when the kernel takes nothing now), or
// -1 on failure.
int64_t Socket::SendSome(const char* src, int64_t len) {
    int chunk = len > INT_MAX ? INT_MAX : static_cast<int>(len);
    for (;;) {
        if (ssl_active) {
            ERR_clear_error();
            int sent = SSL_write(ssl, src, chunk);
            if (sent > 0) return sent;
            int error = SSL_get_error(ssl, sent);
            if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) return 0;
            if (error == SSL_ERROR_SYSCALL && errno == EINTR) continue;
            return -1;
        }
        ssize_t sent = send(fd, src, chunk, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0) return sent;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return -1;
    }
}

// Writes every byte, waiting for the peer up to the I/O time-out each time
// the kernel takes nothing. Returns len or -1.
int64_t Socket::SendAll(const char* src, int64_t len) {
    int64_t written = 0;
    while (written < len) {
        int64_t sent = SendSome(src + written, len - written);
        if (sent < 0) return -1;
        if (sent == 0 && WaitFor(POLLOUT) <= 0) return -1;
        written += sent;
    }
    return written;
}

void Socket::DrainTls() {
    while (ssl_active && SSL_pending(ssl) > 0) {
        int pending = SSL_pending(ssl);
        int old = in_len;
        Resize(static_cast<unsigned>(old) + pending, SOCKET_IN);
        int got = SSL_read(ssl, in_buf + old, pending);
        Resize(static_cast<unsigned>(old) + (got > 0 ? got : 0), SOCKET_IN);
        if (got <= 0) break;
        ChargeIn(got);
    }
}

void Socket::ChargeIn(int n) {
    if (in_limit != NULL) in_limit->Incr(n);
    bytes_in += n;
}

void Socket::ChargeOut(int64_t n) {
    if (out_limit != NULL) out_limit->Incr(n);
    bytes_out += n;
}

// Reading

int Socket::Read(char* data, int len) { return Read(data, len, -1); }

int Socket::Read(char* data, int len, int timeout) {
    bool filling = len == -1 || data == NULL;
    if (fd < 0) return -1;
    if (!filling && len <= 0) return 0;
    if (timeout != -1 && (filling || in_len < len)) {
        // Input that arrived together with a hang-up is still read.
        int ready = wait_descriptor(fd, POLLIN, seconds_to_ms(timeout));
        if (ready <= 0 || !(ready & POLLIN)) return -1;
    }
    int delivered = 0;
    if (!filling && in_len > 0) {
        if (len <= in_len) {
            memcpy(data, in_buf, len);
            DropInput(len);
            return CallBackEvent(SOCKET_EVENT_READ, len, data) == -1 ? -1 : len;
        }
        delivered = in_len;
        memcpy(data, in_buf, delivered);
        Clear(SOCKET_IN);
    }
    int block = socket_block_size();
    unsigned grant = Throttle(SOCKET_IN);
    if (grant != 0 && grant < static_cast<unsigned>(block)) block = static_cast<int>(grant);

    int got;
    if (filling) {
        int old = in_len;
        // A fill after a few bytes (a head trickling in) stays within the
        // chunk they are in rather than allocating a second one.
        int room = static_cast<int>(SOCKET_BUFFER_CHUNK) - old % static_cast<int>(SOCKET_BUFFER_CHUNK);
        if (old > 0 && room < block) block = room;
        Resize(static_cast<unsigned>(old) + block, SOCKET_IN);
        got = ReceiveSome(in_buf + old, block);
        Resize(static_cast<unsigned>(old) + (got > 0 ? got : 0), SOCKET_IN);
    } else {
        int wanted = len - delivered < block ? len - delivered : block;
        got = ReceiveSome(data + delivered, wanted);
    }
    if (got > 0) {
        ChargeIn(got);
        DrainTls();
        if (!filling) delivered += got;
    }
    if (delivered == 0) return got;
    if (CallBackEvent(SOCKET_EVENT_READ, delivered, data) == -1) return -1;
    if (got < 0) CallBackEvent(SOCKET_EVENT_ERROR, -1, NULL);
    return delivered;
}

int Socket::FillNow() { return ReadWithoutWait(NULL, -1); }

int Socket::ReadNow(char* data, int len) { return ReadWithoutWait(data, len); }

int Socket::ReadWithoutWait(char* data, int len) {
    bool was_nonblocking = nonblocking;
    nonblocking = true;
    errno = 0;
    int got = Read(data, len, -1);
    int error = errno;
    nonblocking = was_nonblocking;
    // A TLS session that wants more says so without setting errno.
    if (got < 0 && ssl_active && error == 0) error = EAGAIN;
    errno = error;
    return got;
}

// A connection that has carried only requests and small answers is in the
// kernel's interactive mode: it delays acknowledgements (by up to 40 ms) to
// send them with the next request, and its receive window is still small.
// A large answer on it then stalls: the server fills the window and waits
// for the update that the delayed acknowledgement carries. Quick-ack mode
// sends what is pending now and the following acknowledgements at once.
// It is a hint: a descriptor that is no TCP socket refuses it, and the read
// goes on as before.
void Socket::AcknowledgeNow() {
    const int on = 1;
    if (fd >= 0) setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof(on));
}

bool Socket::CanSplice() const {
    return fd >= 0 && !ssl_active && in_limit == NULL && out_limit == NULL && callbacks.empty() && in_len == 0 &&
           out_len == 0;
}

int64_t Socket::SpliceTo(Socket* to, const int pipe_fds[2], int64_t max, bool* ended) {
    const unsigned flags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
    ssize_t got;
    do {
        got = splice(fd, NULL, pipe_fds[1], NULL, static_cast<size_t>(max), flags);
    } while (got < 0 && errno == EINTR);
    if (got == 0) *ended = true;
    if (got < 0) return errno == EAGAIN ? 0 : -1;
    ChargeIn(static_cast<int>(got));
    for (ssize_t left = got; left > 0;) {
        ssize_t put = splice(pipe_fds[0], NULL, to->fd, NULL, static_cast<size_t>(left), flags);
        if (put > 0) {
            left -= put;
            continue;
        }
        if (put < 0 && errno == EINTR) continue;
        if (put < 0 && errno == EAGAIN && to->WaitFor(POLLOUT) > 0) continue;
        return -1;
    }
    to->ChargeOut(got);
    return got;
}

int Socket::GetLine(char* dst, int dst_len) { return GetLine(dst, dst_len, -1); }

int Socket::GetLine(char* dst, int dst_len, int timeout) {
    int last_fill = 0;
    char* newline;
    for (;;) {
        newline = in_len > line_scanned
                      ? static_cast<char*>(memchr(in_buf + line_scanned, '\n', in_len - line_scanned))
                      : NULL;
        if (newline != NULL) break;
        line_scanned = in_len;
        if (in_len >= SOCKET_LINE_MAX) return -1;
        last_fill = Read(NULL, -1, timeout);
        if (last_fill <= 0) return last_fill;
    }
    int line_len = static_cast<int>(newline - in_buf) + 1;
    int result = last_fill;
    if (dst != NULL && dst_len > 0) {
        if (line_len >= dst_len) {
            memcpy(dst, in_buf, dst_len);
            dst[dst_len - 1] = '\0';
            result = dst_len;
        } else {
            memcpy(dst, in_buf, line_len);
            dst[line_len] = '\0';
            result = line_len;
        }
    }
    DropInput(line_len);
    line_scanned = 0;
    return result;
}

// Writing

// Sends queued bytes: all of them on a blocking socket, what the kernel
// takes now on a non-blocking one. Returns the bytes sent or -1.
int Socket::WriteQueued() {
    int64_t total = 0;
    while (out_len > 0) {
        unsigned grant = Throttle(SOCKET_OUT);
        int64_t piece = out_len;
        if (grant != 0 && grant < piece) piece = grant;
        int64_t sent = nonblocking ? SendSome(out_buf, piece) : SendAll(out_buf, piece);
        if (sent < 0) return -1;
        if (sent > 0) {
            ChargeOut(sent);
            memmove(out_buf, out_buf + sent, out_len - sent);
            Resize(static_cast<unsigned>(out_len - sent), SOCKET_OUT);
            total += sent;
        }
        if (nonblocking) break;
    }
    return static_cast<int>(total);
}

int Socket::WriteCorked(const char* buf, int len) {
    cork_next = false;
    Append(buf, len, SOCKET_OUT);
    return len;
}

// A blocking socket writes everything before it returns, window by window
// when throttled, so its output buffer never grows with a fast reader.
int Socket::WriteBlocking(const char* buf, int len) {
    // Queued bytes (a corked head) and a block that fits with them go out
    // in one send.
    if (out_len > 0 && static_cast<unsigned>(out_len) + len <= SOCKET_BUFFER_CHUNK) {
        Append(buf, len, SOCKET_OUT);
        return WriteQueued() < 0 ? -1 : len;
    }
    if (out_len > 0 && WriteQueued() < 0) return -1;
    int64_t written = 0;
    while (written < len) {
        unsigned grant = Throttle(SOCKET_OUT);
        int64_t piece = len - written;
        if (grant != 0 && grant < piece) piece = grant;
        int64_t sent = SendAll(buf + written, piece);
        if (sent < 0) return -1;
        ChargeOut(sent);
        written += sent;
    }
    return static_cast<int>(written);
}

// A non-blocking socket writes what the kernel takes now and queues the
// rest behind anything already queued.
int Socket::WriteNonBlocking(const char* buf, int len) {
    if (out_len > 0 && WriteQueued() < 0) return -1;
    if (out_len > 0) {
        Append(buf, len, SOCKET_OUT);
        return 0;
    }
    unsigned grant = Throttle(SOCKET_OUT);
    int64_t piece = len;
    if (grant != 0 && grant < piece) piece = grant;
    int64_t sent = SendSome(buf, piece);
    if (sent < 0) return -1;
    ChargeOut(sent);
    Append(buf + sent, static_cast<int>(len - sent), SOCKET_OUT);
    return static_cast<int>(sent);
}

int Socket::Write(const char* buf, int len) {
    bool flush_only = len == -1 || buf == NULL;
    int result;
    if (fd < 0) result = -1;
    else if (flush_only) result = WriteQueued();
    else if (len <= 0) result = 0;
    else if (nonblocking) result = WriteNonBlocking(buf, len);
    else if (cork_next) result = WriteCorked(buf, len);
    else result = WriteBlocking(buf, len);
    if (result < 0) {
        CallBackEvent(SOCKET_EVENT_ERROR, -1, NULL);
        return -1;
    }
    if (flush_only) CallBackEvent(SOCKET_EVENT_WRITE, -1, NULL);
    else CallBackEvent(SOCKET_EVENT_WRITE, len, const_cast<char*>(buf));
    return result;
}

int Socket::Flush() {
    while (out_len > 0) {
        int sent = Write(NULL, -1);
        if (sent < 0) break;
        // A non-blocking socket waits for room, but not beyond the time-out.
        if (sent == 0 && (fd < 0 || WaitFor(POLLOUT) <= 0)) break;
    }
    return 0;
}

int Socket::WriteFilebuf(const Filebuf* buf) {
    // Pieces keep each write within the int a write takes; every piece is
    // either written or queued whole.
    constexpr int64_t PIECE = INT64_C(1) << 30;
    int64_t size = buf != NULL && buf->data != NULL ? buf->size : 0;
    int64_t written = 0;
    int64_t offset = 0;
    do {
        int piece = static_cast<int>(size - offset < PIECE ? size - offset : PIECE);
        int sent = Write(piece > 0 ? buf->data + offset : "", piece);
        if (sent < 0) return -1;
        written += sent;
        offset += piece;
    } while (offset < size);
    // A blocking socket has sent everything but a corked head, which waits
    // for the write after it.
    if (nonblocking) Flush();
    return written > INT_MAX ? INT_MAX : static_cast<int>(written);
}

int Socket::PutSock(const char* fmt, ...) {
    char text[PUTSOCK_BUFFER];
    va_list args;
    va_start(args, fmt);
    int length = vsnprintf(text, sizeof(text), fmt, args);
    va_end(args);
    if (length < 0) return -1;
    if (length > PUTSOCK_BUFFER - 1) length = PUTSOCK_BUFFER - 1;
    return Write(text, length);
}

// Descriptor mode and TLS

int Socket::Blocking(bool on) {
    nonblocking = !on;
    if (fd < 0) return -1;
    // A TLS session keeps its descriptor non-blocking and waits itself.
    if (ssl_active) return 0;
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return flags;
    return fcntl(fd, F_SETFL, on ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
}

// The poll events one handshake step waits for, 0 when it failed for good.
int Socket::HandshakeStep(int result) {
    int error = SSL_get_error(ssl, result);
    if (error == SSL_ERROR_WANT_READ) return POLLIN;
    if (error == SSL_ERROR_WANT_WRITE) return POLLOUT;
    return 0;
}

int Socket::Encrypt(int mode, const char* server_name) {
    if (mode != SOCKET_SSL_CLIENT || ssl_active || fd < 0) return 0;
    SSL_CTX* context = ssl_client_context();
    if (context == NULL) return 0;
    ssl = SSL_new(context);
    if (ssl == NULL) return 0;
    int flags = fcntl(fd, F_GETFL);
    bool ready = flags >= 0 && SSL_set_fd(ssl, fd) == 1 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
    if (ready && server_name != NULL && server_name[0] != '\0' && !is_ip_literal(server_name))
        ready = SSL_set_tlsext_host_name(ssl, server_name) == 1;
    SSL_set_connect_state(ssl);

    struct timespec start;
    monotonic_now(&start);
    int64_t limit = seconds_to_ms(io_timeout);
    while (ready) {
        ERR_clear_error();
        int result = SSL_connect(ssl);
        if (result == 1) {
            ssl_active = 1;
            return 1;
        }
        int events = HandshakeStep(result);
        int64_t left = limit < 0 ? -1 : limit - milliseconds_since(start);
        if (events == 0 || (limit >= 0 && left <= 0)) break;
        int polled = wait_descriptor(fd, static_cast<short>(events), static_cast<int>(left));
        if (polled <= 0 || (polled & POLLNVAL)) break;
    }
    putlog(LOG_DEBUG, "network: TLS handshake failed");
    SSL_free(ssl);
    ssl = NULL;
    if (flags >= 0) fcntl(fd, F_SETFL, flags);
    return 0;
}

// Sends close_notify once; the peer's answer is not awaited.
void Socket::ShutdownTls() {
    ERR_clear_error();
    SSL_shutdown(ssl);
    SSL_free(ssl);
    ssl = NULL;
    ssl_active = 0;
}

// Callbacks

SocketCallBack* Socket::FindCallBack(int id) {
    for (SocketCallBack& callback : callbacks)
        if (callback.id == id) return &callback;
    // Ids come from CallBackAdd only: an unknown one is a programming error.
    FATAL();
}

int Socket::CallBackAdd(socket_callback_t fn, void* user, int mask) {
    int id = next_callback_id++;
    callbacks.emplace_back(fn, id, mask, user);
    return id;
}

int Socket::CallBackMaskGet(int id) { return FindCallBack(id)->mask; }

int Socket::CallBackMaskSet(int id, int mask) {
    FindCallBack(id)->mask = mask;
    return mask;
}

int Socket::CallBackRemove(int id) {
    FindCallBack(id);
    callbacks.remove_if([id](const SocketCallBack& callback) { return callback.id == id; });
    return 1;
}

int Socket::CallBackEvent(int event, int len, char* data) {
    for (const SocketCallBack& callback : callbacks)
        if ((callback.mask & event) && callback.Call(len, data) == -1) return -1;
    return 0;
}

// Bandwidth

void Socket::SetRate(LimitGroup* in, LimitGroup* out) {
    pthread_mutex_lock(&atomlock);
    release_group_locked(in_limit);
    in_limit = take_group_locked(in);
    release_group_locked(out_limit);
    out_limit = take_group_locked(out);
    pthread_mutex_unlock(&atomlock);
}

namespace {

// What is still owed after `windows` whole windows have passed, each of which
// paid one quantum.
int64_t owed_after_windows(int64_t used, int64_t quantum, int64_t windows) {
    if (windows > used / quantum) return 0;
    return used - windows * quantum;
}

}  // namespace

unsigned Socket::Throttle(int dir) {
    LimitGroup* group = dir == SOCKET_IN ? in_limit : out_limit;
    if (group == NULL || group->quantum == 0) return 0;
    unsigned quantum = static_cast<unsigned>(group->quantum);
    group->Lock();
    struct timespec now;
    monotonic_now(&now);
    if (group->used == 0) {
        group->window_start = now;
        group->Unlock();
        return quantum;
    }
    int64_t elapsed = milliseconds_between(group->window_start, now);
    if (elapsed >= group->window_ms || elapsed < 0) {
        group->used = elapsed < 0 ? 0 : owed_after_windows(group->used, group->quantum, elapsed / group->window_ms);
        group->window_start = now;
        elapsed = 0;
    }
    // Sockets of one group granted the same remainder move more than a
    // window's quantum between them: each spent window is waited out, holding
    // the group so every socket of it waits behind, until what they moved is
    // paid for. Forgiving the excess would let the group's rate grow with the
    // number of its sockets.
    while (group->used >= group->quantum) {
        sleep_milliseconds(group->window_ms - elapsed);
        group->used -= group->quantum;
        monotonic_now(&group->window_start);
        elapsed = 0;
    }
    unsigned grant = static_cast<unsigned>(group->quantum - group->used);
    group->Unlock();
    flow_yield();
    return grant;
}
