#pragma once
// The listening sockets and the wait for new clients (the main thread
// only): a table of NET_MAX_LISTENERS entries, filled at start-up from the
// network section and -L, and never closed while the process runs.

struct CONNECTION_T;

constexpr int NET_MAX_LISTENERS = 20;

void net_init();
// Opens a listener: its table index, or -1 (logged with the reason).
int net_listen(int port, const char* address);
// The listeners open now.
int net_listener_count();
void net_listen_closeall();
// Waits up to timeout seconds (-1: for ever) for a client and accepts it.
CONNECTION_T* net_accept(int timeout);
// True while accepting fails for want of resources (descriptors, memory),
// so that the accept loop can pause instead of spinning.
bool net_accept_failing();
