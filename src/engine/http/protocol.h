#pragma once
// The HTTP side of the server connection (engine/upstream/server_connect.h
// makes it): the response head read with the replacement of a kept-alive
// connection that turns out closed, and the client's CONNECT tunnel.

struct CONNECTION_T;

// The answer a client's CONNECT gets once the tunnel stands.
constexpr char CONNECT_ESTABLISHED[] = "HTTP/1.1 200 Connection Established\r\n\r\n";

// The response head read from the server within timeout seconds, or NULL
// (the client has then been answered, or must be closed). A pooled
// connection that gives no head is replaced by a new one and the request
// sent again, once, unless its body streams from the client.
char* header_get_reconnect(CONNECTION_T* connection, int timeout);
// Serves a client CONNECT through the server connection: returns 0.
int protocol_connect(CONNECTION_T* connection);
