#pragma once
// The CONNECT tunnel between a connection's client and server sockets.

#include <cstdint>

struct CONNECTION_T;

// A tunnel silent this many seconds in both directions is closed.
constexpr int TUNNEL_IDLE_TIMEOUT = 3600;

// Relays both ways until both sides have ended, one side fails, or the
// tunnel stays idle for TUNNEL_IDLE_TIMEOUT. When one side ends its stream,
// writing towards the other is shut down and what the other still sends is
// relayed. Returns the bytes moved in both directions.
int64_t net_proxy(CONNECTION_T* connection, int64_t len);
