// The configuration editor's forms as a browser posts them to "/config":
// the form arguments, the action they ask for (add, edit, delete, clone,
// move an item, or change the section-level fields) on sections of every
// value type, and the page drawn after it. Whatever the form, the page
// shows none of it as markup, and the configuration it leaves is one that
// saves and loads again unchanged.

#include <string>

#include "config/document.h"
#include "config/subsection.h"
#include "config_sections.h"
#include "core/cgimap.h"
#include "core/filebuf.h"
#include "engine/net/connection.h"
#include "fuzz_support.h"
#include "web/config_pages.h"

namespace {

// Markup no page of the editor writes itself.
const char MARKER[] = "<fz";

// Two items to allow and one to deny, numbered 0 to 2 in that order.
const char ITEMS[] = R"(<corvadine><alpha>
<allow><enabled>true</enabled><comment>one</comment><profiles>staff,!guest</profiles><size>1K</size></allow>
<allow><enabled>false</enabled><comment>two</comment><profiles/><size>2K</size></allow>
<deny><enabled>true</enabled><comment>three</comment><profiles>guest</profiles><size>3K</size></deny>
</alpha></corvadine>)";

// Every input starts from the same configuration and the same item ids, so
// that a form found once finds its items again.
void configuration_reset() {
    FUZZ_CHECK(fuzz_document_load(fuzz_defaults_document()));
    Item::count = 0;
    FUZZ_CHECK(fuzz_document_load(ITEMS));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init();
    configuration_reset();
    std::string form = fuzz_bytes(data, size);
    CGIMap args(form.c_str());
    CONNECTION_T* connection = fuzz_connection();
    Filebuf page;
    interface_page_config(&page, args, connection);
    fuzz_connection_free(connection);
    std::string html(page.data != NULL ? page.data : "", static_cast<size_t>(page.size));
    FUZZ_CHECK(html.find(MARKER) == std::string::npos);

    std::string exported = config_export(NULL);
    FUZZ_CHECK(fuzz_document_load(exported));
    FUZZ_CHECK(config_export(NULL) == exported);
    return 0;
}
