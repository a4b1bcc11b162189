#include "config/document.h"

#include "core/log.h"

// Fetching a document needs the internal HTTP client. Until it exists a URL
// is refused like a file that cannot be read; the fetched body will go
// through config_document_parse and config_document_take.
int config_url_load(const std::string& url, int mode) {
    (void)mode;
    putlog(LOG_ERROR, "config: cannot load %s: no HTTP client to fetch it", url.c_str());
    return 0;
}
