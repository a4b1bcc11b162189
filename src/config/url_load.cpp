// Loading the configuration document from an HTTP URL. A load that cannot
// be had whole changes nothing: a failed fetch, a status other than 200, a
// body that is not a configuration document, or one holding a flawed value,
// after which the sections are given back what they held before.

#include <tinyxml2.h>

#include <algorithm>
#include <string>

#include "config/document.h"
#include "config/section.h"
#include "core/log.h"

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

config_fetch_t fetcher = nullptr;

// The fetched document, or NULL after the reason was logged.
XMLDocument* fetch_document(const std::string& url) {
    ConfigFetched answer;
    std::string reason;
    if (!config_fetch(url, &answer, &reason)) {
        putlog(LOG_ERROR, "config: cannot load %s: %s", url.c_str(), reason.c_str());
        return NULL;
    }
    if (answer.status != 200) {
        putlog(LOG_ERROR, "config: cannot load %s: the server answered %d", url.c_str(), answer.status);
        return NULL;
    }
    std::string error;
    XMLDocument* parsed = config_document_parse(answer.body.data(), answer.body.size(), &error);
    if (parsed == NULL) putlog(LOG_ERROR, "config: cannot load %s: %s", url.c_str(), error.c_str());
    return parsed;
}

}  // namespace

void config_fetcher_set(config_fetch_t fetch) { fetcher = fetch; }

bool config_fetch(const std::string& url, ConfigFetched* answer, std::string* reason) {
    if (fetcher == nullptr) {
        *reason = "no way to fetch a URL";
        return false;
    }
    return fetcher(url, answer, reason);
}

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
