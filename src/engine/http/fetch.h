#pragma once
// The internal HTTP client: one GET of a URL through the proxy's own
// server-side code (connection set-up, the server pool, head reading with
// the replacement of a dropped pooled connection, body transfer) on a
// connection that has no client. The configuration load, slave
// synchronisation and the F-Prot adapter fetch with it.

#include <cstdint>
#include <string>
#include <vector>

class Filebuf;
struct ConfigFetched;
struct HEADER;
struct HTTP_HEADER;
struct URL;

// A fetched body is never held beyond this many bytes: a longer one fails
// the fetch.
constexpr int64_t HTTP_FETCH_BODY_MAX = INT64_C(32) << 20;
// Seconds the fetch waits for the response head.
constexpr int HTTP_FETCH_TIMEOUT = 60;

struct HTTPRESPONSE {
    HEADER* header;  // the parsed response head
    Filebuf* body;   // the whole body
};

// Frees the head with everything it owns, the body and the record.
void httpresponse_free(HTTPRESPONSE* response);

// GETs the URL straight from its server (no upstream is consulted), with
// the caller's header lines (passed through as they are) or else a plain
// User-Agent line, and Basic credentials when the URL has a user or a
// password. A new response when a head and a whole body came back (any
// status); NULL when no connection could be made, no head came, or the
// body broke off or was longer than HTTP_FETCH_BODY_MAX.
HTTPRESPONSE* http_fetch(const URL* url, const std::vector<HTTP_HEADER>* lines);

// The configuration code's fetcher (config_fetcher_set): true with the
// status, Last-Modified and body of the answer to a GET of the URL; false
// with the reason ("not a URL", "no answer").
bool http_fetch_text(const std::string& url, ConfigFetched* answer, std::string* reason);
