// The page of the URL command "filter": the rule that decides for the
// request, shown as its item's option and value rows with its links.
#include <string>

#include "config/subsection.h"
#include "core/encode.h"
#include "core/filebuf.h"
#include "engine/pages/command_pages.h"
#include "features/url_filter/url_filter.h"

namespace {

// A field takes a row when it is in use and holds a value: an optional
// field when it is active, any other when its text is not empty.
bool field_shown(const Field& field) { return field.enabled && (field.optional ? field.active : !field.value.empty()); }

std::string field_rows(const FieldVector& fields) {
    std::string rows;
    bool odd = false;
    for (const Field& field : fields) {
        if (!field_shown(field)) continue;
        rows += std::string("<tr class=\"") + (odd ? "entryfieldodd" : "entryfieldeven") + "\"><td width=\"20%\">" +
                html_escaped(field.comment.c_str()) + "</td><td>" +
                html_escaped(field.value.c_str(), HTML_LINE_BREAKS) + "</td></tr>\n";
        odd = !odd;
    }
    return rows;
}

// The edit, delete and clone links of the configuration page.
std::string item_links(const Item& item) {
    std::string where = "config?section=" + html_escaped(item.section.c_str()) +
                        "&amp;subsection=" + html_escaped(item.subsection.c_str());
    std::string id = std::to_string(item.id_get());
    return "<tr><td colspan=\"2\" align=\"center\"><table cellspacing=\"0\" cellpadding=\"0\" border=\"0\" "
           "width=\"100%\">\n<tr class=\"entrydialogfoot\"><td align=\"center\"><a href=\"" +
           where + "&amp;dialog=show&amp;id=" + id + "\">Edit</a> <a href=\"" + where + "&amp;action=delete&amp;id=" +
           id + "\">Delete</a> <a href=\"" + where + "&amp;action=clone&amp;id=" + id +
           "\">Clone</a> </td></tr>\n</table></td></tr>\n";
}

std::string centred_row(const std::string& text) {
    return "<tr><td colspan=\"2\" align=\"center\">" + text + "</td></tr>\n";
}

}  // namespace

std::string filter_page_rows(const Filter* rule, const Filter* default_rule) {
    if (rule == nullptr) return centred_row("None");
    // The default rule has no item: what decided is the policy.
    if (rule == default_rule || rule->item == nullptr)
        return centred_row("Default rule: the policy blocks what no allow rule admits");
    return "<tr class=\"entrydialoghead\"><td>Option</td><td>Value</td></tr>\n" + field_rows(rule->item->fields) +
           item_links(*rule->item);
}

int FilterSection::check_show(CONNECTION_T* connection) {
    std::string title = "URL filter match for " + command_page_place(connection);
    std::string rows;
    // The rows are built from the rule's item, which lives only while the
    // lock is held; the page goes out after it is released.
    decide(connection, [&](const Filter* rule) { rows = filter_page_rows(rule, &default_rule); });
    Filebuf page;
    command_page_open(connection, &page, title);
    page_add(&page, std::string(COMMAND_PAGE_TABLE_OPEN) + "<table class=\"dialog\">\n<tr class=\"listhead\">"
                    "<td colspan=\"2\" align=\"center\">" + title + "</td></tr>\n" + rows + "</table>\n" +
                    COMMAND_PAGE_TABLE_CLOSE);
    command_page_send(connection, &page);
    return 1;
}
