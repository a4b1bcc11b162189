// Reading cached objects: body data copied out under the mutex for
// objects still being written (the writer may move the mapping), a
// complete object written to a socket straight from its mapping after the
// mutex is released, and the progress page of a buffered download.

#include <algorithm>
#include <cinttypes>
#include <memory>
#include <string>

#include "core/filebuf.h"
#include "core/log.h"
#include "engine/cache/cache.h"
#include "engine/http/header.h"
#include "engine/net/connection.h"
#include "engine/net/network.h"
#include "engine/net/socket.h"
#include "engine/pages/templates.h"

namespace {

// The most one socket write takes from a mapping.
constexpr uint64_t SEND_PIECE = UINT64_C(1) << 20;

Socket* receiving_socket(CONNECTION_T* connection, int side) {
    if (side == SIDE_SERVER) return connection->server;
    return (connection->flags & CONN_NO_CLIENT) ? NULL : connection->client;
}

int64_t write_all(Socket* socket, const char* data, uint64_t length) {
    uint64_t written = 0;
    while (written < length) {
        int piece = static_cast<int>(std::min(length - written, SEND_PIECE));
        if (socket->Write(data + written, piece) < 0) return -1;
        written += static_cast<uint64_t>(piece);
    }
    return static_cast<int64_t>(written);
}

}  // namespace

int CacheSection::read_at(CACHEMAP* object, uint64_t offset, char* buf, int max) {
    mutex_lock();
    int result = -1;
    for (;;) {
        // The writer failed: what it left is not the object.
        if (!object->complete && (object->flags & CACHE_INVALID)) break;
        uint64_t body = object->size - object->header_offset;
        if (offset < body && max > 0) {
            uint64_t n = std::min<uint64_t>(body - offset, static_cast<uint64_t>(max));
            memcpy(buf, object->data + object->header_offset + offset, n);
            result = static_cast<int>(n);
            break;
        }
        if (object->complete || !(object->flags & CACHE_WRITING)) {
            result = object->complete ? 0 : -1;
            break;
        }
        cond_wait(&object->cond);
    }
    unlock();
    return result;
}

Filebuf* CacheSection::read_filebuf(CACHEMAP* object) {
    mutex_lock();
    if (object->flags & CACHE_WRITING) putlog(LOG_DEBUG, "cache: reading file while being written");
    while (object->flags & CACHE_WRITING) cond_wait(&object->cond);
    Filebuf* buf = NULL;
    if (object->complete && object->data != NULL) {
        buf = new Filebuf;
        buf->Add(object->data + object->header_offset,
                 static_cast<int64_t>(object->size - object->header_offset));
    }
    unlock();
    return buf;
}

int64_t CacheSection::send(CACHEMAP* object, CONNECTION_T* connection, int side) {
    Socket* socket = receiving_socket(connection, side);
    if (socket == NULL) return 0;
    mutex_lock();
    // A complete object never moves while it is referenced.
    bool whole = object->complete && object->data != NULL;
    const char* body = whole ? object->data + object->header_offset : NULL;
    uint64_t length = whole ? object->size - object->header_offset : 0;
    unlock();
    int64_t sent = 0;
    if (whole) {
        sent = write_all(socket, body, length);
    } else {
        putlog(LOG_DEBUG, "cache: sending file while being written");
        std::unique_ptr<char[]> block(new char[socket_block_size()]);
        for (;;) {
            int got = read_at(object, static_cast<uint64_t>(sent), block.get(), socket_block_size());
            if (got == 0) break;
            if (got < 0 || write_all(socket, block.get(), static_cast<uint64_t>(got)) < 0) {
                sent = -1;
                break;
            }
            sent += got;
        }
    }
    socket->Flush();
    return sent;
}

void CacheSection::send_status(CONNECTION_T* connection, CACHEMAP* object) {
    CacheSnapshot view = state(object);
    connection_variable_set(connection, "TRANSFERRED", std::to_string(view.body_size()));
    connection_variable_set(connection, "MTIME", std::to_string(static_cast<long long>(view.mtime)));
    connection_variable_set(connection, "SIZE", std::to_string(view.has_length ? view.content_length : 0));
    template_send("downloading", connection, 200);
}
