// Requests for the web interface as browsers (and whoever else) send them:
// the reserved name in the host, the path or the Host line, the page path
// and its query, the Referer check, the login cookie and form, a posted
// body. Each request is served as the interface serves it, by a user with
// and without the right and with and without a login to give; what goes
// back to the client is one whole answer, framed as its head says, and
// nothing of the request reaches it as markup.

#include <strings.h>

#include <cstring>
#include <string>

#include "core/filebuf.h"
#include "core/mem.h"
#include "engine/http/header.h"
#include "engine/net/connection.h"
#include "engine/net/socket.h"
#include "fuzz_support.h"
#include "web/interface.h"

namespace {

// Markup no page of the proxy writes itself: where it is sent, a part of
// the request went out unescaped.
const char MARKER[] = "<fz";

struct Visitor {
    bool has_right;
    bool must_log_in;
};

struct Answer {
    bool served;
    bool head_request;
    std::string bytes;
};

// The pages that read or write files by the name a form gives are left
// out: the run must not touch the machine's files.
bool touches_files(const HEADER* request) {
    const char* path = request->file != NULL ? request->file : "";
    return strcasestr(path, "save") != NULL || strcasestr(path, "load") != NULL;
}

Answer serve(const std::string& head, const std::string& body, const Visitor& visitor) {
    HEADER* request = http_header_parse_request(head.c_str());
    if (request == NULL) return Answer{false, false, ""};
    CONNECTION_T* connection = connection_new();
    connection->request = request;
    // As the road marks it when it reads the head.
    bool head_request = strcasecmp(request->method, "HEAD") == 0;
    if (head_request) connection->flags |= CONN_HEAD;
    connection->client_ip = xstrdup("192.0.2.1");
    if (visitor.has_right) connection->access_flags |= ACCESS_INTERFACE;
    if (visitor.must_log_in) {
        connection->interface_user = "admin";
        connection->interface_password = "secret";
    }
    if (!body.empty()) {
        connection->body = new Filebuf;
        connection->body->Add(body.data(), static_cast<int64_t>(body.size()));
    }
    FuzzSink sink;
    connection->client = sink.socket();
    bool served = interface_request(connection) == 1 && !touches_files(request);
    if (served) interface_handle_request(connection);
    delete connection->body;
    connection->body = NULL;
    fuzz_connection_free(connection);
    return Answer{served, head_request, sink.take()};
}

void check_answer(const Answer& answer) {
    if (!answer.served) {
        FUZZ_CHECK(answer.bytes.empty());
        return;
    }
    FUZZ_CHECK(answer.bytes.find(MARKER) == std::string::npos);
    int64_t head_length = header_length(answer.bytes.c_str(), -1);
    std::string head = answer.bytes.substr(0, static_cast<size_t>(head_length));
    HEADER* response = http_header_parse_response(head.c_str());
    FUZZ_CHECK(response != NULL);
    size_t body_length = answer.bytes.size() - head.size();
    if (response->flags & HEADER_HAS_LENGTH) {
        FUZZ_CHECK(body_length == (answer.head_request ? 0 : response->content_length));
    } else {
        // A body without a length ends with the connection (the export).
        const char* connection = header_line_value(response, "Connection");
        FUZZ_CHECK(connection != NULL && strcasecmp(connection, "close") == 0);
        if (answer.head_request) FUZZ_CHECK(body_length == 0);
    }
    http_header_free(response);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init();
    std::string bytes = fuzz_bytes(data, size < FUZZ_SOCKET_INPUT_MAX ? size : FUZZ_SOCKET_INPUT_MAX);
    size_t head_length = static_cast<size_t>(header_length(bytes.c_str(), -1));
    std::string head = bytes.substr(0, head_length);
    std::string body = bytes.substr(head_length);
    for (const Visitor& visitor : {Visitor{true, false}, Visitor{true, true}, Visitor{false, false}})
        check_answer(serve(head, body, visitor));
    return 0;
}
