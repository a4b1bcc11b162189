#pragma once
// Template pages: every page the proxy answers with itself (refusals,
// errors, block and progress pages, the proxy auto-configuration script, the
// images that stand in for blocked content, the web interface's style sheet
// and script) is a named template. The section "templates" lets the
// administrator replace any of them per profile with a file; without an
// enabled rule the built-in page of that name is used. A page is sent with
// its status, type, length and a header that forbids caching, after the
// connection's access-log record has been filled.
//
// No refusal ends with nothing sent: when the page named cannot be had, a
// plain page of the intended status goes out in its place.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/rules/rule.h"
#include "config/section.h"
#include "config/values.h"
#include "core/options.h"

class Filebuf;
struct CONNECTION_T;

// Template.type
constexpr int TEMPLATE_FILE = 0;
constexpr int TEMPLATE_PROGRAM = 1;

// The longest path of a template file, and the largest file read as a page.
constexpr size_t TEMPLATE_PATH_MAX = 255;
constexpr int64_t TEMPLATE_FILE_MAX = INT64_C(16) << 20;

// One file of conf/templates, compiled in. TEMPLATE_SOURCES ends with a
// row without name.
struct TEMPLATE_SOURCE {
    const char* name;
    const char* data;
    int64_t length;
};
extern const TEMPLATE_SOURCE TEMPLATE_SOURCES[];

// One built-in page. An error page is its title and message set in the
// one frame of the error pages; any other page is one file. The table
// PAGES ends with a row without name.
struct PAGE {
    const char* name;
    const char* mimetype;
    int parse;            // 1 = placeholders are filled
    const char* source;   // the file of conf/templates the page is made from
    const char* title;    // an error page's title; NULL for a page that is its file
    const char* message;  // an error page's message
    const char* head;     // further head elements of an error page, or NULL
};
extern const PAGE PAGES[];

// The built-in row of that name (case-insensitive), or NULL.
const PAGE* page_find(const char* name);
// The compiled-in file of that name, or NULL.
const TEMPLATE_SOURCE* template_source_find(const char* name);
// The bytes of a built-in page, before its placeholders are filled.
std::string page_content(const PAGE* row);

// One rule of the section: the page to use for a template name.
class Template {
public:
    explicit Template(const FieldVector& fields);

    RuleHead head;         // [0] enabled, [1] comment, [2] profiles
    std::string name;      // compared case-insensitively; empty never matches
    std::string file;      // path of the page, or a program's command line
    std::string mimetype;  // of a file page; empty gives "text/plain"
    int code = -1;         // status to send; -1 = the caller's
    int type = 0;          // TEMPLATE_FILE or TEMPLATE_PROGRAM
    bool parse = false;    // fill placeholders
};

// The section-level values.
struct TemplateSettings {
    std::string directory;  // where relative template files are
};

// What send does when the template named does not exist.
enum TemplateMissing {
    TEMPLATE_FALLBACK,  // send the plain page of the intended status
    TEMPLATE_NOTHING,   // send nothing (a page that only replaces another answer when present)
};

class TemplateSection : public Section {
public:
    TemplateSection();
    void update() override;

    // A new buffer holding the page with its MIME type, or NULL when neither
    // a rule nor a built-in page gives one. When a rule matched, its status
    // is stored in *code (code may be NULL).
    Filebuf* get(CONNECTION_T* connection, const char* name, int* code);
    // Sends the page with the rule's status when it has one, else `status`.
    // 1 when a page went to the client (the one named, or the plain page in
    // its place); 0 without a client, or for a missing template with
    // TEMPLATE_NOTHING.
    int send(const char* name, CONNECTION_T* connection, int status, TemplateMissing missing = TEMPLATE_FALLBACK);
    // Appends the page to one being built: 1, or 0 when there is none.
    int insert(CONNECTION_T* connection, Filebuf* page, const char* name);

private:
    // A copy of the first rule taking part for the connection's profiles
    // that has this name, and the section's directory, read under the lock.
    // The page is built from the copy after the lock is released: building
    // an HTML page gets the style sheet, and a read lock taken again on the
    // same thread would wait behind a writer that waits for the first.
    std::optional<Template> rule_find(const CONNECTION_T* connection, const char* name,
                                      std::string* directory) const;
    Filebuf* rule_page(CONNECTION_T* connection, const Template& rule, const std::string& directory) const;
    Filebuf* program_page(CONNECTION_T* connection, const Template& rule) const;
    Filebuf* builtin_page(CONNECTION_T* connection, const PAGE* row);

    TemplateSettings settings;
    std::vector<Template> rules;
};

extern TemplateSection* template_section;

// The plain page sent when the template `name` cannot be had: a short HTML
// page naming it and the status.
Filebuf* template_fallback_page(const char* name, int status);

// Sends a finished page: a response head with the status, Content-Type (the
// page's MIME type, or "text/plain"), Content-Length and Cache-Control
// "no-cache", in client mode, then the page unless the request is a HEAD.
// Fills the access-log record: a miss fetched directly by the proxy itself,
// the status, size and type.
void template_page_send(CONNECTION_T* connection, Filebuf* page, int status);

// Sends the named template with the status (a template rule's own status
// wins). Where the page cannot be had, a plain page of that status goes out
// instead: no refusal ends with nothing sent. A page sent before a request
// body was read whole closes the connection after it. 1 when a page went to
// the client, 0 when there is none to send to.
int template_send(const char* name, CONNECTION_T* connection, int status);
// Sends the named template only when one exists: 1 when it was sent.
int template_send_if_defined(const char* name, CONNECTION_T* connection, int status);
