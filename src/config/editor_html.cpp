// The web editor's pages of one section: the section with its forms and
// item tables, the add and edit dialog, and the rows of one item. The HTML
// is written as the configuration pages have always written it; texts of
// the schema (names, titles, help) stay as written, values are escaped.

#include <string>

#include "config/section.h"
#include "config/text.h"
#include "core/cgimap.h"
#include "core/encode.h"
#include "core/filebuf.h"

namespace {

void add(Filebuf* buf, const std::string& text) { buf->Add(text.data(), static_cast<int64_t>(text.size())); }

const char EDIT_DIALOG_HEAD[] = "<tr class=\"entryeditdialoghead\"><td>Option</td><td>Value</td></tr>\n";
const char SUBMIT_ROW[] =
    "<tr class=\"entryeditdialogfoot\"><td colspan=\"2\" align=\"center\"><input type=\"submit\" "
    "value=\"Submit\"></td></tr>\n";
const char FULL_WIDTH_TABLE[] = "<table cellspacing=\"0\" cellpadding=\"0\" border=\"0\" width=\"100%\">\n";
const char SPACER_ROW_END[] = "</table></td></tr> <tr><td><br></td></tr>\n";

// The error list; `opening` is the list's first line, which the section
// form and the dialog write a little differently.
void errors_add(Filebuf* buf, const StringList& errors, const char* opening) {
    add(buf, opening);
    for (const std::string& error : errors) add(buf, text_printf("<li>%s</li>\n", error.c_str()));
    add(buf, "</ul></span></td></tr>\n");
}

std::string hidden_input(const char* name, const std::string& value) {
    return text_printf("<input type=\"hidden\" name=\"%s\" value=\"%s\">\n", name, value.c_str());
}

// A search pattern given in the form, or NULL (also when it does not compile).
regex_t* pattern_argument(const CGIMap& args, const char* name) {
    std::string text = args.value(name);
    return text.empty() ? NULL : reg_compile(text.c_str(), REG_MATCH_CASELESS);
}

}  // namespace

void Section::interface(Filebuf* buf, CGIMap& args, CONNECTION_T*, const StringList& errors) {
    SectionReadLock lock(*this);
    add(buf, FULL_WIDTH_TABLE);
    add(buf, text_printf("<tr><td align=\"center\"><table class=\"sectiondesc\"><tr class=\"listhead1\"><td "
                         "align=\"center\">%s section</td></tr><tr><td>%s</tr></td></table> <tr><td><br></td></tr>\n",
                         name.c_str(), desc.c_str()));
    if (!globals.empty() && args.value("matchname").empty() && args.value("matchvalue").empty()) {
        add(buf, "<tr><td align=\"center\"><table class=\"entryeditdialog\"  cellspacing=\"0\" cellpadding=\"0\">");
        add(buf, EDIT_DIALOG_HEAD);
        if (!errors.empty())
            errors_add(buf, errors, "<tr><td colspan=\"2\"><span style=\"color: rgb(102, 0, 0);\"> <br><ul>\n");
        add(buf, "<tr></td><form action=\"config\" method=\"POST\">\n");
        add(buf, hidden_input("section", name));
        add(buf, hidden_input("action", "global"));
        globals.dialog_display(buf, args);
        add(buf, SUBMIT_ROW);
        add(buf, "</form></td></tr></table></td></tr> <tr><td><br></td></tr>\n");
    }
    regex_t* name_pattern = pattern_argument(args, "matchname");
    regex_t* value_pattern = pattern_argument(args, "matchvalue");
    for (const Subsection& subsection : subsections) {
        if (!subsection.enabled) continue;
        add(buf, FULL_WIDTH_TABLE);
        add(buf, "<tr><td align=\"center\"><table class=\"subsectionheader\">\n");
        add(buf, text_printf("<tr class=\"listhead\"><td colspan=\"2\" align=\"center\" onMouseOver=\"EnterContent('%s', "
                             "'%s'); Activate();\" onMouseOut=\"deActivate();\"><b>%s</b></td></tr>\n",
                             subsection.comment.c_str(),
                             html_escape(subsection.desc, HTML_LINE_BREAKS | HTML_SCRIPT_QUOTE).c_str(),
                             subsection.comment.c_str()));
        add(buf, text_printf("<tr><td colspan=\"2\" align=\"center\"><a "
                             "href=\"config?section=%s&amp;subsection=%s&amp;dialog=show\">Add</a></td></tr>\n",
                             name.c_str(), subsection.name.c_str()));
        add(buf, SPACER_ROW_END);
        for (const Item& item : subsection.items) {
            if (!item.match(name_pattern, value_pattern)) continue;
            add(buf, "<tr><td align=\"center\">\n");
            add(buf, "<table class=\"entrydialog\"  cellspacing=\"0\" cellpadding=\"0\" >\n");
            item.display(buf, 1);
            add(buf, SPACER_ROW_END);
        }
        add(buf, "</table>\n");
    }
    if (name_pattern != NULL) reg_free(name_pattern);
    if (value_pattern != NULL) reg_free(value_pattern);
    add(buf, "</table>\n");
}

void Section::interface_dialog(Filebuf* buf, CGIMap& args, CONNECTION_T*, const StringList& errors) {
    SectionReadLock lock(*this);
    int64_t id = xatoll(args.value("id"));
    const Subsection* subsection = subsection_get(args.value("subsection"));
    if (subsection == NULL || !subsection->enabled) return;
    add(buf, "<tr><td align=\"center\"><table class=\"entryeditdialog\"  cellspacing=\"0\" cellpadding=\"0\">\n");
    add(buf, EDIT_DIALOG_HEAD);
    if (!errors.empty()) {
        errors_add(buf, errors, "<tr><td colspan=\"2\"><span style=\"color: rgb(102, 0, 0);\">  <br><ul>\n");
        return;
    }
    add(buf, "<form action=\"config\" method=\"POST\">\n");
    add(buf, hidden_input("section", name));
    add(buf, hidden_input("subsection", subsection->name));
    const FieldVector* fields = &subsection->item_template;
    if (id == -1) {
        add(buf, hidden_input("action", "add"));
    } else {
        add(buf, hidden_input("action", "edit"));
        add(buf, text_printf("<input type=\"hidden\" name=\"id\" value=\"%lld\">\n", static_cast<long long>(id)));
        for (const Item& item : subsection->items)
            if (item.id == id) fields = &item.fields;
    }
    fields->dialog_display(buf, args);
    add(buf, SUBMIT_ROW);
    add(buf, "</form></table></td></tr>\n");
}

void Item::display(Filebuf* buf, int moves) const {
    const char* s = section.c_str();
    const char* sub = subsection.c_str();
    long long n = static_cast<long long>(id);
    add(buf, "<tr class=\"entrydialoghead\"><td>Option</td><td>Value</td></tr>\n");
    fields.display(buf);
    add(buf, "<tr><td colspan=\"2\" align=\"center\">");
    add(buf, FULL_WIDTH_TABLE);
    add(buf, text_printf("<tr class=\"entrydialogfoot\"><td align=\"center\"><a "
                         "href=\"config?section=%s&amp;subsection=%s&amp;dialog=show&amp;id=%lld\">Edit</a> <a "
                         "href=\"config?section=%s&amp;subsection=%s&amp;action=delete&amp;id=%lld\">Delete</a> <a "
                         "href=\"config?section=%s&amp;subsection=%s&amp;action=clone&amp;id=%lld\">Clone</a> </td>\n",
                         s, sub, n, s, sub, n, s, sub, n));
    if (moves != 0) {
        add(buf, text_printf("<td align=\"center\"><a "
                             "href=\"config?section=%s&amp;subsection=%s&amp;action=shift&amp;id=%lld&amp;direction=up\">"
                             "Up</a> <a "
                             "href=\"config?section=%s&amp;subsection=%s&amp;action=shift&amp;id=%lld&amp;direction="
                             "down\">Down</a></td>\n",
                             s, sub, n, s, sub, n));
        add(buf, text_printf("<td align=\"center\"><a "
                             "href=\"config?section=%s&amp;subsection=%s&amp;action=shift&amp;id=%lld&amp;direction="
                             "top\">Top</a> <a "
                             "href=\"config?section=%s&amp;subsection=%s&amp;action=shift&amp;id=%lld&amp;direction="
                             "bottom\">Bottom</a></td></tr>\n",
                             s, sub, n, s, sub, n));
    }
    add(buf, "</table></td></tr>\n");
}

bool Item::match(regex_t* name_pattern, regex_t* value_pattern) const {
    for (const Field& field : fields) {
        bool name_matches = name_pattern == NULL || reg_exec(name_pattern, field.name.c_str()) == 0;
        bool value_matches = value_pattern == NULL || reg_exec(value_pattern, field.value.c_str()) == 0;
        if (name_matches && value_matches) return true;
    }
    return false;
}
