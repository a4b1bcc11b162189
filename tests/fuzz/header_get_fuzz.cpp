// Heads read from a socket, as a client or a server delivers them before it
// closes its end: the reader's framing (blank lines before the head, the
// size bound, NUL bytes, headerless answers), then the parser of that side.

#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/http/header.h"
#include "engine/net/connection.h"
#include "engine/net/network.h"
#include "fuzz_support.h"

namespace {

// Seconds a read may wait; the peer has closed, so it never waits at all.
constexpr int READ_TIMEOUT = 5;

void read_side(const std::string& bytes, int side) {
    CONNECTION_T* connection = fuzz_connection();
    Socket* socket = fuzz_socket_sending(bytes);
    if (side == SIDE_CLIENT) connection->client = socket;
    else connection->server = socket;
    int outcome = -1;
    char* head = header_get(connection, side, READ_TIMEOUT, &outcome);
    FUZZ_CHECK(outcome >= HEADER_GET_COMPLETE && outcome <= HEADER_GET_REFUSED);
    FUZZ_CHECK((head != NULL) == (outcome == HEADER_GET_COMPLETE));
    if (head != NULL) {
        size_t length = strlen(head);
        FUZZ_CHECK(length > 0 && length <= static_cast<size_t>(HEADER_MAX_SIZE));
        HEADER* parsed = side == SIDE_CLIENT ? http_header_parse_request(head) : http_header_parse_response(head);
        http_header_free(parsed);
        free(head);
    }
    fuzz_connection_free(connection);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init();
    std::string bytes = fuzz_bytes(data, size);
    read_side(bytes, SIDE_CLIENT);
    read_side(bytes, SIDE_SERVER);
    return 0;
}
