// A loadable module for the module tests. It builds the section "testmod"
// from its own schema (testmod.xml) and registers a start-up hook that logs
// the section's values. With CORVADINE_TESTMOD_DECLINE set in the
// environment it registers both and then declines to load.

#include <cstdlib>
#include <string>

#include "config/section.h"
#include "core/hooks.h"
#include "core/log.h"

namespace {

class TestmodSection : public Section {
public:
    TestmodSection() : Section("testmod", SECTION_RWLOCK, SectionLayout{{STRING, INT}, {}}), count(0) {
        update_under_write_lock();
    }

    void update() override {
        greeting = globals[0].value;
        count = globals[1].int_value;
    }

    std::string greeting;
    int count;
};

TestmodSection* testmod_section = NULL;

int testmod_startup(void*, void*) {
    testmod_section->read_lock();
    putlog(LOG_MODULE, "testmod: start-up hook ran with greeting %s and count %d", testmod_section->greeting.c_str(),
           testmod_section->count);
    testmod_section->unlock();
    return 0;
}

}  // namespace

extern "C" bool testmod_load() {
    testmod_section = new TestmodSection();
    if (!testmod_section->registered()) {
        delete testmod_section;
        testmod_section = NULL;
        return false;
    }
    hooks.Add(testmod_startup, HOOK_STARTUP);
    return getenv("CORVADINE_TESTMOD_DECLINE") == NULL;
}
