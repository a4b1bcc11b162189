// Configuration documents as the load page, a configuration URL or a master
// proxy deliver them: parsed, taken into two sections of a test schema that
// use every value type, section-level fields and items alike, then written
// out as the "/xml" export. The export loads again, and saving what was
// loaded from it changes nothing.

#include <string>

#include "config/document.h"
#include "config_sections.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init();
    // A section the input lacks keeps its values: every input starts from
    // the defaults, so that none depends on the one before.
    FUZZ_CHECK(fuzz_document_load(fuzz_defaults_document()));
    if (!fuzz_document_load(fuzz_bytes(data, size))) return 0;
    std::string exported = config_export(NULL);
    FUZZ_CHECK(fuzz_document_load(exported));
    FUZZ_CHECK(config_export(NULL) == exported);
    return 0;
}
