#pragma once
// The configuration document: one XML tree in memory that the sections load
// from and save into. It is loaded from a file at start-up (-c) and later by
// the web interface's load page; saved to a file; exported to slave proxies.
// Loads over HTTP and slave synchronisation parse their body and hand the
// new document to config_document_take.

#include <pthread.h>

#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace tinyxml2 {
class XMLDocument;
}  // namespace tinyxml2

// Load modes: the replace argument that reaches Section::load.
constexpr int LOAD_MERGE = 0;    // loaded items are added after the existing ones
constexpr int LOAD_REPLACE = 1;  // every subsection is emptied first
constexpr int LOAD_STARTUP = 3;  // the start-up load; replaces like LOAD_REPLACE

// The document; NULL until the first load. Guarded by documentlock.
extern tinyxml2::XMLDocument* document;
// Guards document and documentsynctime. Always taken before any section lock.
extern pthread_mutex_t documentlock;
// The time of the last configuration change; Last-Modified of the export.
extern time_t documentsynctime;

// Loads a file, or a URL when the path begins with "http://" (any other
// text, colons or not, names a file). Returns 1 when everything loaded, 0
// when the file or URL could not be read or parsed (nothing changes then)
// or a value was flawed (from a file, that field keeps its previous value
// and the rest is loaded; from a URL, nothing changes). Every failure is
// logged; at start-up the caller ends the process on 0.
int config_load(int mode, const std::string& path);
// Loads over HTTP with the fetcher: 1 when everything loaded; 0, with every
// section as it was, when the fetch failed, the status was not 200, the body
// was not a configuration document, or a value in it was flawed.
int config_url_load(const std::string& url, int mode);

// What a GET of a URL brought back.
struct ConfigFetched {
    int status = 0;
    std::string last_modified;  // the Last-Modified value; empty when the answer had none
    std::string body;
};
// Where the URL loads and slave synchronisation take a document from: true
// with the answer (of any status), false with the reason ("not a URL", "no
// answer") when none came. Start-up gives it the internal HTTP client; the
// configuration code cannot reach the engine itself.
typedef bool (*config_fetch_t)(const std::string& url, ConfigFetched* answer, std::string* reason);
void config_fetcher_set(config_fetch_t fetch);
// A GET through the fetcher; without one, a URL cannot be fetched.
bool config_fetch(const std::string& url, ConfigFetched* answer, std::string* reason);

// Parses a document from text: the root must be "corvadine". On failure
// returns NULL and puts the reason into `error`.
tinyxml2::XMLDocument* config_document_parse(const char* text, size_t size, std::string* error);

struct ConfigLoadResult {
    int flawed;                        // values reported and refused
    std::vector<std::string> loaded;   // sections taken from the document
    std::vector<std::string> missing;  // wanted sections the document lacks; they kept their values
};

// Makes `parsed` (owned from now on) the document and loads every section
// that `wanted` accepts (all when it is empty) from it, in byte order of the
// section names, under documentlock.
ConfigLoadResult config_document_take(tinyxml2::XMLDocument* parsed, int mode,
                                      const std::function<bool(const std::string&)>& wanted);

// Makes every section write itself into the document, in byte order of the
// names; a missing document becomes an empty one with the root "corvadine".
// The caller holds documentlock.
void config_xml_build();
// Writes the document, rebuilt from the sections, to `path`: through a
// temporary file in the same folder, flushed to disk and renamed over the
// path, so that a failed save never leaves a half-written file. Returns
// false (and logs why) on failure.
bool config_save(const std::string& path);
// The body of the "/xml" export, and the Last-Modified time to send with it.
std::string config_export(time_t* last_modified);
