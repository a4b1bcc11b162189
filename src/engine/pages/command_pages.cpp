#include "engine/pages/command_pages.h"

#include <cstdlib>
#include <ctime>
#include <string>

#include "core/encode.h"
#include "core/filebuf.h"
#include "core/mem.h"
#include "engine/cache/cache.h"
#include "engine/cache/cache_store.h"
#include "engine/http/header.h"
#include "engine/net/connection.h"
#include "engine/pages/html_page.h"
#include "engine/pages/templates.h"

const char COMMAND_PAGE_TABLE_OPEN[] =
    "<table cellpadding=\"0\" cellspacing=\"0\" border=\"0\" width=\"100%\">\n<tr><td align=\"center\">\n";
const char COMMAND_PAGE_TABLE_CLOSE[] = "</td></tr>\n</table>\n";

std::string html_escaped(const char* text, int flags) {
    char* escaped = string_to_html(text != NULL ? text : "", flags);
    std::string result = escaped;
    free(escaped);
    return result;
}

void page_add(Filebuf* page, const std::string& text) { page->Add(text.data(), static_cast<int64_t>(text.size())); }

std::string command_page_place(const CONNECTION_T* connection) {
    const HEADER* request = connection->request;
    if (request == NULL) return "";
    return html_escaped(request->host) + html_escaped(request->file);
}

// The document type, then the head with its title and the style sheet: a
// browser renders the page in standards mode only when nothing comes
// before the document type.
void command_page_open(CONNECTION_T* connection, Filebuf* page, const std::string& title) {
    page_add(page, "<!DOCTYPE html>\n<html>\n<head>\n<title>" + title + "</title>\n");
    interface_stylesheet(connection, page);
    page_add(page, "</head>\n<body>\n");
}

void command_page_send(CONNECTION_T* connection, Filebuf* page) {
    page_add(page, "</body>\n</html>\n");
    interface_send_response(connection, page);
}

namespace {

// A time of the cache (in its GMT-shifted base) as an HTTP date.
std::string cache_time_text(time_t stored) {
    struct tm broken_down;
    char date[64];
    if (localtime_r(&stored, &broken_down) == NULL ||
        strftime(date, sizeof(date), "%a, %d %b %Y %T GMT", &broken_down) == 0)
        return "";
    return date;
}

void add_row(Filebuf* page, const std::string& name, const std::string& value) {
    page_add(page, "<tr><td>" + name + "</td><td>" + value + "</td></tr>\n");
}

// The object's file is named inside its store: anyone allowed URL commands
// sees this page, and the folders of the server's disk are none of theirs.
void add_cache_rows(Filebuf* page, const std::string& key, const CacheSnapshot& view, const std::string& flags) {
    if (!view.store_directory.empty()) add_row(page, "Path", cache_file_name(key));
    add_row(page, "Size", std::to_string(view.size) + " bytes");
    add_row(page, "Retrieved", cache_time_text(view.mtime));
    if (view.last_modified != 0) add_row(page, "Last modified", cache_time_text(view.last_modified));
    if (view.expires != 0) add_row(page, "Expires", cache_time_text(view.expires));
    if (view.fresh_until != 0) add_row(page, "Fresh until", cache_time_text(view.fresh_until));
    add_row(page, "Minimum age", std::to_string(view.ages.min_age));
    add_row(page, "Maximum age", std::to_string(view.ages.max_age));
    add_row(page, "Validate age", std::to_string(view.ages.validate_age));
    add_row(page, "Last-Modified time factor", std::to_string(view.ages.lm_factor));
    add_row(page, "MD5 sum", html_escaped(view.md5.c_str()));
    add_row(page, "Flags", flags);
}

}  // namespace

void show_profiles(CONNECTION_T* connection) {
    Filebuf page;
    command_page_open(connection, &page, "Active profiles for " + command_page_place(connection));
    page_add(&page, std::string(COMMAND_PAGE_TABLE_OPEN) + "<table class=\"list\">\n");
    // Profile names may come from outside (the categorisation service).
    for (const std::string& profile : connection->profiles)
        page_add(&page, "<tr><td>" + html_escaped(profile.c_str()) + "</td></tr>\n");
    if (connection->profiles.empty()) page_add(&page, "<tr><td>No profile is active</td></tr>\n");
    page_add(&page, std::string("</table>\n") + COMMAND_PAGE_TABLE_CLOSE);
    command_page_send(connection, &page);
}

void cache_show(CONNECTION_T* connection) {
    const HEADER* request = connection->request;
    std::string title = "Cache information for " + html_escaped(request->protocol) + "://" +
                        html_escaped(request->host) + ":" + std::to_string(request->port) +
                        html_escaped(request->file);
    std::string key = cache_key(connection);
    CACHEMAP* object = cache_section != NULL && !key.empty()
                           ? cache_section->cache_open(connection, key.c_str(), NULL, CACHE_OFFLINE)
                           : NULL;
    Filebuf page;
    command_page_open(connection, &page, title);
    page_add(&page, COMMAND_PAGE_TABLE_OPEN);
    page_add(&page, "<table class=\"bigdialog\">\n<tr><td class=\"dialoghead\" colspan=\"2\">" + title +
                        "</td></tr>\n");
    if (object == NULL) {
        page_add(&page, "<tr><td align=\"center\" colspan=\"2\">Nothing found</td></tr>\n");
    } else {
        CacheSnapshot view = cache_section->snapshot(object);
        add_cache_rows(&page, key, view, CacheSection::flag_names(view.flags));
        page_add(&page, "<tr><td class=\"dialoghead\" colspan=\"2\">Header</td></tr>\n<tr><td class=\"bigdialog\" "
                        "colspan=\"2\"><pre>" +
                            html_escaped(cache_section->header_text(object).c_str()) + "</pre></td></tr>\n");
        cache_section->cache_close(object, false);
    }
    page_add(&page, std::string("</table>\n") + COMMAND_PAGE_TABLE_CLOSE);
    command_page_send(connection, &page);
}
