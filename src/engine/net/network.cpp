#include "engine/net/network.h"

#include <poll.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "core/filebuf.h"
#include "core/log.h"
#include "core/number.h"
#include "engine/net/connection.h"
#include "engine/net/descriptor.h"
#include "engine/net/socket.h"
#include "engine/settings/general.h"

namespace {

constexpr int CHUNK_LINE_MAX = 64;
constexpr int CHUNK_TRAILER_LINES_MAX = 64;

// A read waits for the next block up to the general section's connect
// time-out for the request's profiles, and for a chunk's lines up to its I/O
// time-out; without the section (tools, tests) the socket's own time-out.
int relay_timeout(const CONNECTION_T* connection, const Socket* socket) {
    return general_section != NULL ? general_section->ctimeout_get(connection) : socket->Timeout();
}
int line_timeout(const CONNECTION_T* connection, const Socket* socket) {
    return general_section != NULL ? general_section->timeout_get(connection) : socket->Timeout();
}

Socket* side_socket(CONNECTION_T* connection, int side) {
    return side == SIDE_SERVER ? connection->server : connection->client;
}

Socket* other_socket(CONNECTION_T* connection, int side) {
    return side == SIDE_SERVER ? connection->client : connection->server;
}

// Input events to ask of the socket on the other side of a relay: none once
// it holds a block's worth, so a client cannot make the proxy buffer without
// bound; its faults are reported all the same.
short other_side_events(const Socket* other) { return other->in_len < socket_block_size() ? POLLIN : 0; }

enum RelayEvent { RELAY_STOP, RELAY_SOURCE_INPUT, RELAY_SOURCE_FAULT, RELAY_OTHER_EVENT, RELAY_NOTHING };

// Waits up to the relay time-out for input on the source (none when it
// already holds some) while watching the other socket, which may be NULL.
RelayEvent relay_wait(Socket* source, Socket* other, int timeout, short* other_events) {
    struct pollfd fds[2] = {{source->fd, POLLIN, 0}, {other != NULL ? other->fd : -1, 0, 0}};
    if (other != NULL) fds[1].events = other_side_events(other);
    int ready = poll_again_on_signal(fds, other != NULL ? 2 : 1,
                                     source->in_len > 0 ? 0 : seconds_to_ms(timeout));
    if (ready < 0 || (ready == 0 && source->in_len == 0)) return RELAY_STOP;
    if (source->in_len > 0 || (fds[0].revents & POLLIN)) return RELAY_SOURCE_INPUT;
    if (fds[0].revents & FAULT_EVENTS) return RELAY_SOURCE_FAULT;
    *other_events = fds[1].revents;
    return other != NULL && fds[1].revents != 0 ? RELAY_OTHER_EVENT : RELAY_NOTHING;
}

bool chunk_failed(CONNECTION_T* connection) {
    connection->flags |= CONN_FAILED;
    return false;
}

// Parses "<hex>[;extension]\r\n". False for anything else: a blank after
// the number, a bare LF at the end, a CR inside, a size past 63 bits.
bool parse_chunk_size(const char* line, int64_t* size) {
    size_t digits = strcspn(line, ";\r\n");
    uint64_t value;
    if (!number_parse(std::string_view(line, digits), 16, &value)) return false;
    const char* end = line + digits;
    if (*end == ';') end += strcspn(end, "\r\n");
    if (strcmp(end, "\r\n") != 0) return false;
    *size = static_cast<int64_t>(value);
    return true;
}

// Reads one line that must be empty: 1 yes, 0 another line, -1 none.
int read_empty_line(const CONNECTION_T* connection, Socket* socket) {
    char line[3];
    int got = socket->GetLine(line, sizeof(line), line_timeout(connection, socket));
    if (got <= 0) return -1;
    return line[0] == '\n' || (line[0] == '\r' && line[1] == '\n') ? 1 : 0;
}

// The trailer and the empty line that end a chunked body.
bool consume_trailer(const CONNECTION_T* connection, Socket* socket) {
    for (int lines = 0; lines < CHUNK_TRAILER_LINES_MAX; lines++) {
        int empty = read_empty_line(connection, socket);
        if (empty != 0) return empty == 1;
    }
    return false;
}

// One read once the relay's wait said there is input: what is buffered
// when anything is (a read for more would wait again), else what the
// descriptor has. A read that must wait (a TLS record arriving in parts)
// waits no longer than the relay would: a stalled server is cut after the
// relay's time-out, never after that and the socket's own one.
int relay_take(Socket* source, char* data, int len, int timeout) {
    if (source->in_len > 0 && source->in_len < len) len = source->in_len;
    int own_timeout = source->Timeout();
    source->SetTimeout(timeout);
    int got = source->Read(data, len);
    source->SetTimeout(own_timeout);
    return got;
}

}  // namespace

int64_t net_filebuf_send(Filebuf* buf, CONNECTION_T* connection, int side) {
    int64_t size = buf != NULL && buf->data != NULL ? buf->size : 0;
    if (side == SIDE_CLIENT && (connection->flags & CONN_NO_CLIENT)) return size;
    Socket* socket = side_socket(connection, side);
    if (socket == NULL) return -1;
    return socket->WriteFilebuf(buf);
}

int net_read_block(CONNECTION_T* connection, int side, char* data, int len) {
    Socket* source = side_socket(connection, side);
    if (source == NULL || data == NULL || len <= 0) return -1;
    // Read before waiting: what is at hand costs no poll.
    int got = source->ReadNow(data, len);
    if (got >= 0 || errno != EAGAIN) return got >= 0 ? got : -1;
    source->AcknowledgeNow();
    Socket* other = other_socket(connection, side);
    int timeout = relay_timeout(connection, source);
    for (;;) {
        short other_events = 0;
        switch (relay_wait(source, other, timeout, &other_events)) {
        case RELAY_SOURCE_INPUT: {
            got = relay_take(source, data, len, timeout);
            return got >= 0 ? got : -1;
        }
        case RELAY_SOURCE_FAULT:
            putlog(LOG_ERROR, "network: sock1 lost while reading data, system overloaded or network disrupted");
            return -1;
        case RELAY_OTHER_EVENT:
            // Early bytes from the other side (a pipelined request) are kept;
            // its end means nobody waits for this body any more.
            if ((other_events & POLLIN) && other->Read(NULL, -1) > 0) break;
            putlog(LOG_ERROR, "network: sock2 lost while reading data, system overloaded or network disrupted");
            return -1;
        case RELAY_NOTHING: break;
        case RELAY_STOP: return -1;
        }
    }
}

int net_chunk_size_read(CONNECTION_T* connection, int side, int64_t* size) {
    Socket* source = side_socket(connection, side);
    if (source == NULL) return chunk_failed(connection);
    char line[CHUNK_LINE_MAX + 1];
    int got = source->GetLine(line, sizeof(line), line_timeout(connection, source));
    // A line that filled the whole buffer was longer than a size line may be.
    if (got <= 0 || got >= static_cast<int>(sizeof(line)) || !parse_chunk_size(line, size))
        return chunk_failed(connection);
    return 1;
}

int net_chunk_end_read(CONNECTION_T* connection, int side) {
    Socket* source = side_socket(connection, side);
    if (source == NULL || read_empty_line(connection, source) != 1) return chunk_failed(connection);
    return 1;
}

int net_chunk_trailer_read(CONNECTION_T* connection, int side) {
    Socket* source = side_socket(connection, side);
    if (source == NULL || !consume_trailer(connection, source)) return chunk_failed(connection);
    return 1;
}
