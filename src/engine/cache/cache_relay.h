#pragma once
// Where the request road and the HTTP relay meet the object cache: the
// look-up of a request, the revalidation of a stale copy, the head of an
// answer served from the cache, the entry a fresh answer is written into
// while it streams, and that entry's end with the request.
//
// An entry a request reads is never changed by that request's failures (a
// client that goes away does not spoil it for others); an entry a request
// writes becomes an object only when its body arrived whole.

#include <cstdint>
#include <string>

#include "engine/http/http_body.h"

struct CACHEMAP;
struct CONNECTION_T;

// The road's look-up: a hit sets CONNECTION_T.cachemap (and
// CONN_VALIDATING when the copy must be revalidated first); the cache code
// and counters are set. False when the request was answered here (a
// download others are buffering shows its progress page; a request for
// stored answers only that none can serve gets a 504).
bool cache_lookup(CONNECTION_T* connection);

// The request about to go to the server revalidates the stored copy: its
// conditions are the stored copy's validators.
void cache_revalidation_prepare(CONNECTION_T* connection);

// No server could be reached: whether the stored copy may stand in for
// the answer (not when it is stale and its head forbids serving it stale).
bool cache_copy_stands_in(const CONNECTION_T* connection);

// The answer comes from the connection's entry: one it reads, and not
// under revalidation.
bool answer_from_cache(const CONNECTION_T* connection);

// The framing of a head parsed from the entry: the stored body is plain,
// with the length it has when the entry is complete.
void cached_head_framing(CONNECTION_T* connection);

// The server's answer to a revalidation, in CONNECTION_T.response: true
// when it confirmed the stored copy (a 200's body is not read and its
// connection not kept), which is then the answer, with *head (the stored
// head updated by the confirming answer's lines; the entry is renewed with
// it); false when the copy was dropped and the response is a fresh answer.
bool revalidation_confirmed(CONNECTION_T* connection, std::string* head);

// An answer from the cache whose client's own conditions it meets becomes
// a 304 without body: true then.
bool cached_answer_not_modified(CONNECTION_T* connection);

// A non-error answer to a request whose method is not known to be safe:
// the stored objects of its URL, and of the same-host URLs its Location
// and Content-Location name, are no longer served.
void cache_invalidate_after_unsafe(CONNECTION_T* connection);

// Between the response head and its body: Age, Warning and "X-Cache: HIT"
// for an answer from the cache; the download allowance; for a fresh answer
// that may be kept, the entry it is written into, and "X-Cache: MISS".
// False for the short ending (the allowance refused the answer, or a
// prefetch fetch got no entry).
bool cache_answer_settle(CONNECTION_T* connection);

// The body is buffered: an existing entry is kept whatever its size; a
// fresh answer without one gets a temporary entry.
void cache_entry_for_buffering(CONNECTION_T* connection);

// Body data for the entry this request writes. An entry that refuses it is
// given up and fed no more: false only for a prefetch fetch, which stops.
bool cache_entry_feed(CONNECTION_T* connection, const char* data, int len);

// The body passed the response checks.
void cache_entry_checked(CONNECTION_T* connection);

// The entry this request writes is given up: its body will not be read
// whole (another answer replaced it, or the exchange ends early).
void cache_entry_abandon(CONNECTION_T* connection);

// The request ends: an entry it wrote with a failed transfer is
// invalidated; every other entry is closed (the writer's close completes
// it).
void cache_entry_finish(CONNECTION_T* connection);

// Whether the body of a streamed answer from the cache goes out straight
// from the entry's mapping (nothing to decode or re-frame).
bool cache_body_direct(const CONNECTION_T* connection, const RelayPlan& plan);
// Sends the body of the answer from the cache to the client and counts it.
void cache_body_send(CONNECTION_T* connection);

// The receiving client has gone while `side` (the server) is read: a
// download that another reader of the same new cache object still waits
// for goes on without a client (the client socket is deleted and
// CONN_NO_CLIENT set); true then.
bool net_continue_without_client(CONNECTION_T* connection, int side);

// The download allowance against the response head: 0 when the response is
// refused for its length ("downloadlimit" sent), 1 otherwise.
int transfer_limit_check(CONNECTION_T* connection);

// The buffer-wait deadline of a buffered download: set when buffering
// begins; checked at every block, and once it is reached the client gets the
// progress page and the download goes on into the cache without it.
void buffertimeout_set(CONNECTION_T* connection);
void buffertimeout_check(CONNECTION_T* connection);

// Counts a block of response body data: the cache entry this request
// writes gets it, the connection's download bytes grow, and the download
// allowance pays for it (for an answer from the cache only when the limits
// ask for it). 0 to go on; -1 when the block is larger than what the
// allowance has left: the allowance is then 0, CONN_FAILED set and the
// client not kept; and for a prefetch fetch whose entry was refused.
int protocol_http_read_callback(CONNECTION_T* connection, int len, char* data);

// The body of an answer from the cache, block by block, waiting for a
// writer that is still adding it. A failed writer breaks it off.
class CacheBodyReader : public BodySource {
public:
    CacheBodyReader(CONNECTION_T* connection, CACHEMAP* entry);
    int Next(char* data, int max) override;
    bool Ended() const override { return state == ENDED; }

private:
    enum State { READING, ENDED, FAILED };
    CONNECTION_T* connection;
    CACHEMAP* entry;
    uint64_t offset;
    State state;
};
