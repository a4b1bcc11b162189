#include "engine/http/http_body.h"

#include <algorithm>
#include <memory>

#include "core/filebuf.h"
#include "core/log.h"
#include "engine/cache/cache_relay.h"
#include "engine/http/content_coding.h"
#include "engine/http/header.h"
#include "engine/http/proto_http.h"
#include "engine/net/connection.h"
#include "engine/net/network.h"
#include "engine/net/socket.h"

namespace {

Socket* socket_of(CONNECTION_T* connection, int side) {
    return side == SIDE_SERVER ? connection->server : connection->client;
}

// A client marked gone inside a read (by the buffer-wait deadline) is let
// go only once the read has returned, so no relay still holds its socket.
void detach_marked_client(CONNECTION_T* connection) {
    if (!(connection->flags & CONN_NO_CLIENT) || connection->client == NULL) return;
    delete connection->client;
    connection->client = NULL;
}

// Body data from the server is counted, unless the connection asked not to.
bool counts_reads(const CONNECTION_T* connection, int side) {
    return side == SIDE_SERVER && !(connection->flags & CONN_NO_CALLBACK);
}

// Writes body data to the receiving side in the framing it was told.
class BodySender {
public:
    BodySender(CONNECTION_T* connection, int side, bool chunked)
        : connection(connection), side(side), chunked(chunked) {}

    // False once the receiver cannot take more. Towards a side that is not
    // there (no server, a detached client) the data is dropped.
    bool Send(const char* data, int64_t length) {
        Socket* socket = Receiver();
        if (socket == NULL || length <= 0) return true;
        int64_t sent = 0;
        while (sent < length) {
            int piece = length - sent > (1 << 30) ? (1 << 30) : static_cast<int>(length - sent);
            if (chunked && socket->PutSock("%x\r\n", piece) < 0) return false;
            if (socket->Write(data + sent, piece) < 0) return false;
            if (chunked && socket->Write("\r\n", 2) < 0) return false;
            sent += piece;
        }
        return true;
    }

    // A chunked body gets its last chunk only when it came whole.
    void End(bool whole) {
        Socket* socket = Receiver();
        if (socket == NULL) return;
        if (chunked && whole) socket->Write("0\r\n\r\n", 5);
        socket->Flush();
    }

private:
    Socket* Receiver() {
        if (side == SIDE_CLIENT && (connection->flags & CONN_NO_CLIENT)) return NULL;
        return socket_of(connection, side);
    }

    CONNECTION_T* connection;
    int side;
    bool chunked;
};

// Coded bytes decoded at a time. A slice can inflate about a thousand fold,
// so slices this small keep a body built to explode (a "gzip bomb") from
// being held decoded in memory: each slice's output goes out before the next.
constexpr int64_t DECODE_SLICE = 1024;

// Passes data on, through the decoder when the plan has one.
bool pass_on(BodySender* sender, Inflater* inflater, const char* data, int64_t length) {
    if (inflater == nullptr) return sender->Send(data, length);
    for (int64_t offset = 0; offset < length; offset += DECODE_SLICE) {
        Filebuf plain;
        if (!inflater->Feed(data + offset, std::min(DECODE_SLICE, length - offset), &plain)) {
            putlog(LOG_ERROR, "failed to decompress streamed content");
            return false;
        }
        if (!sender->Send(plain.data, plain.size)) return false;
    }
    return true;
}

}  // namespace

BodyFraming body_framing(const HEADER* head, int side) {
    if (head == NULL) return BODY_NONE;
    if (head->chunked == 1) return BODY_CHUNKED;
    if (head->flags & HEADER_HAS_LENGTH) return head->content_length > 0 ? BODY_LENGTH : BODY_NONE;
    return side == SIDE_SERVER ? BODY_UNTIL_CLOSE : BODY_NONE;
}

BodyReader::BodyReader(CONNECTION_T* connection, int side, BodyFraming framing, uint64_t length)
    : connection(connection), side(side), framing(framing), left(length), in_chunk(false), state(READING) {
    if (framing == BODY_CHUNKED) left = 0;
}

int BodyReader::Fail() {
    state = FAILED;
    connection->flags |= CONN_FAILED;
    return -1;
}

// Steps to the next chunk's data: false at the last chunk (the body ended)
// or when the framing broke.
bool BodyReader::OpenChunk() {
    if (in_chunk && !net_chunk_end_read(connection, side)) return false;
    in_chunk = false;
    int64_t size = 0;
    if (!net_chunk_size_read(connection, side, &size)) return false;
    if (size == 0) {
        if (net_chunk_trailer_read(connection, side)) state = ENDED;
        return false;
    }
    left = static_cast<uint64_t>(size);
    in_chunk = true;
    return true;
}

int BodyReader::Next(char* data, int max) {
    if (state != READING) return state == ENDED ? 0 : -1;
    if (framing == BODY_NONE || (framing == BODY_LENGTH && left == 0)) {
        state = ENDED;
        return 0;
    }
    if (framing == BODY_CHUNKED && left == 0 && !OpenChunk()) return state == ENDED ? 0 : Fail();
    int wanted = framing == BODY_UNTIL_CLOSE || left >= static_cast<uint64_t>(max) ? max : static_cast<int>(left);
    int got = net_read_block(connection, side, data, wanted);
    if (got == 0 && framing == BODY_UNTIL_CLOSE) {
        state = ENDED;
        return 0;
    }
    if (got <= 0) return Fail();
    if (framing != BODY_UNTIL_CLOSE) left -= static_cast<uint64_t>(got);
    return got;
}

BodyReader body_reader_for(CONNECTION_T* connection, int side) {
    const HEADER* head = side == SIDE_CLIENT ? connection->request : connection->response;
    BodyFraming framing = body_framing(head, side);
    return BodyReader(connection, side, framing, framing == BODY_LENGTH ? head->content_length : 0);
}

int64_t http_relay_body(CONNECTION_T* connection, int side, BodySource* reader, const RelayPlan& plan) {
    BodySender sender(connection, side == SIDE_CLIENT ? SIDE_SERVER : SIDE_CLIENT, plan.chunked);
    bool going = plan.prefix == nullptr || pass_on(&sender, plan.inflater, plan.prefix->data, plan.prefix->size);
    RelayBlock block;
    int64_t total = 0;
    while (going) {
        int got = reader->Next(block.data(), block.size());
        detach_marked_client(connection);
        if (got <= 0) break;
        total += got;
        going = (!counts_reads(connection, side) ||
                 protocol_http_read_callback(connection, got, block.data()) == 0) &&
                (pass_on(&sender, plan.inflater, block.data(), got) || net_continue_without_client(connection, side));
    }
    bool whole = going && reader->Ended() && (plan.inflater == nullptr || plan.inflater->Complete());
    sender.End(whole);
    if (!whole) {
        putlog(LOG_DEBUG, "network: transfer failed");
        connection->flags |= CONN_FAILED;
    } else if (side == SIDE_CLIENT) {
        connection->flags &= ~CONN_BODY_PENDING;
    }
    return total;
}

int64_t http_transfer(CONNECTION_T* connection, int side) {
    BodyReader reader = body_reader_for(connection, side);
    RelayPlan plan;
    const HEADER* head = side == SIDE_CLIENT ? connection->request : connection->response;
    plan.chunked = body_framing(head, side) == BODY_CHUNKED;
    return http_relay_body(connection, side, &reader, plan);
}

CollectResult http_collect_body(CONNECTION_T* connection, int side, BodySource* reader, Filebuf* buf, int64_t limit) {
    RelayBlock block;
    for (;;) {
        int got = reader->Next(block.data(), block.size());
        detach_marked_client(connection);
        if (got == 0) return COLLECT_WHOLE;
        if (got < 0) return COLLECT_FAILED;
        if (counts_reads(connection, side) && protocol_http_read_callback(connection, got, block.data()) != 0)
            return COLLECT_FAILED;
        buf->Add(block.data(), got);
        if (buf->size > limit) return COLLECT_OVER_LIMIT;
    }
}

Filebuf* http_transfer_filebuf(CONNECTION_T* connection, int side, int64_t limit) {
    BodyReader reader = body_reader_for(connection, side);
    Filebuf* buf = new Filebuf;
    if (http_collect_body(connection, side, &reader, buf, limit) == COLLECT_WHOLE) {
        if (side == SIDE_CLIENT) connection->flags &= ~CONN_BODY_PENDING;
        return buf;
    }
    connection->flags |= CONN_FAILED;
    delete buf;
    return NULL;
}

int http_transfer_discard(CONNECTION_T* connection, int side) {
    BodyReader reader = body_reader_for(connection, side);
    RelayBlock block;
    int got;
    while ((got = reader.Next(block.data(), block.size())) > 0) {
    }
    return got == 0 ? 1 : 0;
}

