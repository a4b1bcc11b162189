#include "engine/net/tunnel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/log.h"
#include "engine/net/connection.h"
#include "engine/net/descriptor.h"
#include "engine/net/socket.h"

namespace {

// The most one splice moves: what the tunnel's pipe holds.
constexpr int SPLICE_PIPE_SIZE = 1048576;
// A wake-up that found nothing to move: neither an end nor a failure.
constexpr int64_t TUNNEL_NOTHING_NOW = -2;

// The pipe a tunnel splices through; unusable when the process is out of
// descriptors, in which case the tunnel copies.
//
// splice(2) waits on a socket whose descriptor blocks, whatever flags it is
// given, so a peer that stops reading would hold the worker for good. While
// the pipe exists both descriptors are non-blocking and a full socket is
// waited for with the I/O time-out. The sockets' own reads and writes pass
// MSG_DONTWAIT, so the mode changes nothing else; it is restored after.
class SplicePipe {
public:
    SplicePipe(Socket* a, Socket* b) : sockets{a, b} {
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
            fds[0] = fds[1] = -1;
            return;
        }
        // A larger pipe means fewer calls per megabyte; the default size is
        // still correct when the system refuses.
        fcntl(fds[1], F_SETPIPE_SZ, SPLICE_PIPE_SIZE);
        for (int i = 0; i < 2; i++) {
            was_blocking[i] = !(fcntl(sockets[i]->fd, F_GETFL) & O_NONBLOCK);
            if (was_blocking[i]) set_nonblocking(sockets[i]->fd, true);
        }
    }
    ~SplicePipe() {
        if (!Usable()) return;
        for (int i = 0; i < 2; i++)
            if (was_blocking[i] && sockets[i]->fd >= 0) set_nonblocking(sockets[i]->fd, false);
        for (int fd : fds) close(fd);
    }
    SplicePipe(const SplicePipe&) = delete;
    SplicePipe& operator=(const SplicePipe&) = delete;

    bool Usable() const { return fds[0] >= 0; }
    const int* Fds() const { return fds; }

private:
    Socket* sockets[2];
    bool was_blocking[2] = {false, false};
    int fds[2];
};

// One move across the tunnel: spliced when both sockets allow it, else
// copied through the block. The bytes moved, 0 at the end of the stream, -1
// on failure, or TUNNEL_NOTHING_NOW.
int64_t tunnel_move(Socket* from, Socket* to, const SplicePipe& pipe, RelayBlock& block, int64_t left) {
    if (pipe.Usable() && from->CanSplice() && to->CanSplice()) {
        bool ended = false;
        int64_t most = left == -1 || left > SPLICE_PIPE_SIZE ? SPLICE_PIPE_SIZE : left;
        int64_t moved = from->SpliceTo(to, pipe.Fds(), most, &ended);
        if (ended) return 0;
        return moved == 0 ? TUNNEL_NOTHING_NOW : moved;
    }
    int got = from->Read(block.data(), block.size(left));
    if (got <= 0) return got;
    return to->Write(block.data(), got) < 0 ? -1 : got;
}

}  // namespace

int64_t net_proxy(CONNECTION_T* connection, int64_t len) {
    Socket* ends[2] = {connection->client, connection->server};
    if (ends[0] == NULL || ends[1] == NULL) return 0;
    static const char* const lost[2] = {
        "network: active client socket lost while trying to make a connection, system overloaded or network "
        "disrupted",
        "network: active outgoing socket lost while trying to reach a network host, system overloaded or network "
        "disrupted"};
    RelayBlock block;
    SplicePipe pipe(ends[0], ends[1]);
    bool reading[2] = {true, true};
    int64_t moved = 0;
    bool done = false;
    while (!done && (reading[0] || reading[1]) && (len == -1 || moved < len)) {
        struct pollfd fds[2];
        bool buffered = false;
        for (int i = 0; i < 2; i++) {
            fds[i] = {ends[i]->fd, static_cast<short>(reading[i] ? POLLIN : 0), 0};
            buffered = buffered || (reading[i] && ends[i]->in_len > 0);
        }
        int ready = poll_again_on_signal(fds, 2, buffered ? 0 : seconds_to_ms(TUNNEL_IDLE_TIMEOUT));
        if (ready < 0) break;
        if (ready == 0 && !buffered) {
            putlog(LOG_NETWORK, "network: tunnel idle for %d seconds, closed", TUNNEL_IDLE_TIMEOUT);
            break;
        }
        for (int i = 0; i < 2 && !done; i++) {
            Socket* from = ends[i];
            Socket* to = ends[1 - i];
            if (!reading[i]) {
                // The end that finished sending can still vanish altogether.
                if (fds[i].revents & FAULT_EVENTS) done = true;
                continue;
            }
            if (from->in_len > 0 || (fds[i].revents & POLLIN)) {
                int64_t got = tunnel_move(from, to, pipe, block, len == -1 ? -1 : len - moved);
                if (got == 0) {
                    // One side finished: pass the end on, keep relaying the other way.
                    reading[i] = false;
                    if (!to->ssl_active) shutdown(to->fd, SHUT_WR);
                } else if (got > 0) {
                    moved += got;
                } else if (got != TUNNEL_NOTHING_NOW) {
                    done = true;
                }
            } else if (fds[i].revents & FAULT_EVENTS) {
                putlog(LOG_ERROR, "%s", lost[i]);
                done = true;
            }
        }
    }
    return moved;
}
