#include "engine/net/connection.h"

#include <cstdlib>
#include <string>

#include "core/filebuf.h"
#include "core/log.h"
#include "core/performance.h"
#include "core/stats.h"
#include "engine/http/header.h"
#include "engine/http/urlcommand.h"
#include "engine/net/socket.h"

namespace {

void free_and_clear(char** text) {
    free(*text);
    *text = NULL;
}

void count_closed_connection() {
    if (performance_log != NULL) performance_log->set_connections_closed(1);
}

void release_userstats(CONNECTION_T* connection) {
    if (connection->userstats != NULL) stats_release(connection->userstats);
    connection->userstats = NULL;
}

}  // namespace

CONNECTION_T* connection_new() {
    CONNECTION_T* connection = new CONNECTION_T();
    connection->slot = -1;
    connection->download_limit = CONN_UNLIMITED;
    connection->upload_limit = CONN_UNLIMITED;
    connection->forward_type = FORWARD_DIRECT;
    return connection;
}

void connection_free(CONNECTION_T* connection) {
    if (connection == NULL) return;
    char** owned[] = {&connection->client_ip,      &connection->interface_ip,   &connection->username,
                      &connection->ntlm_user,      &connection->ntlm_challenge, &connection->ntlm_msg1,
                      &connection->ntlm_msg3,      &connection->ntlm_session,   &connection->proxy_host,
                      &connection->proxy_user,     &connection->proxy_password, &connection->proxy_domain,
                      &connection->proxy_authorization};
    for (char** text : owned) free_and_clear(text);
    url_command_free(connection->url_commands);
    connection->url_commands = NULL;
    release_userstats(connection);
    delete connection;
}

void net_close(CONNECTION_T* connection) {
    count_closed_connection();
    if (connection == NULL) return;
    putlog(LOG_NETWORK, "%s disconnected after making %d requests",
           connection->client_ip != NULL ? connection->client_ip : "-", connection->requests);
    delete connection->client;
    connection->client = NULL;
    connection_free(connection);
}

void connection_request_end(CONNECTION_T* connection) {
    url_command_free(connection->url_commands);
    connection->url_commands = NULL;
    delete connection->body;
    connection->body = NULL;
    free_and_clear(&connection->proxy_host);
    free_and_clear(&connection->proxy_authorization);
    http_header_free(connection->response);
    connection->response = NULL;
    connection->variables.Clear();
    connection->profiles.clear();
    connection->access_flags = 0;
    http_header_free(connection->request);
    connection->request = NULL;
    connection->download_bytes = 0;
    connection->upload_bytes = 0;
    connection->request_slots.ResetAll();
}

void connection_variable_set(CONNECTION_T* connection, std::string_view name, std::string_view value) {
    connection->variables.Set(name, value);
}

bool connection_allowance_take(uint64_t* allowance, uint64_t n) {
    if (*allowance == CONN_UNLIMITED) return true;
    if (n > *allowance) {
        *allowance = 0;
        return false;
    }
    *allowance -= n;
    return true;
}
