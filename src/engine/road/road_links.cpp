#include "engine/road/road_links.h"

#include <strings.h>

#include "core/filebuf.h"
#include "core/global.h"
#include "engine/net/clientpool.h"
#include "engine/net/connection.h"
#include "engine/http/header.h"
#include "engine/net/network.h"
#include "engine/net/serverpool.h"
#include "engine/net/socket.h"
#include "engine/pages/templates.h"
#include "engine/http/urlcommand.h"
#include "engine/settings/network_section.h"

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

namespace {

// Where a server socket leads and as whom: the request's server (or the
// upstream proxy it was forwarded to), its route, TLS and source address.
serverpool_key_t server_pool_key(CONNECTION_T* connection) {
    const HEADER* request = connection->request;
    bool through_proxy = connection->forward_type != FORWARD_DIRECT && connection->proxy_host != NULL;
    bool proxy_leads = connection->forward_type == FORWARD_HTTP && through_proxy;
    serverpool_key_t key(request->protocol, proxy_leads ? connection->proxy_host : request->host,
                         proxy_leads ? connection->proxy_port : request->port, request->username, request->password);
    key.encrypted = (connection->flags & CONN_ENCRYPT) != 0;
    key.forward_type = connection->forward_type;
    if (through_proxy) {
        key.route_host = connection->proxy_host;
        key.route_port = connection->proxy_port;
        if (connection->proxy_user != NULL) key.route_user = connection->proxy_user;
        if (connection->proxy_password != NULL) key.route_password = connection->proxy_password;
        if (connection->proxy_domain != NULL) key.route_domain = connection->proxy_domain;
    }
    if (network_section != NULL) key.source = network_section->interface_select(connection);
    return key;
}

// A server that authenticated the client's connection itself (NTLM,
// Negotiate) must not serve another client.
bool bound_to_client(const CONNECTION_T* connection) {
    const char* authorization = connection->request->authorization;
    return authorization != NULL &&
           (strncasecmp(authorization, "NTLM ", 5) == 0 || strncasecmp(authorization, "Negotiate ", 10) == 0);
}

}  // namespace

Socket* server_pool_take(CONNECTION_T* connection) {
    if (global == NULL || global->serverpool == NULL) return NULL;
    return global->serverpool->Find(server_pool_key(connection));
}

void server_pool_park(CONNECTION_T* connection) {
    Socket* socket = connection->server;
    connection->server = NULL;
    if (global == NULL || global->serverpool == NULL) {
        delete socket;
        return;
    }
    global->serverpool->Add(socket, server_pool_key(connection), bound_to_client(connection));
}

void server_release(CONNECTION_T* connection) {
    if (connection->server != NULL && connection->keepalive_server == 1) {
        server_pool_park(connection);
        return;
    }
    delete connection->server;
    connection->server = NULL;
}

void client_pool_park(CONNECTION_T* connection) {
    if (global == NULL || global->clientpool == NULL) {
        net_close(connection);
        return;
    }
    global->clientpool->Add(connection);
}
