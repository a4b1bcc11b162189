#include "engine/road_links.h"

#include "core/filebuf.h"
#include "engine/connection.h"
#include "engine/socket.h"
#include "engine/templates.h"
#include "engine/urlcommand.h"

int template_send(const char* name, CONNECTION_T* connection, int status) {
    if (connection->flags & CONN_NO_CLIENT) return 0;
    // Body bytes the client still sends would be read as its next request.
    if (connection->flags & CONN_BODY_PENDING) connection->keepalive_client = 0;
    if (template_section != NULL) return template_section->send(name, connection, status);
    Filebuf* page = template_fallback_page(name, status);
    template_page_send(connection, page, status);
    delete page;
    return 1;
}

int template_send_if_defined(const char* name, CONNECTION_T* connection, int status) {
    if (template_section == NULL || (connection->flags & CONN_NO_CLIENT)) return 0;
    return template_section->send(name, connection, status, TEMPLATE_NOTHING);
}

bool command_given(const CONNECTION_T* connection, const char* name) {
    return url_command_find(connection->url_commands, name) != NULL;
}

void commands_drop(CONNECTION_T* connection) {
    url_command_free(connection->url_commands);
    connection->url_commands = NULL;
}

// TODO(server pool): ServerPool::Find and ServerPool::Add once the pools
// land; until then a server connection serves one request.
Socket* server_pool_take(CONNECTION_T*) { return NULL; }

void server_pool_park(CONNECTION_T* connection) {
    delete connection->server;
    connection->server = NULL;
}

// TODO(client pool): ClientPool::Add once the pools land; until then the
// worker keeps the connection for the keep-alive time-out.
bool client_pool_park(CONNECTION_T*) { return false; }
