#pragma once
// The server side of a request: a pooled or new connection to the server
// (with TLS when the request asked for it), its replacement when a kept-alive
// connection turns out closed, and the client's CONNECT tunnel.

struct CONNECTION_T;

// The answer a client's CONNECT gets once the tunnel stands.
constexpr char CONNECT_ESTABLISHED[] = "HTTP/1.1 200 Connection Established\r\n\r\n";

// The server socket's descriptor with CONNECTION_T.server set, or a
// negative NET_ERR_* code with CONNECTION_T.server NULL.
int protocol_start(CONNECTION_T* connection);
// Drops the server socket and connects again, on a new connection.
int protocol_reconnect(CONNECTION_T* connection);
// The response head read from the server within timeout seconds, or NULL
// (the client has then been answered, or must be closed). A pooled
// connection that gives no head is replaced by a new one and the request
// sent again, once, unless its body streams from the client.
char* header_get_reconnect(CONNECTION_T* connection, int timeout);
// Serves a client CONNECT through the server connection: returns 0.
int protocol_connect(CONNECTION_T* connection);
