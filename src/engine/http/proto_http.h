#pragma once
// The HTTP relay: the request stages before a request leaves the proxy, the
// exchange with the server, and what happens to the answer on its way to
// the client (1xx answers dropped, status templates, the buffer decision,
// decoding, the response stages and hooks, re-encoding, re-framing), with
// the keep-alive decisions for both sides.

#include <cstdint>

class Filebuf;
struct CONNECTION_T;

// The most a body is ever buffered to, even with the "process" command.
constexpr int64_t HTTP_BUFFER_CEILING = INT64_C(64) << 20;

// Stage 7, per-user statistics, stage 1. 0 when a handler answered (the
// answer has been sent), non-zero to go on.
int process_request(CONNECTION_T* connection, Filebuf* body);

// Serves the request through the server socket: 1 when the exchange ended
// (answered, refused or relayed), -1 when the server gave no usable head.
int protocol_http(CONNECTION_T* connection);

// The server's answer cannot be relayed (its head was unreadable or
// refused, or its body broke off before anything went out): the client
// gets "badresponse" with 502, the server connection is not kept, and the
// access logs record the answer.
void bad_response_send(CONNECTION_T* connection);

// Stages 2 and 3 over a buffered body: 0 when stage 2 blocked it (its page
// has been sent), 1 otherwise.
int process_response(CONNECTION_T* connection, Filebuf* body);

// Non-zero when the response body must be read whole before it goes out.
int buffer_check(CONNECTION_T* connection);

// The keep-alive decisions: the client's from its request, the server's
// from the response head (a response whose body ends with the connection
// keeps neither side).
void keepalive_check_client(CONNECTION_T* connection);
void keepalive_check_server(CONNECTION_T* connection);

// True when the answer carries no body whatever its head says: the answer
// to a HEAD, 1xx, 204 and 304.
bool response_is_bodyless(const CONNECTION_T* connection);

// Sends the request head to the server: to an upstream proxy in proxy mode,
// else in origin mode, with the Accept-Encoding the general section's
// incoming compression asks for. The bytes written or -1.
int64_t request_head_send(CONNECTION_T* connection);
// Sends the request head and, when the request has one, its body (the
// buffer, or relayed from the client when it is streamed): false when the
// server could not take them.
bool request_send(CONNECTION_T* connection);
