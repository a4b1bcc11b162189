#include "engine/pages/html_page.h"

#include <cstdlib>

#include "core/filebuf.h"
#include "core/mem.h"
#include "engine/pages/templates.h"

int interface_stylesheet(CONNECTION_T* connection, Filebuf* page) {
    return template_section != NULL ? template_section->insert(connection, page, "interface.css") : 0;
}

void interface_send_response(CONNECTION_T* connection, Filebuf* page) {
    free(page->mimetype);
    page->mimetype = xstrdup("text/html");
    template_page_send(connection, page, 200);
}
