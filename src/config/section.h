#pragma once
// Configuration sections. Every configurable feature is a subclass of
// Section: the base class reads the section's definition from the section
// schema, registers the section by name, owns its lock, and loads and saves
// its values; the subclass rebuilds its runtime rules in update().

#include <pthread.h>

#include <cstdint>
#include <ctime>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "config/field.h"
#include "config/schema.h"
#include "config/subsection.h"
#include "core/flow_condition.h"
#include "core/flow_read_mostly_lock.h"

namespace tinyxml2 {
class XMLDocument;
}  // namespace tinyxml2

class CGIMap;
class Filebuf;
struct CONNECTION_T;

enum SectionLockKind {
    SECTION_RWLOCK = 0,  // a reader/writer lock
    SECTION_MUTEX = 1,   // a mutex, so that the section's threads can wait on conditions with it
};

// Where an item is: its subsection and its place in the item list.
struct ItemPosition {
    Subsection* subsection;  // NULL when not found
    std::list<Item>::iterator item;
    bool found() const { return subsection != NULL; }
};

class Section {
public:
    // Reads the definition of section `name` from sectionxml and checks it
    // against the layout the subclass reads; a defect ends start-up. Then
    // registers the section, unless the name is already taken: that is
    // logged and the section stays unregistered (registered() is false), so
    // that nothing can silently replace a section. A subclass constructor
    // ends with update_under_write_lock(), so that the section runs on its
    // defaults until a document brings values.
    Section(const std::string& name, int lock_kind, const SectionLayout& layout);
    virtual ~Section();
    Section(const Section&) = delete;
    Section& operator=(const Section&) = delete;

    // Rebuilds the runtime state from the fields. Called with the write lock
    // held (and during a load with documentlock too); must take neither.
    virtual void update() = 0;

    // Every registered section by name, in byte order of the names. Filled
    // during start-up only, read without a lock afterwards.
    static std::map<std::string, Section*> map;
    bool registered() const { return is_registered; }

    void read_lock() const;
    void write_lock() const;
    void unlock() const;
    // The mutex of a SECTION_MUTEX section; fatal on any other.
    void mutex_lock() const;
    int cond_wait(pthread_cond_t* cond) const;
    int cond_timedwait(pthread_cond_t* cond, const struct timespec* deadline) const;
    // The same on a condition that parks a flow instead of its thread: the
    // wait of a request for another request (readers of a cache object for
    // its writer).
    void cond_wait(FlowCondition* cond) const;
    int atomic_read(const int* p) const;
    unsigned atomic_read(const unsigned* p) const;
    long atomic_read(const long* p) const;
    unsigned long atomic_read(const unsigned long* p) const;
    // A copy, so that the text outlives the lock.
    std::string atomic_read(const std::string* p) const;

    std::string name_get() const;
    std::string comment_get() const;
    // The fields the section's code reads, as its constructor gave them.
    const SectionLayout& layout_get() const { return layout; }
    // The caller holds the section lock for these.
    Subsection* subsection_get(const std::string& subsection_name);
    ItemPosition item_iterator_get(int64_t id);
    Item* item_get(int64_t id);

    // Loads the section's values and items from the document and calls
    // update(). replace 0 adds the items after the existing ones, any other
    // value replaces them. Throws ConfigError, changing nothing, when the
    // document has no element for the section. Returns the number of flawed
    // values (each reported and refused).
    int load(tinyxml2::XMLDocument* doc, int replace);
    // Rewrites the section's element of the document (appended at the end
    // of the root "corvadine" when missing) from the current values.
    void save(tinyxml2::XMLDocument* doc) const;

    // The web editor (config/editor_*.cpp); the connection is not used.
    // Draws the section under the read lock: its description, the form of
    // its section-level fields (with the errors above it; left out while a
    // search pattern is given) and, per enabled subsection, its items that
    // match the search patterns "matchname" and "matchvalue".
    void interface(Filebuf* buf, CGIMap& args, CONNECTION_T* connection, const StringList& errors);
    // Draws the add or edit dialog of the item "id" of "subsection" (the
    // subsection's template without an id), or only the error list when
    // there are errors; nothing for a missing or disabled subsection.
    void interface_dialog(Filebuf* buf, CGIMap& args, CONNECTION_T* connection, const StringList& errors);
    // Applies one posted action ("add", "edit", "delete", "clone", "shift",
    // or the section-level form) under the write lock and calls update();
    // returns the errors. A form with a flawed field changes nothing; an
    // unknown item id gives "Entry ID doesn't exist" and no update.
    StringList interface_action(Filebuf* buf, CGIMap& args, CONNECTION_T* connection);

protected:
    // Takes the write lock and calls update().
    void update_under_write_lock();

    // Taken many times by every request, on every loop: its read side
    // writes nothing that other CPUs share. Readers may hold it across waits
    // (a refusal page sent under it), so a writer waits parked; readers are
    // let in while a writer waits, as look-ups nest.
    mutable FlowReadMostlyLock rwlock;
    mutable pthread_mutex_t mutex;
    int lock_kind;
    std::string name;
    std::string comment;
    std::string desc;
    FieldVector globals;
    std::vector<Subsection> subsections;

private:
    SectionLayout layout;
    template <typename T>
    T read_under_lock(const T* p) const;
    void register_name();

    bool is_registered;
};

// The section's read lock, or its write lock, for the span of a block.
class SectionReadLock {
public:
    explicit SectionReadLock(const Section& section) : section(section) { section.read_lock(); }
    ~SectionReadLock() { section.unlock(); }
    SectionReadLock(const SectionReadLock&) = delete;
    SectionReadLock& operator=(const SectionReadLock&) = delete;

private:
    const Section& section;
};

class SectionWriteLock {
public:
    explicit SectionWriteLock(const Section& section) : section(section) { section.write_lock(); }
    ~SectionWriteLock() { section.unlock(); }
    SectionWriteLock(const SectionWriteLock&) = delete;
    SectionWriteLock& operator=(const SectionWriteLock&) = delete;

private:
    const Section& section;
};
