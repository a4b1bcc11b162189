#pragma once
// Outgoing connections to local services over Unix stream sockets (the
// authentication daemon and the like).

#include <cstddef>

// The longest path a Unix socket address holds, its terminator excluded.
size_t local_socket_path_max();

// A connected, blocking, close-on-exec descriptor to the socket at `path`,
// or NET_ERR_ADDRESS for a path that is empty or does not fit a socket
// address (it is never cut, which could name another socket), or
// NET_ERR_CONNECT. Never waits: a service whose backlog is full refuses.
int net_connect_local(const char* path);
