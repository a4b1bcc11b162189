#include "web/interface_frame.h"

#include <optional>
#include <string>
#include <string_view>

#include "core/encode.h"
#include "core/filebuf.h"
#include "core/options.h"
#include "engine/net/connection.h"
#include "engine/pages/templates.h"
#include "engine/settings/general.h"

namespace {

struct MenuLink {
    const char* target;  // relative to the current path
    const char* text;
};

const MenuLink MENU[3][4] = {
    {{"connections", "Active connections"}, {"stats", "Statistics"}, {"dnscache", "DNS cache"},
     {"headers", "Show headers"}},
    {{"cache", "View cache entries"}, {"pool", "Connection pool"}, {"prefetch", "Prefetch queue"},
     {"urlbl", "URL blacklist"}},
    {{"config", "Config"}, {"log", "View log entries"}, {"save", "Save settings"}, {"load", "Load settings"}},
};

const char SPACER_ROW[] = "<tr><td><br></td></tr>\n";

std::string version_of(const CONNECTION_T* connection) {
    std::optional<std::string_view> version = connection->variables.Find("VERSION");
    return version ? std::string(*version) : PRODUCT_VERSION;
}

void template_insert(CONNECTION_T* connection, Filebuf* page, const char* name) {
    if (template_section != NULL) template_section->insert(connection, page, name);
}

}  // namespace

void interface_add(Filebuf* page, const std::string& text) { page->Add(text.data(), static_cast<int64_t>(text.size())); }

void interface_frame_open(CONNECTION_T* connection, Filebuf* page) {
    interface_add(page, "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n<html>\n<head>\n<title>"
                        "Corvadine " + html_escape(version_of(connection)) + " web interface for " +
                            html_escape(proxy_hostname_get()) +
                            "</title>\n</head>\n<body onMouseMove=\"overhere()\">\n<div id=\"ToolTip\"></div>\n");
    template_insert(connection, page, "tooltip");
    template_insert(connection, page, "interfacehead");
    interface_add(page, "<table cellpadding=\"0\" cellspacing=\"0\" border=\"0\" width=\"100%\">\n<tr><td "
                        "align=\"center\">\n");
}

void interface_frame_close(Filebuf* page) { interface_add(page, "</td></tr>\n</table>\n</body>\n</html>\n"); }

void interface_menu(Filebuf* page) {
    std::string menu = std::string("</td></tr>\n") + SPACER_ROW +
                       "<tr class=\"topmenu\"><td align=\"center\">Top Menu</td></tr>\n<tr><td align=\"center\">\n"
                       "<table class=\"menu\">\n";
    for (const auto& row : MENU) {
        menu += "<tr>";
        for (const MenuLink& link : row)
            menu += std::string("<td align=\"center\"><a href=\"") + link.target + "\">" + link.text + "</a></td>";
        menu += "</tr>\n";
    }
    menu += std::string("</table>\n</td></tr>\n") + SPACER_ROW + "<tr><td align=\"center\">\n";
    interface_add(page, menu);
}
