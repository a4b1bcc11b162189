#pragma once
// The head a cached object keeps, and what the cache reads from it: the
// answer's age when it arrived, the stored head itself (the answer's end to
// end lines, with its Date and the age it was stored at), the same head
// brought up to date by an answer that confirmed it, the conditions of a
// revalidation, and whether a client's own conditions make a stored answer
// "not modified" for it.
//
// Times are in the cache's time base, utc_time().

#include <cstdint>
#include <ctime>
#include <string>

struct HEADER;

// Ages beyond this are taken as this: a cache need count no further.
constexpr int64_t AGE_CEILING = INT64_C(2147483648);

// The seconds of an Age value as a cache must read one: the first member
// of a list, a plain non-negative number; -1 for anything else (which is
// then ignored). Values past AGE_CEILING are AGE_CEILING.
int64_t age_value_parse(const char* value);
// The Age the head carries, 0 when it has none that can be read.
int64_t header_age(const HEADER* head);

// The age an answer had when it arrived at `received`, for a request sent
// at `requested`: its own Age plus the time it was under way, or the time
// since its Date when that is longer.
int64_t age_on_arrival(const HEADER* response, time_t requested, time_t received);

// The head text an object is stored with: the answer's status line and end
// to end lines (no hop-by-hop line), a Date (the answer's own, or when it
// arrived), and the Age it had when it arrived.
std::string stored_head_text(const HEADER* response, int64_t age, time_t received);

// The stored head brought up to date by an answer that confirmed it (a 304,
// or a 200 with the same Last-Modified): each of its lines replaces the
// stored lines of that name, but for the ones the stored body depends on
// (length, codings, range) and the hop-by-hop ones. Empty when the stored
// text cannot be read.
std::string stored_head_updated(const std::string& stored_text, const HEADER* confirming, int64_t age,
                                time_t received);

// Makes the request a revalidation of the stored head: If-Modified-Since
// from its Last-Modified (its Date when it has none), If-None-Match from its
// ETag; the client's own If-None-Match is not sent. False when the stored
// head has neither date.
bool revalidation_conditions(HEADER* request, const HEADER* stored);

// Whether the client's own conditions (If-None-Match, or If-Modified-Since
// without it) are met by the stored answer, so that it gets a 304.
bool not_modified_for(const HEADER* request, const HEADER* stored);
