#pragma once
// Pages that answer a proxied request in place of its real answer when the
// request carries a diagnostic URL command: they show what the proxy knows
// about that very request. Each page is a whole HTML document sent with
// status 200; the caller then ends the request.

struct CONNECTION_T;

// "profiles": the request's active profiles, in list order.
void show_profiles(CONNECTION_T* connection);
// "cache": what the cache holds for the request's URL (read without
// waiting, objects the server forbade to cache included).
void cache_show(CONNECTION_T* connection);
