#pragma once
// The configuration export ("/xml") that slave proxies synchronise from.

struct CONNECTION_T;
struct HEADER;

// Sends the whole configuration document, dated by the last change, with
// `response` as its head; the connection closes after it. The document is
// built under documentlock into memory and sent after the lock is released,
// so a client that does not read holds up only its own worker.
void interface_export(CONNECTION_T* connection, HEADER* response);
