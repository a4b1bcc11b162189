#pragma once
// What every page the proxy generates in HTML shares: the built-in style
// sheet "interface.css", and the sending of a finished page. The diagnostic
// pages use them, and so will the web interface and the filters' pages.

class Filebuf;
struct CONNECTION_T;

// Appends the template "interface.css": 1 when it was found.
int interface_stylesheet(CONNECTION_T* connection, Filebuf* page);
// Sends a finished HTML page as a 200 response.
void interface_send_response(CONNECTION_T* connection, Filebuf* page);
