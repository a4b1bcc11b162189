#pragma once
// The web interface's front door: the proxy's own pages under the reserved
// host name. It decides what a request may do (a template, the XML export
// for slave proxies, the user's own statistics, or the administration pages
// behind a login), reads the form arguments, writes the frame every
// administration page shares (title, tool-tip script, banner, top menu),
// runs the page the path names and sends the result.

#include "engine/road/road_points.h"

class CGIMap;
class Filebuf;
struct CONNECTION_T;
struct HEADER;

// 1 when the request addresses the web interface, else 0. An origin-form
// request that names the interface by its Host header becomes a proxy-form
// request, so that its path is used unchanged from now on.
int interface_request(CONNECTION_T* connection);
// Serves the request whole: the answer's head and body are sent.
void interface_handle_request(CONNECTION_T* connection);
// 1 when the Referer names the interface or the proxy ("http://" and the
// name, then ":" or "/"); 0 after a security log line.
int interface_check_referer(CONNECTION_T* connection);
// 1 when the user may see the pages: no login is asked for, the "login"
// cookie holds the token, or the form's user name and password are right
// (the cookie is then set or renewed in `response`); 0 with the login form
// written into the page.
int interface_login(CONNECTION_T* connection, CGIMap& args, HEADER* response, Filebuf* page);

// A page of the interface: it appends its HTML to the page being built.
typedef void (*interface_page_t)(Filebuf* page, CGIMap& args, CONNECTION_T* connection);

struct InterfacePage {
    const char* path;          // compared without regard to case, whole
    interface_page_t handler;  // NULL: the page comes with a later part of the interface
};
// The page table, ended by a row without path.
extern const InterfacePage pages[];

// The road's hand-off (ROAD_INTERFACE): answered when the request was the
// interface's.
RoadVerdict interface_road(CONNECTION_T* connection, RoadStop* stop);
// Attaches interface_road to its point (once, at start-up).
void web_interface_attach();
