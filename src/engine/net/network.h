#pragma once
// The descriptor-level network: the listening sockets and the wait for new
// clients, outgoing connections with a time-out and a source address, the
// host-name cache in front of the resolver, and the relays that move bytes
// between the client and server sockets of a connection.

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

#include "config/section.h"
#include "config/values.h"

class Filebuf;
struct CONNECTION_T;
struct HOSTENT;

// Results of an outgoing connection; a descriptor is never negative.
constexpr int NET_ERR_ADDRESS = -1;
constexpr int NET_ERR_CONNECT = -2;
constexpr int NET_ERR_DNS = -3;
constexpr int NET_ERR_AUTH = -4;

// The two sockets of a connection, as the relays name them.
constexpr int SIDE_CLIENT = 0;
constexpr int SIDE_SERVER = 1;

constexpr int NET_MAX_LISTENERS = 20;
// Host names resolved are kept this many seconds; the purge runs this often.
constexpr int DNSCACHE_MAX_AGE = 3600;
constexpr int DNSCACHE_PURGE_INTERVAL = 60;
// Cache keys are host names lower-cased; longer names are refused.
constexpr int DNSCACHE_KEY_MAX = 511;
// A CONNECT tunnel silent this many seconds in both directions is closed.
constexpr int TUNNEL_IDLE_TIMEOUT = 3600;
// A read into a buffer fails rather than collect more than this.
constexpr int64_t NET_FILEBUF_MAX = INT64_C(1) << 30;

// Listening and accepting (the main thread only).
void net_init();
int net_listen(int port, const char* address);
// How many listeners are open.
int net_listener_count();
// Waits up to timeout seconds (-1: for ever) for a client and accepts it.
CONNECTION_T* net_accept(int timeout);
// True while accepting fails for want of resources (descriptors, memory),
// so that the accept loop can pause instead of spinning.
bool net_accept_failing();
void net_listen_closeall();

// Outgoing connections: a connected, blocking, close-on-exec descriptor or a
// NET_ERR_* code. timeout in seconds, -1 without limit.
int net_connect(const char* host, int port, struct in_addr source, int timeout);
int net_connect(const char* host, int port, int timeout);
int net_connect(const char* host, int port);

// The first IPv4 address of a host, through the host-name cache; free the
// result with hostent_free. NULL when it cannot be resolved.
HOSTENT* net_dns(const char* host);
// Timer callback: drops cache entries older than DNSCACHE_MAX_AGE.
void dnscache_clean(void*);

// Writes the buffer to the socket of `side` and flushes it: the bytes
// written, or -1. Towards a detached client nothing is written and the
// buffer's size is returned.
int64_t net_filebuf_send(Filebuf* buf, CONNECTION_T* connection, int side);
// The same in HTTP chunked coding; the terminating chunk is sent only after
// every data chunk went out. The data bytes sent, or -1.
int64_t net_filebuf_send_chunked(Filebuf* buf, CONNECTION_T* connection, int side);

// Reads len bytes (-1: until the peer ends the stream) from `side` into buf
// (NULL: read and discard). 1 when complete: the count read whole, or the
// stream ended cleanly. Otherwise (cut short, stalled, failed, or more than
// `limit` bytes for the buffer) CONN_FAILED is set and 0 returned.
int net_filebuf_read(Filebuf* buf, CONNECTION_T* connection, int side, int64_t len,
                     int64_t limit = NET_FILEBUF_MAX);
// Reads the next bytes of `side`, at most len, waiting up to the relay
// time-out while keeping what the other side sends meanwhile: the count, 0 at
// the end of the stream, -1 on a time-out, a failure or the other side's end.
int net_read_block(CONNECTION_T* connection, int side, char* data, int len);
// The receiving client has gone while `side` (the server) is read: a
// download that another reader of the same new cache object still waits
// for goes on without a client (the client socket is deleted and
// CONN_NO_CLIENT set); true then.
bool net_continue_without_client(CONNECTION_T* connection, int side);
// Copies len bytes (-1: until the end of the stream) from `side` to the other
// side; returns the bytes read. An incomplete transfer sets CONN_FAILED.
int64_t net_transfer(CONNECTION_T* connection, int side, int64_t len);

// Chunked bodies. A chunk-size line that cannot be read or parsed is a
// failure (CONN_FAILED), never a last chunk. The trailer and the empty line
// after the last chunk are consumed.
// Reads one chunk-size line: 1 with *size set, or 0.
int net_chunk_size_read(CONNECTION_T* connection, int side, int64_t* size);
// Reads the line that ends a chunk's data: 1 when it is empty, else 0.
int net_chunk_end_read(CONNECTION_T* connection, int side);
// Reads the trailer and the empty line after the last chunk (bounded): 1, or 0.
int net_chunk_trailer_read(CONNECTION_T* connection, int side);
// Relays a chunked body to the other side, framed afresh; the terminating
// chunk is sent only when the whole body arrived. Returns the data bytes.
int64_t net_transfer_chunked(CONNECTION_T* connection, int side);
// Collects the data of a chunked body: 1 when it arrived whole, else 0.
int net_filebuf_read_chunked(Filebuf* buf, CONNECTION_T* connection, int side, int64_t limit = NET_FILEBUF_MAX);

// The CONNECT tunnel: relays both ways until both sides have ended, one side
// fails, or the tunnel stays idle for TUNNEL_IDLE_TIMEOUT. When one side ends
// its stream, writing towards the other is shut down and what the other
// still sends is relayed. Returns the bytes moved in both directions.
int64_t net_proxy(CONNECTION_T* connection, int64_t len);

// The "network" section: the listening addresses (opened once at start-up)
// and the source addresses of outgoing connections by profile.
class NetworkSection : public Section {
public:
    NetworkSection();
    void update() override;
    // Opens a listener for every enabled listener rule whose port is not -1;
    // returns how many it tried to open.
    int check();
    // The source address for the connection's outgoing connections: that of
    // the first enabled rule whose profiles match, else any address (0).
    struct in_addr interface_select(CONNECTION_T* connection);

private:
    struct ListenRule {
        bool enabled;
        int port;
        std::string address;
    };
    struct InterfaceRule {
        bool enabled;
        StringList profiles;
        std::string address;
    };
    std::vector<ListenRule> listeners;
    std::vector<InterfaceRule> interfaces;
};

extern NetworkSection* network_section;
