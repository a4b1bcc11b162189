#pragma once
// Where the request road and the relay meet the parts they hand work to:
// template pages, URL commands, and the client and server pools, with the
// rules of the road for each (a page before an unread body closes the
// connection; a pooled server socket is keyed by where it leads and as whom).

class Socket;
struct CONNECTION_T;

// Sends the named template with the status (a template rule's own status
// wins). Where the page cannot be had, a plain page of that status goes out
// instead: no refusal ends with nothing sent. 1 when a page went to the
// client, 0 when there is none to send to.
int template_send(const char* name, CONNECTION_T* connection, int status);
// Sends the named template only when one exists: 1 when it was sent.
int template_send_if_defined(const char* name, CONNECTION_T* connection, int status);

// True when the request carries the URL command (case-insensitive).
bool command_given(const CONNECTION_T* connection, const char* name);
// Drops the request's URL commands.
void commands_drop(CONNECTION_T* connection);

// An idle pooled server socket for the request's server and route, or NULL.
Socket* server_pool_take(CONNECTION_T* connection);
// Parks the connection's server socket for later requests (the pool may
// refuse it and close it); CONNECTION_T.server becomes NULL.
void server_pool_park(CONNECTION_T* connection);
// Settles the server socket when a request is over: parked when the server
// is kept alive, else closed. CONNECTION_T.server becomes NULL.
void server_release(CONNECTION_T* connection);

// Hands the idle client connection over to wait for its next request; the
// worker no longer owns it.
void client_pool_park(CONNECTION_T* connection);
