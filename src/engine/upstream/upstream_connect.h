#pragma once
// CONNECT through an HTTP upstream proxy: the tunnel the proxy opens for a
// request it sends through a CONNECT proxy (FORWARD_CONNECT), and the
// exchange that passes a client's own CONNECT on to an HTTP upstream.

struct CONNECTION_T;

// Sends the CONNECT head in CONNECTION_T.request to the upstream in proxy
// mode and reads its answers with the I/O time-out. A first 407 is answered
// with the upstream's credentials (`challenge_line` is then logged with the
// host and port) and the next answer read. Returns the final answer's
// status (the answer itself is dropped), or 0 when no usable answer came.
int upstream_connect_exchange(CONNECTION_T* connection, const char* challenge_line);

// Opens a tunnel to the request's host and port over CONNECTION_T.server,
// which leads to a CONNECT proxy: 1 when the proxy answered 2xx, -1
// otherwise. The request and any response are as they were afterwards.
int proxy_connect(CONNECTION_T* connection);
