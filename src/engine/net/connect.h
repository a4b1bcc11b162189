#pragma once
// Outgoing connections: a connected, blocking, close-on-exec descriptor or a
// NET_ERR_* code (engine/net/network.h), with a time-out in seconds (-1
// without limit) and a chosen source address.

#include <netinet/in.h>

int net_connect(const char* host, int port, struct in_addr source, int timeout);
int net_connect(const char* host, int port, int timeout);
int net_connect(const char* host, int port);
