// Loading the configuration document from an HTTP URL. A load that cannot
// be had whole changes nothing: a failed fetch, a status other than 200, a
// body that is not a configuration document, or one holding a flawed value,
// after which the sections are given back what they held before.

#include <tinyxml2.h>

#include <algorithm>
#include <string>

#include "config/document.h"
#include "config/section.h"
#include "core/filebuf.h"
#include "core/log.h"
#include "core/url.h"
#include "engine/http/fetch.h"
#include "engine/http/header.h"

using tinyxml2::XMLDocument;

namespace {

// The sections as they are now, written into a document of their own.
XMLDocument* configuration_snapshot() {
    XMLDocument* snapshot = new XMLDocument();
    pthread_mutex_lock(&documentlock);
    config_xml_build();
    document->DeepCopy(snapshot);
    pthread_mutex_unlock(&documentlock);
    return snapshot;
}

// The fetched document, or NULL after the reason was logged.
XMLDocument* fetch_document(const std::string& text) {
    URL* url = url_parse(text.c_str());
    if (url == NULL) {
        putlog(LOG_ERROR, "config: cannot load %s: not a URL", text.c_str());
        return NULL;
    }
    HTTPRESPONSE* response = http_fetch(url, NULL);
    url_free(url);
    XMLDocument* parsed = NULL;
    if (response == NULL) {
        putlog(LOG_ERROR, "config: cannot load %s: no answer", text.c_str());
    } else if (response->header->code != 200) {
        putlog(LOG_ERROR, "config: cannot load %s: the server answered %d", text.c_str(), response->header->code);
    } else {
        std::string error;
        parsed = config_document_parse(response->body->data, static_cast<size_t>(response->body->size), &error);
        if (parsed == NULL) putlog(LOG_ERROR, "config: cannot load %s: %s", text.c_str(), error.c_str());
    }
    httpresponse_free(response);
    return parsed;
}

}  // namespace

int config_url_load(const std::string& url, int mode) {
    XMLDocument* parsed = fetch_document(url);
    if (parsed == NULL) return 0;
    XMLDocument* snapshot = configuration_snapshot();
    ConfigLoadResult result = config_document_take(parsed, mode, nullptr);
    if (result.flawed == 0) {
        delete snapshot;
        return 1;
    }
    putlog(LOG_ERROR, "config: %s holds %d flawed value(s); the previous configuration is restored", url.c_str(),
           result.flawed);
    const std::vector<std::string>& loaded = result.loaded;
    config_document_take(snapshot, LOAD_REPLACE, [&loaded](const std::string& name) {
        return std::find(loaded.begin(), loaded.end(), name) != loaded.end();
    });
    return 0;
}
