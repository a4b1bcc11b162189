// The page of the URL command "limits": what the request may still
// download and upload, as the limits check of this request left it.
#include <cstdlib>
#include <string>

#include "core/filebuf.h"
#include "core/misc.h"
#include "engine/http/urlcommand.h"
#include "engine/net/connection.h"
#include "engine/pages/command_pages.h"
#include "features/limits/limits.h"

namespace {

// The largest allowance a 32-bit count could give, which the page has
// always shown for "unlimited".
constexpr uint64_t UNLIMITED_SHOWN = 4294967295u;

std::string row(const char* name, uint64_t allowance) {
    return std::string("<tr><td>") + name + "</td><td>" + limits_allowance_text(allowance) + "</td></tr>\n";
}

}  // namespace

std::string limits_allowance_text(uint64_t allowance) {
    char* text = filesize(allowance == CONN_UNLIMITED ? UNLIMITED_SHOWN : allowance);
    std::string shown = text;
    free(text);
    return shown;
}

void limits_show(CONNECTION_T* connection) {
    std::string title = "Transfer limits for " + command_page_place(connection);
    Filebuf page;
    command_page_open(connection, &page, title);
    page_add(&page, std::string(COMMAND_PAGE_TABLE_OPEN) + "<table class=\"bigdialog\">\n<tr><td class=\"dialoghead\" "
                    "colspan=\"2\">" + title + "</td></tr>\n" + row("Download limit", connection->download_limit) +
                    row("Upload limit", connection->upload_limit) + "</table>\n" + COMMAND_PAGE_TABLE_CLOSE);
    command_page_send(connection, &page);
}

bool limits_page_answer(CONNECTION_T* connection) {
    if (!command_given(connection, "limits")) return false;
    limits_show(connection);
    return true;
}
