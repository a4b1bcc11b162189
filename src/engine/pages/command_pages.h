#pragma once
// Pages that answer a proxied request in place of its real answer when the
// request carries a diagnostic URL command: they show what the proxy knows
// about that very request. Each page is a whole HTML document sent with
// status 200; the caller then ends the request.

#include <string>

class Filebuf;
struct CONNECTION_T;

// The frame every command page shares (the features' pages too): the
// document type, the head with the title, and the body's style sheet;
void command_page_open(CONNECTION_T* connection, Filebuf* page, const std::string& title);
// then the closing tags, and the page sent with status 200.
void command_page_send(CONNECTION_T* connection, Filebuf* page);
// The outer table that centres a page's own table.
extern const char COMMAND_PAGE_TABLE_OPEN[];
extern const char COMMAND_PAGE_TABLE_CLOSE[];
// The request's host followed by its path, escaped: they come from the client.
std::string command_page_place(const CONNECTION_T* connection);
// Text escaped for a page, string_to_html with the flags.
std::string html_escaped(const char* text, int flags = 0);
void page_add(Filebuf* page, const std::string& text);

// "profiles": the request's active profiles, in list order.
void show_profiles(CONNECTION_T* connection);
// "cache": what the cache holds for the request's URL (read without
// waiting, objects the server forbade to cache included).
void cache_show(CONNECTION_T* connection);
