#include "web/config_pages.h"

#include <string>

#include "config/document.h"
#include "config/section.h"
#include "config/text.h"
#include "core/cgimap.h"
#include "core/encode.h"
#include "core/filebuf.h"
#include "core/options.h"
#include "web/interface_frame.h"

namespace {

const char FILE_PAGE_OPEN[] = "<table cellspacing=\"0\" cellpadding=\"0\" border=\"0\" width=\"100%\"><tr><td align=\"center\">\n";
const char SUBMIT_FOOT[] =
    "<tr><td><br></td></tr> <tr class=\"dialogfoot\"><td colspan=\"2\" align=\"center\"><input type=\"submit\" "
    "value=\"Submit\"></td></tr>\n";

Section* section_named(const std::string& name) {
    auto found = Section::map.find(name);
    return found != Section::map.end() ? found->second : NULL;
}

void section_selector(Filebuf* page, const std::string& chosen) {
    std::string html =
        "<table cellpadding=\"0\" cellspacing=\"0\" border=\"0\" width=\"100%\"><tr>\n"
        "<td align=\"left\"><table class=\"dialog\" width=\"100%\">\n"
        "<tr class=\"dialoghead\"><td align=\"center\" colspan=\"2\">Select a Section to Configure</td></tr><tr><td "
        "align=\"center\">\n"
        "<form action=\"config\" method=\"POST\">\n"
        "<select name=\"section\">\n"
        "<option value=\"\">Select a section\n";
    for (const auto& entry : Section::map) {
        std::string name = entry.second->name_get();
        html += text_printf("<option value=\"%s\" %s>%s\n", name.c_str(), name == chosen ? "selected" : "",
                            entry.second->comment_get().c_str());
    }
    html += "</select></td>\n<td align=\"center\"><input type=\"submit\" value=\"Submit\"></form></td></tr>\n</table></td>\n";
    interface_add(page, html);
}

void search_box(Filebuf* page, const std::string& chosen, const CGIMap& args) {
    interface_add(page, text_printf("<td align=\"right\"><table class=\"dialog\"><tr><td align=\"center\" "
                                    "class=\"dialoghead\" colspan=\"2\">Search entries</td></tr>\n"
                                    "<form action=\"config\" method=\"POST\">\n"
                                    "<input type=\"hidden\" name=\"section\" value=\"%s\">\n"
                                    "<tr><td>Option: <input type=\"text\" name=\"matchname\" value=\"%s\" size=\"20\"> "
                                    "Value: <input type=\"text\" name=\"matchvalue\" value=\"%s\" size=\"20\"></td><td><input "
                                    "type=\"submit\" value=\"Submit\"></td></tr>\n"
                                    "</form></table></td>\n"
                                    "</tr></table>\n"
                                    "<tr><td><br></td></tr><tr><td align=\"center\">\n",
                                    html_escape(chosen).c_str(), html_escape(args.value("matchname")).c_str(),
                                    html_escape(args.value("matchvalue")).c_str()));
}

// The editor's part of the page: a dialog, an applied action and the
// section it leaves, or a search across every section.
void config_body(Filebuf* page, CGIMap& args, CONNECTION_T* connection) {
    const std::string chosen = args.value("section");
    const StringList none;
    Section* section = section_named(chosen);
    if (!args.value("dialog").empty()) {
        if (section != NULL) section->interface_dialog(page, args, connection, none);
    } else if (!chosen.empty()) {
        if (section == NULL) return;
        StringList errors = args.value("action").empty() ? none : section->interface_action(page, args, connection);
        if (errors.empty()) section->interface(page, args, connection, none);
        else if (!args.value("subsection").empty()) section->interface_dialog(page, args, connection, errors);
        else section->interface(page, args, connection, errors);
    } else if (!args.value("matchname").empty() || !args.value("matchvalue").empty()) {
        for (const auto& entry : Section::map) entry.second->interface(page, args, connection, none);
    }
}

// The form of "/load" or "/save", prefilled with the -c file.
void file_form(Filebuf* page, const char* title, const char* action, const char* label_cell, const char* extra_rows) {
    interface_add(page, std::string(FILE_PAGE_OPEN) + "<table class=\"bigdialog\">\n" +
                            text_printf("<tr class=\"dialoghead\"><td colspan=\"2\">%s</td></tr>\n", title) +
                            text_printf("<form action=\"%s\" method=\"POST\">\n", action) +
                            text_printf("<tr><td%s>Filename</td><td><input type=\"text\" name=\"filename\" "
                                        "value=\"%s\" size=\"80\"></td></tr>\n",
                                        label_cell, html_escape(configfile).c_str()) +
                            extra_rows + SUBMIT_FOOT + "</form></table>\n</td></tr></table>\n");
}

void file_result(Filebuf* page, const char* outcome, const char* closing) {
    interface_add(page, std::string(FILE_PAGE_OPEN) + "<table class=\"bigdialog\">\n<tr><td align=\"center\">\n" +
                            outcome + "\n" + closing);
}

}  // namespace

void interface_page_config(Filebuf* page, CGIMap& args, CONNECTION_T* connection) {
    const std::string chosen = args.value("section");
    section_selector(page, chosen);
    search_box(page, chosen, args);
    config_body(page, args, connection);
    interface_add(page, "</td></tr></table>\n");
}

void interface_page_load(Filebuf* page, CGIMap& args, CONNECTION_T*) {
    std::string filename = args.value("filename");
    if (filename.empty()) {
        file_form(page, "Load settings", "load", " width=\"10%\"",
                  "<tr><td width=\"10%\">Overwrite</td><td align=\"center\">Yes: <input type=\"radio\" "
                  "name=\"overwrite\" value=\"yes\" checked> No: <input type=\"radio\" name=\"overwrite\" "
                  "value=\"no\"></td></tr>\n");
        return;
    }
    int mode = args.value("overwrite") == "yes" ? LOAD_REPLACE : LOAD_MERGE;
    bool loaded = config_load(mode, filename) == 1;
    file_result(page, loaded ? "File loaded" : "Load failed", "</td></tr></table> </td></tr></table>\n");
}

void interface_page_save(Filebuf* page, CGIMap& args, CONNECTION_T*) {
    std::string filename = args.value("filename");
    if (filename.empty()) {
        file_form(page, "Save settings", "save", "", "");
        return;
    }
    bool saved = config_save(filename);
    file_result(page, saved ? "File saved" : "Saved failed", "</td></tr></table></td></tr></table>\n");
}
