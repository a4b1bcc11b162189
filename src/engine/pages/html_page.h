#pragma once
// What every HTML page the proxy makes itself shares: the web interface's
// style sheet, and the sending of a finished page. The web interface, the
// diagnostic pages of the URL commands and the filters' pages use them.

class Filebuf;
struct CONNECTION_T;

// Appends the style sheet (the template "interface.css"): 1, or 0 when
// there is none.
int interface_stylesheet(CONNECTION_T* connection, Filebuf* page);
// Sends a finished HTML page as a 200 answer that no cache keeps
// (Cache-Control "no-cache", a Content-Length, no body for HEAD) and fills
// the access-log record's status, size and type.
void interface_send_response(CONNECTION_T* connection, Filebuf* page);
