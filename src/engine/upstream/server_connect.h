#pragma once
// The server side of a request: a pooled or new connection along the route
// the forwarding decision chose (direct, an HTTP upstream, SOCKS4 or SOCKS5,
// a CONNECT proxy), with TLS when the request asked for it; and the server
// pool behind it, keyed by where a socket leads and as whom.

class Socket;
struct CONNECTION_T;
struct HEADER;

// The server socket's descriptor with CONNECTION_T.server set, or a
// negative NET_ERR_* code with CONNECTION_T.server NULL.
int protocol_start(CONNECTION_T* connection);
// Drops the server socket and connects again, on a new connection.
int protocol_reconnect(CONNECTION_T* connection);

// Only a request that may be sent again takes a pooled connection: one the
// server dropped while it idled is then replaced without a trace.
bool may_send_again(const HEADER* request);

// An idle pooled server socket for the request's server and route, or NULL.
Socket* server_pool_take(CONNECTION_T* connection);
// Parks the connection's server socket for later requests (the pool may
// refuse it and close it); CONNECTION_T.server becomes NULL.
void server_pool_park(CONNECTION_T* connection);
// Settles the server socket when a request is over: parked when the server
// is kept alive, else closed. CONNECTION_T.server becomes NULL.
void server_release(CONNECTION_T* connection);
