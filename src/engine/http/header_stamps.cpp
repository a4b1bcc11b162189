// The small routines that stamp a head on its way through the proxy (Via,
// X-Cache, If-Modified-Since) and expose its lines as template variables.

#include <charconv>
#include <ctime>
#include <initializer_list>
#include <string>
#include <string_view>

#include "core/options.h"
#include "engine/http/header.h"
#include "engine/net/connection.h"

namespace {

const char* text_or_empty(const char* text) { return text != NULL ? text : ""; }

// "old, addition" when there is an old value, else the addition alone; the
// addition is given in pieces, joined in place.
void extend_field(char** field, std::initializer_list<std::string_view> addition) {
    const std::string_view before = *field != NULL ? std::string_view(*field) : std::string_view();
    size_t length = *field != NULL ? before.size() + 2 : 0;
    for (std::string_view piece : addition) length += piece.size();
    // Grown once: the pieces are many and short.
    std::string value;
    value.reserve(length);
    if (*field != NULL) value.append(before).append(", ");
    for (std::string_view piece : addition) value.append(piece);
    header_field_set(field, value.c_str());
}

}  // namespace

void conditional_header(HEADER* header, time_t stored) {
    // The stored time is already shifted to GMT, so the local-time
    // conversion yields the GMT date.
    struct tm broken_down;
    char date[64];
    if (localtime_r(&stored, &broken_down) == NULL) return;
    if (strftime(date, sizeof(date), "%a, %d %b %Y %T GMT", &broken_down) == 0) return;
    header_field_set(&header->if_modified_since, date);
}

void via_header_update(CONNECTION_T* connection) {
    HEADER* request = connection->request;
    if (request == NULL) return;
    char port[16];
    std::to_chars_result printed = std::to_chars(port, port + sizeof(port), connection->interface_port);
    extend_field(&request->via, {text_or_empty(connection->interface_ip), ":",
                                 std::string_view(port, static_cast<size_t>(printed.ptr - port)), " (Corvadine ",
                                 PRODUCT_VERSION, ")"});
}

void xcache_header_update(CONNECTION_T* connection, int miss) {
    HEADER* response = connection->response;
    if (response == NULL) return;
    extend_field(&response->x_cache, {miss ? "MISS" : "HIT", " from Corvadine ", PRODUCT_VERSION});
}

void header_variables(CONNECTION_T* connection, const char* prefix, const std::vector<HTTP_HEADER>& lines) {
    // "PREFIX[name]" is written straight into the store, the name lower-cased
    // there: a later line of the same name wins.
    const std::string_view family = text_or_empty(prefix);
    for (const HTTP_HEADER& line : lines) connection->variables.SetIndexed(family, line.name, line.value);
}
