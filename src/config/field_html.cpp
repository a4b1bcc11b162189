// The web editor's rows of one field: read-only in an item table, and as a
// form control in the dialogs. Help texts go into the tool-tip script's
// calls, escaped for a script string; values are HTML-escaped.

#include <string>

#include "config/field.h"
#include "config/text.h"
#include "core/cgimap.h"
#include "core/encode.h"
#include "core/filebuf.h"

namespace {

void add(Filebuf* buf, const std::string& text) { buf->Add(text.data(), static_cast<int64_t>(text.size())); }

const char* row_class(bool odd) { return odd ? "entryfieldodd" : "entryfieldeven"; }

const char* checked(bool on) { return on ? "checked" : ""; }

// The attributes that show a help text in the tool-tip while the mouse is
// over an element; the text is escaped for a script string.
std::string help_attributes(const std::string& title, const std::string& desc) {
    return text_printf("onMouseOver=\"EnterContent('%s', '%s'); Activate();\" onMouseOut=\"deActivate();\" "
                       "valign=\"top\" align=\"left\"",
                       title.c_str(), html_escape(desc, HTML_LINE_BREAKS | HTML_SCRIPT_QUOTE).c_str());
}

std::string select_options(const StringSelectVector& choices) {
    std::string options;
    for (const StringSelect& choice : choices)
        options += text_printf("<option value=\"%s\" %s>%s\n", choice.value.c_str(),
                               choice.selected ? "selected" : "", choice.comment.c_str());
    return options;
}

}  // namespace

bool Field::display(Filebuf* buf, bool odd) const {
    bool counts = optional ? active : !value.empty();
    if (!enabled || !counts) return false;
    add(buf, text_printf("<tr class=\"%s\"><td width=\"20%%\">%s</td><td>%s</td></tr>\n", row_class(odd),
                         comment.c_str(), html_escape(value, HTML_LINE_BREAKS).c_str()));
    return true;
}

bool Field::dialog_display(Filebuf* buf, const CGIMap&, int n, bool odd) const {
    if (!enabled) return false;
    add(buf, text_printf("<tr class=\"%s\"><td width=\"20%%\" %s>%s</td><td>", row_class(odd),
                         help_attributes(comment, desc).c_str(), comment.c_str()));
    if (optional)
        add(buf, text_printf("<input type=\"checkbox\" name=\"F%d_active\" %s>active &nbsp;&nbsp;&nbsp;", n,
                             checked(active)));
    switch (type) {
    case BOOL:
        add(buf, text_printf("Yes: <input type=\"radio\" name=\"F%d\" value=\"true\" %s> ", n, checked(value == "true")));
        add(buf, text_printf("No: <input type=\"radio\" name=\"F%d\" value=\"false\" %s> ", n, checked(value != "true")));
        break;
    case STRING_SELECT_ONE:
        for (const StringSelect& choice : choices)
            add(buf, text_printf("<font %s>%s: </font><input type=\"radio\" name=\"F%d\" value=\"%s\" %s> ",
                                 help_attributes(choice.comment, choice.desc).c_str(), choice.comment.c_str(), n,
                                 choice.value.c_str(), checked(choice.selected)));
        break;
    case STRING_SELECT_MANY:
        add(buf, "<table class=\"checklist\" cellspacing=\"0\" cellpadding=\"0\" border=\"0\">\n");
        for (const StringSelect& choice : choices)
            add(buf, text_printf("<tr><td %s>%s</td><td><input type=\"checkbox\" name=\"F%d_%s\" %s></td></tr>\n",
                                 help_attributes(choice.comment, choice.desc).c_str(), choice.comment.c_str(), n,
                                 choice.value.c_str(), checked(choice.selected)));
        add(buf, "</table>");
        break;
    case STRING_RANGE:
        add(buf, text_printf("<select name=\"F%d\">", n) + select_options(choices) + "</select>" + "&nbsp;to " +
                     text_printf("<select name=\"F%d_2\">", n) + select_options(choices2) + "</select>");
        break;
    case INT_RANGE:
        add(buf, text_printf("<input type=\"text\" name=\"F%d\" size=\"%d\" value=\"%d\"> to <input type=\"input\" "
                             "name=\"F%d_2\" size=\"%d\" value=\"%d\">",
                             n, size, int_value, n, size, int_value2));
        break;
    case MULTILINE_STRING:
        add(buf, text_printf("<textarea name=\"F%d\" cols=\"80\" rows=\"8\" wrap=\"virtual\">%s</textarea>", n,
                             html_escape(value).c_str()));
        break;
    default:
        add(buf, text_printf("<input type=\"text\" name=\"F%d\" value=\"%s\" size=\"%d\">", n, html_escape(value).c_str(),
                             size));
        break;
    }
    add(buf, "</td></tr>\n");
    return true;
}

void FieldVector::display(Filebuf* buf) const {
    bool odd = false;
    for (const Field& field : *this)
        if (field.display(buf, odd)) odd = !odd;
}

void FieldVector::dialog_display(Filebuf* buf, const CGIMap& args) const {
    bool odd = false;
    int position = 0;
    for (const Field& field : *this) {
        if (field.dialog_display(buf, args, position, odd)) odd = !odd;
        position++;
    }
}
