#include "app/modules.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <tinyxml2.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "config/schema.h"
#include "config/section.h"
#include "config/values.h"
#include "config/xml.h"
#include "core/compat.h"
#include "core/hooks.h"
#include "core/log.h"
#include "core/options.h"
#include "engine/road/processors.h"

namespace {

typedef bool (*module_entry_t)();

// What the registries held before a module's entry point ran, so that a
// module that declines can be taken back out of them.
class RegistrySnapshot {
public:
    RegistrySnapshot()
        : hook_count(hooks.Count()), processor_count(processors.Count()), protocol_count(protocols.Count()) {
        for (const auto& entry : Section::map) section_names.insert(entry.first);
    }

    void roll_back() const {
        std::set<Section*> added;
        for (const auto& entry : Section::map)
            if (section_names.count(entry.first) == 0) added.insert(entry.second);
        // The destructor takes each section out of the map.
        for (Section* section : added) delete section;
        hooks.Truncate(hook_count);
        processors.Truncate(processor_count);
        protocols.Truncate(protocol_count);
    }

private:
    size_t hook_count;
    size_t processor_count;
    size_t protocol_count;
    std::set<std::string> section_names;
};

// Runs the entry point with the module's schema standing in for the section
// schema; the section schema is back in place afterwards.
bool run_entry(module_entry_t entry, tinyxml2::XMLDocument* module_schema) {
    tinyxml2::XMLDocument* proxy_schema = sectionxml;
    sectionxml = module_schema;
    bool stays = false;
    try {
        stays = entry();
    } catch (...) {
        stays = false;
    }
    sectionxml = proxy_schema;
    return stays;
}

// "libfoo.so" gives "foo", "a.b.so" gives "a.b"; "" for a file that is not
// a module.
std::string module_name(const char* file_name) {
    const char* dot = strrchr(file_name, '.');
    if (dot == NULL || strcmp(dot + 1, "so") != 0) return std::string();
    std::string name(file_name, static_cast<size_t>(dot - file_name));
    if (name.compare(0, 3, "lib") == 0) name.erase(0, 3);
    return name;
}

bool is_regular_file(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

int module_load(const char* name, const char* library, const char* schema) {
    void* handle = dlopen(library, RTLD_LAZY | RTLD_GLOBAL);
    if (handle == NULL) {
        putlog(LOG_MODULE, "error: %s failed to load %s", dlerror(), library);
        return 0;
    }
    char symbol[256];
    snprintf(symbol, sizeof(symbol), "%s_load", name);
    dlerror();
    module_entry_t entry = reinterpret_cast<module_entry_t>(dlsym(handle, symbol));
    if (entry == NULL) {
        const char* error = dlerror();
        putlog(LOG_MODULE, "error: %s loading %s ", error != NULL ? error : "", library);
        dlclose(handle);
        return 0;
    }
    tinyxml2::XMLDocument* module_schema = new tinyxml2::XMLDocument();
    std::string error;
    if (!xml_load_file(module_schema, schema, &error)) {
        putlog(LOG_ERROR, "module: Error: %s when parsing %s", error.c_str(), schema);
        delete module_schema;
        dlclose(handle);
        return 0;
    }
    RegistrySnapshot before;
    bool stays = run_entry(entry, module_schema);
    delete module_schema;
    if (!stays) {
        putlog(LOG_MODULE, "error: failed to load %s", library);
        before.roll_back();
        dlclose(handle);
        return 0;
    }
    putlog(LOG_MODULE, "loaded %s", library);
    return 1;
}

void modules_load() {
    DIR* directory = s_opendir(moduledir);
    if (directory == NULL) {
        putlog(LOG_MODULE, "error: cannot read module directory %s", moduledir);
        return;
    }
    while (struct dirent* entry = readdir(directory)) {
        std::string name = module_name(entry->d_name);
        if (name.empty()) continue;
        std::string library = std::string(moduledir) + entry->d_name;
        std::string schema = std::string(moduledir) + name + ".xml";
        if (is_regular_file(library)) module_load(name.c_str(), library.c_str(), schema.c_str());
    }
    closedir(directory);
}
