#include "web/command_pages.h"

#include <cstdlib>
#include <string>

#include "core/encode.h"
#include "core/filebuf.h"
#include "core/mem.h"
#include "engine/connection.h"
#include "engine/header.h"
#include "engine/templates.h"

namespace {

std::string html_escaped(const char* text) {
    char* escaped = string_to_html(text != NULL ? text : "", 0);
    std::string result = escaped;
    free(escaped);
    return result;
}

void add_text(Filebuf* page, const std::string& text) { page->Add(text.data(), static_cast<int64_t>(text.size())); }

// Host and path of the request, escaped: they come from the client.
std::string request_place(const CONNECTION_T* connection) {
    const HEADER* request = connection->request;
    if (request == NULL) return "";
    return html_escaped(request->host) + html_escaped(request->file);
}

// The document type, the head with its title, and the body's style sheet.
void page_open(CONNECTION_T* connection, Filebuf* page, const std::string& title) {
    add_text(page, "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n<html>\n<head>\n<title>" + title +
                       "</title>\n</head>\n<body>\n");
    // TODO(web interface): interface_stylesheet once the web interface lands.
    if (template_section != NULL) template_section->insert(connection, page, "interface.css");
}

void page_send(CONNECTION_T* connection, Filebuf* page) {
    add_text(page, "</body>\n</html>\n");
    free(page->mimetype);
    page->mimetype = xstrdup("text/html");
    // TODO(web interface): interface_send_response once the web interface lands.
    template_page_send(connection, page, 200);
}

}  // namespace

void show_profiles(CONNECTION_T* connection) {
    Filebuf page;
    page_open(connection, &page, "Active profiles for " + request_place(connection));
    add_text(&page,
             "<table cellpadding=\"0\" cellspacing=\"0\" border=\"0\" width=\"100%\">\n<tr><td align=\"center\">\n"
             "<table class=\"list\">\n");
    // Profile names may come from outside (the categorisation service).
    for (const std::string& profile : connection->profiles)
        add_text(&page, "<tr><td>" + html_escaped(profile.c_str()) + "</td></tr>\n");
    add_text(&page, "</table>\n</td></tr>\n</table>\n");
    page_send(connection, &page);
}
