#pragma once
// The ICP responder: answers the QUERYs of peer caches from the cache
// index (HIT when the cache holds the URL in any state, else MISS) on the
// cache section's ICP port. A malformed QUERY gets INVALID; a message that
// is no QUERY gets nothing, so that two responders, or one forged
// datagram, can never start an endless exchange.

#include <cstddef>
#include <ctime>

#include "engine/upstream/icp.h"

// Whether the cache holds the key.
typedef bool (*icp_cache_lookup_t)(const char* key);

class IcpResponder {
public:
    explicit IcpResponder(icp_cache_lookup_t in_cache) : in_cache(in_cache) {}

    // Turns the received message into its answer in place: true when it is
    // to be sent back, false when it gets none. `now` paces the line for
    // messages that get none to one a second.
    bool answer(icp_packet* message, time_t now);

private:
    void invalid(icp_packet* message) const;

    icp_cache_lookup_t in_cache;
    time_t unhandled_logged = 0;
};

// The responder thread's body: returns at once when the cache section's
// ICP port is 0, and otherwise serves for the life of the process.
void* icp_thread(void*);
