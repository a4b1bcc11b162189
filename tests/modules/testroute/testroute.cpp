// A loadable module for the upstream system tests: it chooses a request's
// route from its "X-Test-Route" header line, "<type> <host> <port> [<user>
// [<password> [<domain>]]]" with the type one of http, socks4, socks5 and
// connect, as the forwarding rules will. Requests without the line go
// direct.

#include <strings.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "core/mem.h"
#include "engine/http/header.h"
#include "engine/net/connection.h"
#include "engine/upstream/route.h"

namespace {

int route_type(const std::string& name) {
    if (strcasecmp(name.c_str(), "http") == 0) return FORWARD_HTTP;
    if (strcasecmp(name.c_str(), "socks4") == 0) return FORWARD_SOCKS4;
    if (strcasecmp(name.c_str(), "socks5") == 0) return FORWARD_SOCKS5;
    if (strcasecmp(name.c_str(), "connect") == 0) return FORWARD_CONNECT;
    return FORWARD_DIRECT;
}

char* copy_or_null(const std::string& text) { return text.empty() ? NULL : xstrdup(text.c_str()); }

void testroute_choose(CONNECTION_T* connection) {
    if (connection->request == NULL) return;
    for (const HTTP_HEADER& line : connection->request->headers) {
        if (strcasecmp(line.name.c_str(), "X-Test-Route") != 0) continue;
        std::istringstream words(line.value);
        std::string type, host, user, password, domain;
        int port = 0;
        if (!(words >> type >> host >> port)) return;
        words >> user >> password >> domain;
        connection->forward_type = route_type(type);
        connection->proxy_host = copy_or_null(host);
        connection->proxy_port = port;
        connection->proxy_user = copy_or_null(user);
        connection->proxy_password = copy_or_null(password);
        connection->proxy_domain = copy_or_null(domain);
        return;
    }
}

}  // namespace

extern "C" bool testroute_load() {
    route_chooser_set(testroute_choose);
    return true;
}
