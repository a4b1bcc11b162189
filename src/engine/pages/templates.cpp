#include "engine/pages/templates.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/encode.h"
#include "core/filebuf.h"
#include "core/log.h"
#include "core/mem.h"
#include "core/misc.h"
#include "engine/http/header.h"
#include "engine/http/http_body.h"
#include "engine/net/connection.h"
#include "engine/net/network.h"
#include "engine/road/road_points.h"

TemplateSection* template_section = NULL;

namespace {

constexpr const char STYLESHEET[] = "interface.css";
constexpr const char HEAD_END[] = "</head>";

// A status the proxy can write on a status line, else -1 (the caller's).
int status_or_callers(int code) { return code >= 100 && code <= 599 ? code : -1; }

const FieldTable<TemplateSettings> TEMPLATE_GLOBALS = {
    bind<&TemplateSettings::directory>("directory", STRING),
};

// The status of a rule; one it cannot send is reported (the name comes
// before it).
void code_take(Template& rule, const Field& field) {
    rule.code = status_or_callers(field.int_value);
    if (rule.code == -1 && field.int_value != -1)
        putlog(LOG_WARNING, "template %s: status %d cannot be sent, the caller's status is used", rule.name.c_str(),
               field.int_value);
}

const FieldTable<Template> TEMPLATE_RULE = fields_join(rule_head_fields<Template, &Template::head>(), {
    bind<&Template::name>("name", STRING),
    bind<&Template::file>("file", STRING),
    bind<&Template::mimetype>("mimetype", STRING),
    {"code", INT, code_take},
    bind<&Template::type>("type", STRING_SELECT_ONE),
    bind<&Template::parse>("parse", BOOL),
});

bool is_html(const char* mimetype) { return mimetype != NULL && strncasecmp(mimetype, "text/html", 9) == 0; }

// Fills the placeholders from the connection's variables. Values inserted
// into an HTML page are escaped: they come from clients and servers.
void placeholders_fill(CONNECTION_T* connection, Filebuf* page) {
    if (connection == NULL) return;
    variables_parse(connection->variables, page, is_html(page->mimetype) ? VALUES_HTML_ESCAPED : VALUES_AS_GIVEN);
}

// "%s/%s" of the directory and a relative name, or the name itself.
std::string template_path(const std::string& directory, const std::string& file) {
    if (file[0] == '/' || directory.empty()) return file;
    return directory + "/" + file;
}

void mimetype_set(Filebuf* page, const char* mimetype) {
    free(page->mimetype);
    page->mimetype = xstrdup(mimetype);
}

}  // namespace

Template::Template(const FieldVector& fields) { fields_read(TEMPLATE_RULE, fields, this); }

TemplateSection::TemplateSection()
    : Section("templates", SECTION_RWLOCK, section_layout(TEMPLATE_GLOBALS, TEMPLATE_RULE)) {
    update_under_write_lock();
}

void TemplateSection::update() {
    fields_read(TEMPLATE_GLOBALS, globals, &settings);
    rules.clear();
    for (const Item& item : subsections[0].items) rules.emplace_back(item.fields);
}

std::optional<Template> TemplateSection::rule_find(const CONNECTION_T* connection, const char* name,
                                                   std::string* rule_directory) const {
    static const StringList no_profiles;
    const StringList& profiles = connection != NULL ? connection->profiles : no_profiles;
    std::optional<Template> found;
    read_lock();
    for (const Template& candidate : rules) {
        if (candidate.name.empty() || strcasecmp(candidate.name.c_str(), name) != 0) continue;
        if (!candidate.head.takes_part(profiles)) continue;
        found = candidate;
        *rule_directory = settings.directory;
        break;
    }
    unlock();
    return found;
}

// The rule's page, or NULL (logged) when it cannot be had: the caller then
// answers as for a missing template.
Filebuf* TemplateSection::rule_page(CONNECTION_T* connection, const Template& rule,
                                    const std::string& rule_directory) const {
    if (rule.type == TEMPLATE_PROGRAM) return program_page(connection, rule);
    if (rule.type != TEMPLATE_FILE) return NULL;
    std::string path = template_path(rule_directory, rule.file);
    if (path.size() > TEMPLATE_PATH_MAX) {
        putlog(LOG_ERROR, "template %s: path longer than %zu characters", rule.name.c_str(), TEMPLATE_PATH_MAX);
        return NULL;
    }
    Filebuf* page = new Filebuf;
    if (page->Read(path.c_str(), TEMPLATE_FILE_MAX) < 0) {
        putlog(LOG_ERROR, "template %s: cannot read %s", rule.name.c_str(), path.c_str());
        delete page;
        return NULL;
    }
    mimetype_set(page, rule.mimetype.empty() ? "text/plain" : rule.mimetype.c_str());
    return page;
}

// A program template's page: what the program the rule names printed, when
// a feature runs programs; NULL (logged) otherwise.
Filebuf* TemplateSection::program_page(CONNECTION_T* connection, const Template& rule) const {
    Filebuf* page = new Filebuf;
    RoadStop stop;
    stop.text = rule.file.c_str();
    stop.buffer = page;
    if (road_run(ROAD_PROGRAM_TEMPLATE, connection, &stop) == ROAD_ANSWERED) return page;
    delete page;
    putlog(LOG_TEMPLATE, "template %s: program templates are not available", rule.name.c_str());
    return NULL;
}

// A built-in row. Every HTML row but the style sheet itself carries the
// style sheet: at the end of its head, so that the document type stays the
// first thing a browser reads (a fragment without a head, the banner, gets
// it in front). The placeholders are filled in the row's own bytes only, so
// that a style sheet's "@" rules are never read as placeholders.
Filebuf* TemplateSection::builtin_page(CONNECTION_T* connection, const PAGE* row) {
    const std::string content = page_content(row);
    Filebuf body;
    body.Add(content.data(), static_cast<int64_t>(content.size()));
    mimetype_set(&body, row->mimetype);
    if (row->parse) placeholders_fill(connection, &body);

    Filebuf* page = new Filebuf;
    const std::string filled(body.data != NULL ? body.data : "", static_cast<size_t>(body.size));
    size_t style_at = 0;
    if (is_html(row->mimetype) && strcasecmp(row->name, STYLESHEET) != 0) {
        size_t head_end = filled.find(HEAD_END);
        if (head_end != std::string::npos) style_at = head_end;
        page->Add(filled.data(), static_cast<int64_t>(style_at));
        insert(connection, page, STYLESHEET);
    }
    page->Add(filled.data() + style_at, static_cast<int64_t>(filled.size() - style_at));
    mimetype_set(page, row->mimetype);
    return page;
}

Filebuf* TemplateSection::get(CONNECTION_T* connection, const char* name, int* code) {
    if (name == NULL) return NULL;
    std::string rule_directory;
    std::optional<Template> rule = rule_find(connection, name, &rule_directory);
    if (rule && code != NULL) *code = rule->code;
    if (rule && !rule->file.empty()) {
        Filebuf* page = rule_page(connection, *rule, rule_directory);
        if (page != NULL && rule->parse) placeholders_fill(connection, page);
        return page;
    }
    const PAGE* row = page_find(name);
    return row != NULL ? builtin_page(connection, row) : NULL;
}

int TemplateSection::send(const char* name, CONNECTION_T* connection, int status, TemplateMissing missing) {
    if (connection == NULL || (connection->flags & CONN_NO_CLIENT)) return 0;
    int code = -1;
    Filebuf* page = get(connection, name, &code);
    if (code != -1) status = code;
    if (page == NULL) {
        if (missing == TEMPLATE_NOTHING) return 0;
        putlog(LOG_TEMPLATE, "template %s not found, sending a plain page with status %d", name != NULL ? name : "",
               status);
        page = template_fallback_page(name, status);
    }
    template_page_send(connection, page, status);
    putlog(LOG_TEMPLATE, "sent %s", name != NULL ? name : "");
    delete page;
    return 1;
}

int TemplateSection::insert(CONNECTION_T* connection, Filebuf* page, const char* name) {
    Filebuf* inserted = get(connection, name, NULL);
    if (inserted == NULL) return 0;
    page->Add(inserted->data, inserted->size);
    delete inserted;
    return 1;
}

Filebuf* template_fallback_page(const char* name, int status) {
    char* escaped = string_to_html(name != NULL ? name : "", 0);
    Filebuf* page = new Filebuf;
    page->Addf(
        "<!DOCTYPE html>\n"
        "<html>\n<head>\n<meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\">\n"
        "<title>%d %s</title>\n</head>\n<body>\n<h1>%d %s</h1>\n",
        status, code_to_error(status), status, code_to_error(status));
    std::string line = std::string("<p>The proxy answered with its page &quot;") + escaped +
                       "&quot;, which it could not find.</p>\n</body>\n</html>\n";
    page->Add(line.data(), static_cast<int64_t>(line.size()));
    free(escaped);
    mimetype_set(page, "text/html");
    return page;
}

void template_page_send(CONNECTION_T* connection, Filebuf* page, int status) {
    const char* mimetype = page->mimetype != NULL && page->mimetype[0] != '\0' ? page->mimetype : "text/plain";
    HEADER* head = header_new();
    head->type = HEADER_RESPONSE;
    head->code = status;
    head->flags |= HEADER_HAS_LENGTH;
    head->content_length = static_cast<uint64_t>(page->size);
    header_field_set(&head->content_type, mimetype);
    header_field_set(&head->cache_control, "no-cache");

    connection->logentry.set_cachecode(TCP_MISS).set_peercode(DIRECT);
    connection->logentry.peer = "corvadine";
    connection->logentry.size = static_cast<uint64_t>(page->size);
    connection->logentry.status = status;
    connection->logentry.mime = mimetype;

    // The page's head stands in for the connection's response while it goes out.
    HEADER* previous = connection->response;
    connection->response = head;
    if (header_send(head, connection, SIDE_CLIENT, HEADER_SEND_CLIENT) >= 0) http_send_body(connection, page);
    connection->response = previous;
    http_header_free(head);
}

int template_send(const char* name, CONNECTION_T* connection, int status) {
    if (connection->flags & CONN_NO_CLIENT) return 0;
    // Body bytes the client still sends would be read as its next request.
    if (connection->flags & CONN_BODY_PENDING) connection->keepalive_client = 0;
    if (template_section != NULL) return template_section->send(name, connection, status);
    Filebuf* page = template_fallback_page(name, status);
    template_page_send(connection, page, status);
    delete page;
    return 1;
}

int template_send_if_defined(const char* name, CONNECTION_T* connection, int status) {
    if (template_section == NULL || (connection->flags & CONN_NO_CLIENT)) return 0;
    return template_section->send(name, connection, status, TEMPLATE_NOTHING);
}
