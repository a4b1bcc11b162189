#pragma once
// The configuration pages of the web interface: "/config" edits the
// sections in place, "/save" writes the configuration document to a file
// and "/load" loads one (a file, or an http URL).

class CGIMap;
class Filebuf;
struct CONNECTION_T;

void interface_page_config(Filebuf* page, CGIMap& args, CONNECTION_T* connection);
void interface_page_save(Filebuf* page, CGIMap& args, CONNECTION_T* connection);
void interface_page_load(Filebuf* page, CGIMap& args, CONNECTION_T* connection);
