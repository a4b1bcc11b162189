#pragma once
// Reading and writing on a connection's two sockets: whole buffers, the next
// block of a body (keeping what the other side sends meanwhile), and the
// lines of chunked framing; and the names the whole network layer shares.
// The listeners, outgoing connects, the host-name cache and the tunnel have
// headers of their own in this folder.

#include <cstdint>

class Filebuf;
struct CONNECTION_T;

// Results of an outgoing connection; a descriptor is never negative.
constexpr int NET_ERR_ADDRESS = -1;
constexpr int NET_ERR_CONNECT = -2;
constexpr int NET_ERR_DNS = -3;
constexpr int NET_ERR_AUTH = -4;

// The two sockets of a connection, as the relays name them.
constexpr int SIDE_CLIENT = 0;
constexpr int SIDE_SERVER = 1;

// Writes the buffer to the socket of `side` and flushes it: the bytes
// written, or -1. Towards a detached client nothing is written and the
// buffer's size is returned.
int64_t net_filebuf_send(Filebuf* buf, CONNECTION_T* connection, int side);
// Reads the next bytes of `side`, at most len, waiting up to the relay
// time-out while keeping what the other side sends meanwhile: the count, 0 at
// the end of the stream, -1 on a time-out, a failure or the other side's end.
int net_read_block(CONNECTION_T* connection, int side, char* data, int len);

// Chunked framing. A chunk-size line that cannot be read or parsed is a
// failure (CONN_FAILED), never a last chunk. The trailer and the empty line
// after the last chunk are consumed.
// Reads one chunk-size line: 1 with *size set, or 0.
int net_chunk_size_read(CONNECTION_T* connection, int side, int64_t* size);
// Reads the line that ends a chunk's data: 1 when it is empty, else 0.
int net_chunk_end_read(CONNECTION_T* connection, int side);
// Reads the trailer and the empty line after the last chunk (bounded): 1, or 0.
int net_chunk_trailer_read(CONNECTION_T* connection, int side);
