// The built-in pages: the error pages, each a title and a message set in the
// frame of conf/templates/frame.html, and the pages that are one file of
// conf/templates each.


#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/misc.h"
#include "engine/pages/templates.h"

namespace {

constexpr const char FRAME[] = "frame.html";

}  // namespace

const PAGE PAGES[] = {
    {"unknown", "text/html", 1, FRAME, "Error", "Error", NULL},
    {"badrequest", "text/html", 1, FRAME, "Bad Request", "Bad Request", NULL},
    {"badresponse", "text/html", 1, FRAME, "Bad Response", "Bad Response", NULL},
    {"nodns", "text/html", 1, FRAME, "DNS Lookup failed", "DNS Lookup for @HTTP_HOST@ failed", NULL},
    {"nofile", "text/html", 1, FRAME, "File not found", "@HTTP_FILE@ not found", NULL},
    {"nocache", "text/html", 1, FRAME, "Cache file not found", "@URL@ not found", NULL},
    {"noconnect", "text/html", 1, FRAME, "Connection failed", "Connection to @HTTP_HOST@:@HTTP_PORT@ failed", NULL},
    {"blocked", "text/html", 1, FRAME, "Page Blocked", "@URL@ is blocked", NULL},
    {"blacklisted", "text/html", 1, FRAME, "Page blacklisted", "@URL@ is in the blacklisted @CATEGORY@ category",
     NULL},
    {"virus", "text/html", 1, FRAME, "Virus",
     "@AVSCANNER@ detected:<br>\n<font color=\"red\">@VIRUSNAME@</font><br>\nin<br>\n@URL@", NULL},
    {"badprotocol", "text/html", 1, FRAME, "Protocol not implemented", "Protocol not implemented", NULL},
    {"noaccess", "text/html", 1, FRAME, "Access denied", "Access denied", NULL},
    {"badauth", "text/html", 1, FRAME, "Authorization failed", "Authorization failed", NULL},
    {"downloadlimit", "text/html", 1, FRAME, "Download transfer limit exceeded",
     "You have exceeded your download limit of @DOWNLOADLIMIT@ bytes", NULL},
    {"uploadlimit", "text/html", 1, FRAME, "Upload transfer limit exceeded",
     "You have exceeded your upload limit of @UPLOADLIMIT@ bytes", NULL},
    {"maxrequests", "text/html", 1, FRAME, "Request limit exceeded", "Request limit exceeded", NULL},
    {"imgfilter", "text/html", 1, FRAME, "Possible pornographic image",
     "Possible porn detected, scored @IMAGESCORE@ with a threshold of @IMAGETHRESHOLD@", NULL},
    {"downloading", "text/html", 1, FRAME, "Download in progress", "Transferred @TRANSFERRED@ of @SIZE@ bytes",
     "<meta http-equiv=\"Refresh\" content=\"1; URL=@URL@\">\n"},
    {"proxy.pac", "application/x-ns-proxy-autoconfig", 1, "proxy.pac", NULL, NULL, NULL},
    {"interfacehead", "text/html", 1, "interfacehead.html", NULL, NULL, NULL},
    {"tinygif", "image/gif", 0, "tinygif.gif", NULL, NULL, NULL},
    {"logo1", "image/gif", 0, "logo1.gif", NULL, NULL, NULL},
    {"logo", "image/gif", 0, "logo.gif", NULL, NULL, NULL},
    {"checkeredgif", "image/gif", 0, "checkeredgif.gif", NULL, NULL, NULL},
    {"tinyswf", "application/x-shockwave", 0, "tinyswf.swf", NULL, NULL, NULL},
    {"empty", "text/plain", 0, "empty.txt", NULL, NULL, NULL},
    {"uparrow", "image/gif", 0, "uparrow.gif", NULL, NULL, NULL},
    {"downarrow", "image/gif", 0, "downarrow.gif", NULL, NULL, NULL},
    {"interface.css", "text/plain", 0, "interface.css", NULL, NULL, NULL},
    {"tooltip", "text/plain", 0, "tooltip.js", NULL, NULL, NULL},
    {NULL, NULL, 0, NULL, NULL, NULL, NULL},
};

namespace {

std::string source_text(const char* name) {
    const TEMPLATE_SOURCE* source = template_source_find(name);
    return source != NULL ? std::string(source->data, static_cast<size_t>(source->length)) : std::string();
}

// The frame with its markers replaced, in the order they stand in it; each
// is looked for after the text put in for the one before.
std::string framed(const PAGE* row) {
    std::string page = source_text(row->source);
    const std::pair<const char*, std::string> parts[] = {
        {"{title}", row->title},
        {"{head}", row->head != NULL ? row->head : ""},
        {"{interfacehead}", source_text("interfacehead.html")},
        {"{message}", row->message != NULL ? row->message : ""},
    };
    size_t from = 0;
    for (const auto& part : parts) {
        size_t at = page.find(part.first, from);
        if (at == std::string::npos) continue;
        page.replace(at, strlen(part.first), part.second);
        from = at + part.second.size();
    }
    return page;
}

}  // namespace

namespace {

std::string lower_case(const char* text) {
    std::string lowered(text);
    string_tolower(&lowered[0]);
    return lowered;
}

// Every answer asks for a page named after its status, which mostly does
// not exist: an index answers without walking the table.
const std::unordered_map<std::string, const PAGE*>& page_index() {
    static const std::unordered_map<std::string, const PAGE*> index = [] {
        std::unordered_map<std::string, const PAGE*> built;
        // The first row of a name wins, as a walk of the table would find it.
        for (const PAGE* row = PAGES; row->name != NULL; row++) built.emplace(lower_case(row->name), row);
        return built;
    }();
    return index;
}

}  // namespace

const PAGE* page_find(const char* name) {
    if (name == NULL) return NULL;
    const auto& index = page_index();
    auto found = index.find(lower_case(name));
    return found != index.end() ? found->second : NULL;
}

const TEMPLATE_SOURCE* template_source_find(const char* name) {
    for (const TEMPLATE_SOURCE* source = TEMPLATE_SOURCES; source->name != NULL; source++)
        if (strcmp(source->name, name) == 0) return source;
    return NULL;
}

std::string page_content(const PAGE* row) { return row->title != NULL ? framed(row) : source_text(row->source); }
