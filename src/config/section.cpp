#include "config/section.h"

#include <tinyxml2.h>

#include "config/values.h"
#include "config/xml.h"
#include "core/compat.h"
#include "core/log.h"
#include "core/mem.h"

std::map<std::string, Section*> Section::map;

Section::Section(const std::string& name, int lock_kind, const SectionLayout& layout)
    : lock_kind(lock_kind), name(name), layout(layout), is_registered(false) {
    // Many sections are locked by every request for a few reads.
    mutex_init_adaptive(&mutex);
    putlog(LOG_DEBUG, "Validating Section: %s", name.c_str());
    SectionDefinition definition;
    std::string defect;
    if (!schema_section_read(sectionxml, name, &definition, &defect) ||
        !schema_layout_check(name, definition, layout, &defect))
        schema_defect_exit(defect);
    comment = definition.comment;
    desc = definition.desc;
    globals = definition.globals;
    subsections = definition.subsections;
    register_name();
}

Section::~Section() {
    auto entry = map.find(name);
    if (is_registered && entry != map.end() && entry->second == this) map.erase(entry);
    pthread_mutex_destroy(&mutex);
}

void Section::register_name() {
    if (map.count(name) != 0) {
        putlog(LOG_ERROR, "section %s is already registered: the new one is refused", name.c_str());
        return;
    }
    map[name] = this;
    is_registered = true;
}

void Section::update_under_write_lock() {
    write_lock();
    update();
    unlock();
}

void Section::read_lock() const {
    if (lock_kind == SECTION_MUTEX) pthread_mutex_lock(&mutex);
    else rwlock.lock_shared();
}

void Section::write_lock() const {
    if (lock_kind == SECTION_MUTEX) pthread_mutex_lock(&mutex);
    else rwlock.lock();
}

void Section::unlock() const {
    if (lock_kind == SECTION_MUTEX) pthread_mutex_unlock(&mutex);
    else rwlock.unlock_either();
}

void Section::mutex_lock() const {
    if (lock_kind != SECTION_MUTEX) FATAL();
    pthread_mutex_lock(&mutex);
}

int Section::cond_wait(pthread_cond_t* cond) const {
    if (lock_kind != SECTION_MUTEX) FATAL();
    return pthread_cond_wait(cond, &mutex);
}

int Section::cond_timedwait(pthread_cond_t* cond, const struct timespec* deadline) const {
    if (lock_kind != SECTION_MUTEX) FATAL();
    return pthread_cond_timedwait(cond, &mutex, deadline);
}

void Section::cond_wait(FlowCondition* cond) const {
    if (lock_kind != SECTION_MUTEX) FATAL();
    struct {
        pthread_mutex_t* mutex;
        void lock() { pthread_mutex_lock(mutex); }
        void unlock() { pthread_mutex_unlock(mutex); }
    } held{&mutex};
    cond->wait_until_any(held, NO_DEADLINE);
}

template <typename T>
T Section::read_under_lock(const T* p) const {
    read_lock();
    T value = *p;
    unlock();
    return value;
}

int Section::atomic_read(const int* p) const { return read_under_lock(p); }
unsigned Section::atomic_read(const unsigned* p) const { return read_under_lock(p); }
long Section::atomic_read(const long* p) const { return read_under_lock(p); }
unsigned long Section::atomic_read(const unsigned long* p) const { return read_under_lock(p); }
std::string Section::atomic_read(const std::string* p) const { return read_under_lock(p); }

std::string Section::name_get() const { return atomic_read(&name); }

std::string Section::comment_get() const { return atomic_read(&comment); }

Subsection* Section::subsection_get(const std::string& subsection_name) {
    for (Subsection& subsection : subsections)
        if (subsection.name == subsection_name) return &subsection;
    return NULL;
}

ItemPosition Section::item_iterator_get(int64_t id) {
    for (Subsection& subsection : subsections)
        for (auto item = subsection.items.begin(); item != subsection.items.end(); ++item)
            if (item->id == id) return ItemPosition{&subsection, item};
    return ItemPosition{NULL, std::list<Item>::iterator()};
}

Item* Section::item_get(int64_t id) {
    ItemPosition position = item_iterator_get(id);
    return position.found() ? &*position.item : NULL;
}

int Section::load(tinyxml2::XMLDocument* doc, int replace) {
    XmlElement cursor(doc, name);
    write_lock();
    int flawed = globals.load(cursor);
    for (Subsection& subsection : subsections) {
        XmlElement items(doc, name, subsection.name);
        if (replace != 0) subsection.items.clear();
        for (; items.full(); items.next()) {
            subsection.items.emplace_back(subsection);
            flawed += subsection.items.back().load(items);
        }
    }
    update();
    unlock();
    return flawed;
}

void Section::save(tinyxml2::XMLDocument* doc) const {
    read_lock();
    tinyxml2::XMLElement* element;
    try {
        element = section_select(doc, name.c_str());
    } catch (const ConfigError&) {
        tinyxml2::XMLElement* root = doc->RootElement();
        // The document's owner gives every document the root "corvadine".
        if (root == NULL) FATAL();
        element = doc->NewElement(name.c_str());
        if (root->InsertEndChild(element) == NULL) FATAL();
    }
    element->DeleteChildren();
    globals.save(element);
    for (const Subsection& subsection : subsections) {
        for (const Item& item : subsection.items) {
            tinyxml2::XMLElement* entry = doc->NewElement(subsection.name.c_str());
            item.fields.save(entry);
            if (element->InsertEndChild(entry) == NULL) FATAL();
        }
    }
    unlock();
}
