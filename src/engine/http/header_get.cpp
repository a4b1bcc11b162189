// Reading one head from a connection's client or server socket.
//
// The whole read, the wait for the rest of a line already begun included,
// keeps to one deadline. Meanwhile the other socket of the connection is
// watched: what it sends is buffered (a client's pipelined request, a
// server's early bytes), up to a bound, and its end is noticed.

#include <poll.h>
#include <strings.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "core/flow.h"
#include "core/flow_io.h"
#include "core/log.h"
#include "core/mem.h"
#include "engine/http/header.h"
#include "engine/net/connection.h"
#include "engine/net/network.h"
#include "engine/net/socket.h"

namespace {

using std::string_view;

// The other socket's buffered input is not grown past this while a head is
// awaited; beyond it the socket is only watched for its end.
constexpr int OTHER_SIDE_BUFFER_MAX = HEADER_MAX_SIZE;

constexpr size_t HEAD_LIMIT = static_cast<size_t>(HEADER_MAX_SIZE);

// Room made for a head at its first line; a larger one grows past it.
constexpr size_t BLOCK_RESERVED = 1024;

// What one step of the read decided.
enum Step { GO_ON, DONE };

int64_t now_ms() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

bool begins_with(string_view text, const char* prefix) {
    size_t length = strlen(prefix);
    return text.size() >= length && strncasecmp(text.data(), prefix, length) == 0;
}

bool is_blank_line(string_view line) { return line == "\n" || line == "\r\n"; }

// A server's first line that is neither a status line nor a request line
// (an ICAP server or the proxy test may send either) starts a headerless
// answer: its bytes are the body.
bool starts_headerless_answer(string_view line) {
    if (begins_with(line, "HTTP/") || begins_with(line, "ICAP/")) return false;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
        line.remove_suffix(1);
    size_t last_blank = line.find_last_of(" \t");
    return last_blank == string_view::npos || !begins_with(line.substr(last_blank + 1), "HTTP/");
}

class HeadReader {
public:
    HeadReader(CONNECTION_T* connection, int side, int timeout)
        : connection(connection),
          side(side),
          deadline(timeout < 0 ? -1 : now_ms() + static_cast<int64_t>(timeout) * 1000) {}

    char* Read(int* outcome) {
        if (Reading() == NULL) return Finish(HEADER_GET_NONE, outcome);
        for (;;) {
            Step step = TakeBufferedLines();
            if (step == GO_ON) step = Wait();
            if (step == DONE) return Finish(result, outcome);
        }
    }

private:
    Socket* Reading() const { return side == SIDE_CLIENT ? connection->client : connection->server; }
    Socket* Other() const { return side == SIDE_CLIENT ? connection->server : connection->client; }

    Step End(int how) {
        result = how;
        return DONE;
    }

    // Time-out, close or failure: a head begun but not ended is no head.
    Step Interrupted() { return End(Begun() ? HEADER_GET_CUT : HEADER_GET_NONE); }

    // A line was taken, or a line other than a blank one is arriving.
    bool Begun() const {
        Socket* reading = Reading();
        bool pending_text = reading->in_len > 1 || (reading->in_len == 1 && reading->in_buf[0] != '\r');
        return started || pending_text;
    }

    char* Finish(int how, int* outcome) {
        if (outcome != nullptr) *outcome = how;
        if (how != HEADER_GET_COMPLETE) return NULL;
        return xstrndup(block.data(), block.size());
    }

    // Takes the whole lines the socket holds, up to the head's end, and
    // then drops them from its buffer in one move: each line is scanned
    // once and the rest of the buffer is not shifted per line.
    Step TakeBufferedLines() {
        Socket* reading = Reading();
        size_t held = reading->in_len > 0 ? static_cast<size_t>(reading->in_len) : 0;
        size_t taken = 0;
        Step step = GO_ON;
        while (step == GO_ON && taken < held) {
            const char* line = reading->in_buf + taken;
            const char* line_end = static_cast<const char*>(memchr(line, '\n', held - taken));
            if (line_end == NULL) break;
            size_t length = static_cast<size_t>(line_end - line) + 1;
            if (consumed + length > HEAD_LIMIT || memchr(line, '\0', length) != NULL) {
                step = End(HEADER_GET_REFUSED);
                break;
            }
            step = Append(string_view(line, length));
            taken += length;
            consumed += length;
        }
        if (taken > 0) reading->DropInput(static_cast<int>(taken));
        return step;
    }

    Step Append(string_view line) {
        if (is_blank_line(line)) {
            if (!started) return GO_ON;  // blank lines before a head are skipped
            block += "\r\n";
            return End(HEADER_GET_COMPLETE);
        }
        bool first = !started;
        started = true;
        if (first) block.reserve(BLOCK_RESERVED);
        block += line;
        if (first && side == SIDE_SERVER && starts_headerless_answer(line)) return End(HEADER_GET_COMPLETE);
        return GO_ON;
    }

    int MillisecondsLeft() const {
        if (deadline < 0) return -1;
        int64_t left = deadline - now_ms();
        return left > 0 ? static_cast<int>(left) : 0;
    }

    // Waits for more of the head, tending the other socket meanwhile. A
    // client's head that the kernel holds already is read without a wait:
    // it usually arrives whole, so it costs one read and no poll. A server's
    // head is looked for together with its client's end, which means nobody
    // is left for the answer, however soon it came.
    Step Wait() {
        Socket* reading = Reading();
        if (consumed + static_cast<size_t>(reading->in_len) > HEAD_LIMIT) return End(HEADER_GET_REFUSED);
        int left = MillisecondsLeft();
        if (left == 0) return Interrupted();
        if (side == SIDE_CLIENT) {
            int got = reading->FillNow();
            if (got > 0) return GO_ON;
            if (got == 0 || errno != EAGAIN) return Interrupted();
            // A client whose head is not all there may trickle it for as
            // long as its deadline allows: while it waits it holds what it
            // sent and the stack its frames use, no more.
            reading->Trim(SOCKET_IN);
            flow_trim_stack();
        }
        struct pollfd watched[2];
        watched[0] = {reading->fd, POLLIN, 0};
        Socket* other = Other();
        nfds_t count = 1;
        if (other != NULL) {
            watched[1] = {other->fd, static_cast<short>(other->in_len < OTHER_SIDE_BUFFER_MAX ? POLLIN : 0), 0};
            count = 2;
        }
        int ready = flow_poll(watched, static_cast<int>(count), left);
        if (ready < 0) {
            if (errno == EINTR) return GO_ON;
            putlog(LOG_ERROR, "[system: poll:%d:%s], in %s, poll failed, socket unavailable", errno, strerror(errno),
                   "header_get");
            return Interrupted();
        }
        if (ready == 0) return Interrupted();
        if (count == 2 && watched[1].revents != 0 && TendOther(watched[1].revents) == DONE) return DONE;
        return TendReading(watched[0].revents);
    }

    Step TendReading(short events) {
        if (events & POLLIN) return Reading()->Read(NULL, -1, -1) > 0 ? GO_ON : Interrupted();
        if (events & (POLLERR | POLLHUP | POLLNVAL)) return Interrupted();
        return GO_ON;
    }

    // The other socket's input is buffered for later. When it ends, a
    // server's head can no longer be answered by its client; a client's head
    // still can, without the server socket.
    Step TendOther(short events) {
        Socket* other = Other();
        if ((events & POLLIN) && other->Read(NULL, -1, -1) > 0) return GO_ON;
        if (!(events & (POLLIN | POLLERR | POLLHUP | POLLNVAL))) return GO_ON;
        if (side == SIDE_SERVER) return Interrupted();
        delete connection->server;
        connection->server = NULL;
        return GO_ON;
    }

    CONNECTION_T* connection;
    int side;
    int64_t deadline;  // monotonic milliseconds; -1 = none
    std::string block;
    size_t consumed = 0;  // bytes taken from the socket, skipped blank lines included
    bool started = false;
    int result = HEADER_GET_NONE;
};

}  // namespace

char* header_get(CONNECTION_T* connection, int side, int timeout, int* outcome) {
    HeadReader reader(connection, side, timeout);
    return reader.Read(outcome);
}
