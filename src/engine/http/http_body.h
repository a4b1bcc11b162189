#pragma once
// Message bodies: reading a request or response body whatever its framing
// (a length, chunks, or until the connection closes), relaying it to the
// other side with the framing the receiver is told, collecting it into a
// buffer with a bound, and the read callback that counts what comes from
// the server against the download allowance.
//
// A body that breaks off (a cut chunk, a short count, a failed read) sets
// CONN_FAILED, and the receiver never gets a terminating chunk for it: it
// must not look whole.

#include <cstdint>

class Filebuf;
class Inflater;
struct CONNECTION_T;
struct HEADER;

enum BodyFraming {
    BODY_NONE,         // no body follows the head
    BODY_LENGTH,       // Content-Length bytes
    BODY_CHUNKED,      // chunks up to the last, then the trailer
    BODY_UNTIL_CLOSE,  // everything up to the end of the stream (responses only)
};

// The framing of the body after a head read from `side`: a request without
// a length or chunks has no body; a response without either runs until
// the server closes. Answers that never carry a body (HEAD, 1xx, 204, 304)
// are the caller's to tell.
BodyFraming body_framing(const HEADER* head, int side);

// Where a relayed or collected body comes from: a socket, or a cache entry.
class BodySource {
public:
    virtual ~BodySource() = default;
    // The next data of the body, at most max bytes: the count, 0 when the
    // body ended whole, -1 when it broke off (CONN_FAILED is then set).
    virtual int Next(char* data, int max) = 0;
    virtual bool Ended() const = 0;
};

// Reads one body from a side, piece by piece, undoing its chunk framing.
class BodyReader : public BodySource {
public:
    BodyReader(CONNECTION_T* connection, int side, BodyFraming framing, uint64_t length = 0);

    int Next(char* data, int max) override;
    bool Ended() const override { return state == ENDED; }
    // The body itself broke off (not the side it was passed to).
    bool Failed() const { return state == FAILED; }

private:
    enum State { READING, ENDED, FAILED };
    int Fail();
    bool OpenChunk();

    CONNECTION_T* connection;
    int side;
    BodyFraming framing;
    uint64_t left;    // of the length, or of the current chunk
    bool in_chunk;    // a chunk's data was begun and its line end not read yet
    State state;
};

// The reader for the body after the head of `side` (the request for
// SIDE_CLIENT, the response for SIDE_SERVER).
BodyReader body_reader_for(CONNECTION_T* connection, int side);

// How a relayed body goes to the receiver.
struct RelayPlan {
    bool chunked = false;           // framed afresh as chunks
    Inflater* inflater = nullptr;   // decode on the way (the receiver gets plain bytes)
    const Filebuf* prefix = nullptr;  // body data already read, sent first
};

// Relays the body of `side` to the other side as the plan says; the bytes
// read. A request body relayed whole clears CONN_BODY_PENDING. When the
// client goes away from a download that other readers of its new cache
// object wait for, the download goes on without it.
int64_t http_relay_body(CONNECTION_T* connection, int side, BodySource* reader, const RelayPlan& plan);
// The same with the body's own framing kept (chunks framed afresh).
int64_t http_transfer(CONNECTION_T* connection, int side);

// How collecting a body ended.
enum CollectResult { COLLECT_WHOLE, COLLECT_FAILED, COLLECT_OVER_LIMIT };

// Reads the body into buf until it ends, breaks off, or passes limit
// bytes; in the last case buf holds every byte read so far (a little more
// than limit) and the reader can go on.
CollectResult http_collect_body(CONNECTION_T* connection, int side, BodySource* reader, Filebuf* buf, int64_t limit);
// A new buffer holding the whole body of `side`, or NULL when it broke off
// or passed limit bytes (CONN_FAILED is then set).
Filebuf* http_transfer_filebuf(CONNECTION_T* connection, int side, int64_t limit);
// Reads a body and throws it away: 1 when it ended whole.
int http_transfer_discard(CONNECTION_T* connection, int side);
