#pragma once
// What becomes of an idle client connection, shared by the client pool's
// poll thread and the event loops' idle sets.

class Filebuf;
struct CONNECTION_T;

enum ClientFate { CLIENT_STAYS, CLIENT_HAND_OVER, CLIENT_CLOSE };

// Seconds the connection may stay silent: the general section's per-profile
// first-request time-out before its first request, its keep-alive time-out
// after one.
int client_idle_limit(const CONNECTION_T* connection);

// The fate poll's report (revents) gives the connection. A peer that closed
// without sending anything more is closed here rather than waking a worker
// to find out; bytes already buffered go to a worker whatever was reported.
ClientFate client_fate(const CONNECTION_T* connection, short revents);

// Closes the connection with the calling thread's client id set to the
// connection's, so that the lines logged meanwhile name it.
void client_close(CONNECTION_T* connection);

// Gives the connection to a worker, on the given loop (-1: any); false when
// none could take it, in which case it is closed. A connection taken is the
// worker's, which may already have closed it: nothing reads it afterwards.
bool client_hand_over(CONNECTION_T* connection, int loop);

// One row of the status page's table of parked connections; rows alternate
// their class from the first (row 0).
void client_pool_row(Filebuf* page, int row, const CONNECTION_T* connection, int idle_seconds);
