// A loadable module for the road's system tests: a handler of the raw
// request head that rewrites it as its "X-Test-Rewrite" line says, so the
// road's second parse of a rewritten head can be driven: "path" puts
// /index.html in place of /rewrite-me, "nothing" leaves no head at all.

#include <cstring>
#include <string>

#include "core/filebuf.h"
#include "engine/net/connection.h"
#include "engine/road/processors.h"

namespace {

void replace_text(Filebuf* head, const std::string& text) {
    head->Resize(0);
    head->Add(text.c_str(), static_cast<int64_t>(text.size()) + 1);
}

int testrewrite_head(CONNECTION_T*, Filebuf* head) {
    if (head == NULL || head->data == NULL || head->size <= 0) return 0;
    std::string text(head->data, strnlen(head->data, static_cast<size_t>(head->size)));
    if (text.find("X-Test-Rewrite: nothing") != std::string::npos) {
        replace_text(head, "");
        return 0;
    }
    size_t at = text.find("/rewrite-me");
    if (text.find("X-Test-Rewrite: path") == std::string::npos || at == std::string::npos) return 0;
    text.replace(at, strlen("/rewrite-me"), "/index.html");
    replace_text(head, text);
    return 0;
}

}  // namespace

extern "C" bool testrewrite_load() { return processors.Add(testrewrite_head, PROCESS_REQHEADER) == 1; }
