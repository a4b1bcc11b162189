#pragma once
// The connection record: one client connection and the transaction on it.
// Only the fields the worker table needs exist so far; the network layer
// fills in the rest.

struct CONNECTION_T {
    int slot;  // worker table slot serving this connection, -1 when none
};
