#include "config/document.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <tinyxml2.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "config/section.h"
#include "config/values.h"
#include "config/xml.h"
#include "core/log.h"
#include "core/options.h"

using tinyxml2::XMLDocument;

XMLDocument* document = NULL;
pthread_mutex_t documentlock = PTHREAD_MUTEX_INITIALIZER;
time_t documentsynctime = 0;

namespace {

// Mode of a configuration file that did not exist before its first save.
constexpr mode_t NEW_FILE_MODE = 0640;

// The XML parser lets text stand beside the root element, yet cannot read
// its own print of such a document: loaded, it would be saved into a file
// that no later start-up could load.
bool has_text_outside_root(const XMLDocument* doc) {
    for (const tinyxml2::XMLNode* node = doc->FirstChild(); node != NULL; node = node->NextSibling())
        if (node->ToText() != NULL) return true;
    return false;
}

bool is_config_document(XMLDocument* doc, std::string* error) {
    const tinyxml2::XMLElement* root = doc->RootElement();
    if (root == NULL || strcmp(root->Name(), CONFIG_ROOT) != 0) {
        *error = std::string("the root element is not ") + CONFIG_ROOT;
        return false;
    }
    if (has_text_outside_root(doc)) {
        *error = "text outside the root element";
        return false;
    }
    return true;
}

XMLDocument* config_document_read(const std::string& path, std::string* error) {
    XMLDocument* doc = new XMLDocument();
    if (xml_load_file(doc, path.c_str(), error) && is_config_document(doc, error)) return doc;
    delete doc;
    return NULL;
}

// Only an http URL is fetched: any other text, with a colon or not, names a
// file.
bool is_url(const std::string& path) { return strncasecmp(path.c_str(), "http://", 7) == 0; }

void log_save_failure(const char* call, const std::string& path) {
    int error = errno;
    putlog(LOG_ERROR, "[system: %s:%d:%s], in %s, unable to save configuration file %s", call, error, strerror(error),
           "config_save", path.c_str());
}

bool write_all(int fd, const std::string& text) {
    size_t written = 0;
    while (written < text.size()) {
        ssize_t done = write(fd, text.data() + written, text.size() - written);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return false;
        written += static_cast<size_t>(done);
    }
    return true;
}

// Writes `text` to a new file beside `path` and renames it over `path`.
bool write_file_atomically(const std::string& path, const std::string& text) {
    size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (base.empty()) {
        errno = EISDIR;
        log_save_failure("open", path);
        return false;
    }
    std::string temporary = folder + "/." + base + ".XXXXXX";
    int fd = mkostemp(&temporary[0], O_CLOEXEC);
    if (fd < 0) {
        log_save_failure("mkostemp", path);
        return false;
    }
    struct stat existing;
    mode_t mode = stat(path.c_str(), &existing) == 0 ? (existing.st_mode & 07777) : NEW_FILE_MODE;
    const char* failed = NULL;
    if (!write_all(fd, text)) failed = "write";
    else if (fchmod(fd, mode) != 0) failed = "fchmod";
    else if (fsync(fd) != 0) failed = "fsync";
    if (close(fd) != 0 && failed == NULL) failed = "close";
    if (failed == NULL && rename(temporary.c_str(), path.c_str()) != 0) failed = "rename";
    if (failed != NULL) {
        log_save_failure(failed, path);
        unlink(temporary.c_str());
        return false;
    }
    // The rename itself reaches the disk with the folder.
    int folder_fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd >= 0) {
        fsync(folder_fd);
        close(folder_fd);
    }
    return true;
}

}  // namespace

XMLDocument* config_document_parse(const char* text, size_t size, std::string* error) {
    XMLDocument* doc = new XMLDocument();
    if (xml_parse(doc, text, size, error) && is_config_document(doc, error)) return doc;
    delete doc;
    return NULL;
}

ConfigLoadResult config_document_take(XMLDocument* parsed, int mode,
                                      const std::function<bool(const std::string&)>& wanted) {
    ConfigLoadResult result;
    result.flawed = 0;
    pthread_mutex_lock(&documentlock);
    delete document;
    document = parsed;
    for (auto& entry : Section::map) {
        if (wanted && !wanted(entry.first)) continue;
        try {
            result.flawed += entry.second->load(document, mode);
            result.loaded.push_back(entry.first);
        } catch (const ConfigError&) {
            result.missing.push_back(entry.first);
        }
    }
    pthread_mutex_unlock(&documentlock);
    return result;
}

int config_load(int mode, const std::string& path) {
    if (is_url(path)) return config_url_load(path, mode);
    std::string error;
    XMLDocument* parsed = config_document_read(path, &error);
    if (parsed == NULL) {
        putlog(LOG_ERROR, "config: cannot load %s: %s", path.c_str(), error.c_str());
        return 0;
    }
    ConfigLoadResult result = config_document_take(parsed, mode, nullptr);
    if (slave == 0) {
        pthread_mutex_lock(&documentlock);
        documentsynctime = time(NULL);
        pthread_mutex_unlock(&documentlock);
    }
    return result.flawed == 0 ? 1 : 0;
}

void config_xml_build() {
    if (document == NULL) {
        document = new XMLDocument();
        document->InsertEndChild(document->NewElement(CONFIG_ROOT));
    }
    for (auto& entry : Section::map) entry.second->save(document);
}

namespace {

// The document rebuilt from the sections, as text, and the time of the last
// change when asked for.
std::string document_text(time_t* last_modified) {
    pthread_mutex_lock(&documentlock);
    config_xml_build();
    std::string text = xml_print(document);
    if (last_modified != NULL) *last_modified = documentsynctime;
    pthread_mutex_unlock(&documentlock);
    return text;
}

}  // namespace

bool config_save(const std::string& path) { return write_file_atomically(path, document_text(NULL)); }

std::string config_export(time_t* last_modified) { return document_text(last_modified); }
