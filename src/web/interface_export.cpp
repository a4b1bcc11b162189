#include "web/interface_export.h"

#include <algorithm>
#include <ctime>
#include <string>

#include "config/document.h"
#include "core/timeutil.h"
#include "engine/http/header.h"
#include "engine/net/connection.h"
#include "engine/net/network.h"
#include "engine/net/socket.h"

namespace {

// The socket takes the document a piece at a time.
constexpr size_t EXPORT_PIECE = size_t(1) << 20;

}  // namespace

void interface_export(CONNECTION_T* connection, HEADER* response) {
    time_t last_change = 0;
    std::string text = config_export(&last_change);
    // The body ends where the connection does: no length is sent.
    connection->keepalive_client = 0;
    header_field_set(&response->last_modified, http_date_local(last_change).c_str());
    header_field_set(&response->content_type, "text/xml");
    header_field_set(&response->cache_control, "no-cache");
    if (header_send(response, connection, SIDE_CLIENT, HEADER_SEND_CLIENT) < 0) return;
    if (connection->flags & CONN_HEAD) return;
    Socket* client = connection->client;
    for (size_t sent = 0; sent < text.size(); sent += EXPORT_PIECE) {
        size_t piece = std::min(EXPORT_PIECE, text.size() - sent);
        if (client->Write(text.data() + sent, static_cast<int>(piece)) < 0) return;
    }
    client->Flush();
}
