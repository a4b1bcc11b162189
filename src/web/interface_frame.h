#pragma once
// The parts of an interface page around its content: the frame (document
// type, title, tool-tip script, banner, the one outer table) and the top
// menu.

#include <string>

class Filebuf;
struct CONNECTION_T;

// Opens the page: everything up to the outer table's one cell.
void interface_frame_open(CONNECTION_T* connection, Filebuf* page);
// Closes the cell, the outer table and the document.
void interface_frame_close(Filebuf* page);
// The top menu, after which a new cell opens for the page's content.
void interface_menu(Filebuf* page);

// Appends text to the page.
void interface_add(Filebuf* page, const std::string& text);
