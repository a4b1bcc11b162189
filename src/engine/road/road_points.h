#pragma once
// The road points: the places where the request road, the HTTP relay and the
// pages call out to a policy feature. A feature attaches its handlers to the
// points it serves when it is constructed; the road runs each point's
// handlers in attachment order, which is the features' construction order.
// The processor stages stay what they are (numbered, open to modules); road
// points are internal and carry no number anyone outside relies on.
//
// The points are listed in the order the road reaches them. A point that
// runs at several places says so; everything a handler may change is the
// connection, and the buffer or text of the stop where the point has one.
//
// Handlers are attached and detached only while no worker runs (during
// start-up, and in tests), so running a point takes no lock.

#include <cstddef>

class Filebuf;
struct CONNECTION_T;

enum RoadPoint {
    // ---- handle_request ----
    // The profile pass. Runs after the URL commands are taken off the first
    // parse, after the authentication and request-modification stages,
    // after an origin-form request took its host from Host, on every
    // response head but a prefetch fetch's, and from the access check once
    // a rule gave the connection its profiles. Every handler runs.
    ROAD_PROFILES,
    // The limits check, after the second profile pass: answered = the
    // request was refused (its page has gone out). It may lower
    // CONNECTION_T.upload_limit and download_limit for this request.
    ROAD_LIMITS_CHECK,
    // The "limits" page, once URL commands without the right are dropped:
    // answered = the page went out.
    ROAD_LIMITS_PAGE,
    // The request redirect, before the request form is checked, and again
    // after an origin-form request took its host: answered = the client was
    // redirected (the answer went out); a handler that only rewrote the
    // request goes on.
    ROAD_REDIRECT,
    // The request header filter (fills HEADER.filtered). Every handler runs.
    ROAD_REQUEST_HEADER_FILTER,
    // The web-interface hand-off, for every request but CONNECT, before the
    // rights check: answered = the interface served the request.
    ROAD_INTERFACE,
    // The "prefetch" page, the first of the local URL-command pages:
    // answered = the request was queued and answered.
    ROAD_PREFETCH_PAGE,
    // The local URL-command pages after the road's own ("template",
    // "profiles", "offline", "cache"), such as "filter": answered = a page
    // went out.
    ROAD_COMMAND_PAGES,
    // The pages shown once the server connection stands, before the
    // protocol handler ("proxytest"): answered = a page went out.
    ROAD_CONNECTED_PAGES,
    // The FTP hand-off, for a request of scheme "ftp" that no module's
    // protocol served: answered = the FTP gateway served the request;
    // otherwise the client gets "badprotocol".
    ROAD_FTP,

    // ---- protocol_http ----
    // Pages that answer once the response head is parsed ("cookies",
    // "mimeprofiles", "variables"): answered = a page went out (the
    // exchange then ends without the server's answer).
    ROAD_RESPONSE_PAGES,
    // The Location rewrite of a 301 or 302 with a Location, before the URL
    // commands are put in front of its host. Every handler runs.
    ROAD_LOCATION,
    // The response header filter (fills HEADER.filtered). Every handler runs.
    ROAD_RESPONSE_HEADER_FILTER,
    // Pages that stand in for a response with a body ("mime", "headers"):
    // answered = a page went out.
    ROAD_HEAD_PAGES,
    // The MIME check of the response head: answered = refused (its page
    // has gone out); the road then logs the request as TCP_DENIED.
    ROAD_MIME_CHECK,
    // Pages that show a buffered body once it passed the stages ("raw",
    // "htmltree"); RoadStop.buffer is the body: answered = a page went out.
    ROAD_BODY_PAGES,

    // ---- the pages ----
    // A program template: RoadStop.text is the rule's command line and
    // RoadStop.buffer the page to fill: answered = the program ran and the
    // page holds its output. The connection may be NULL.
    ROAD_PROGRAM_TEMPLATE,

    // ---- the worker loop ----
    // A request is over, before its per-request state and slots are
    // cleared (the limits count what it used). Every handler runs.
    ROAD_REQUEST_END,

    ROAD_POINT_COUNT
};

// What a handler tells the road.
enum RoadVerdict {
    ROAD_GO_ON = 0,     // go on along the road
    ROAD_ANSWERED = 1,  // the handler answered (or refused) the request: the road ends it
};

// What the road hands a point's handlers beside the connection.
struct RoadStop {
    RoadPoint point = ROAD_POINT_COUNT;
    Filebuf* buffer = nullptr;    // ROAD_BODY_PAGES: the body; ROAD_PROGRAM_TEMPLATE: the page
    const char* text = nullptr;   // ROAD_PROGRAM_TEMPLATE: the command line
};

typedef RoadVerdict (*road_handler_t)(CONNECTION_T* connection, RoadStop* stop);

// Attaches the handler to the point, after those attached before: 1, or 0
// when it is attached to that point already (a handler may serve several).
int road_attach(RoadPoint point, road_handler_t handler);
// Detaches it from the point: 1, or 0 when it was not attached there.
int road_detach(RoadPoint point, road_handler_t handler);
// Whether any handler is attached to the point.
bool road_attached(RoadPoint point);

// Runs the point's handlers in attachment order until one answers;
// ROAD_ANSWERED when one did. With no stop given, the handlers get one
// naming the point and nothing else.
RoadVerdict road_run(RoadPoint point, CONNECTION_T* connection, RoadStop* stop = nullptr);
