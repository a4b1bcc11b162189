#include "engine/upstream/route.h"

#include <atomic>
#include <cstdlib>

#include "engine/net/connection.h"
#include "engine/upstream/forward.h"

namespace {

std::atomic<route_chooser_t> registered_chooser{nullptr};

void drop(char** text) {
    free(*text);
    *text = NULL;
}

}  // namespace

void route_chooser_set(route_chooser_t chooser) { registered_chooser.store(chooser); }

void route_choose(CONNECTION_T* connection) {
    connection->forward_type = FORWARD_DIRECT;
    connection->proxy_port = 0;
    for (char** text : {&connection->proxy_host, &connection->proxy_user, &connection->proxy_password,
                        &connection->proxy_domain, &connection->proxy_authorization})
        drop(text);
    route_chooser_t chooser = registered_chooser.load();
    if (chooser != nullptr) chooser(connection);
    else if (forward_section != NULL) forward_section->forward_do(connection);
}
