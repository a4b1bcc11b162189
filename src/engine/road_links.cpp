#include "engine/road_links.h"

#include <cstring>

#include "core/accesslog.h"
#include "core/filebuf.h"
#include "core/log.h"
#include "core/misc.h"
#include "engine/connection.h"
#include "engine/header.h"
#include "engine/http_body.h"
#include "engine/network.h"
#include "engine/socket.h"

namespace {

// TODO(templates): the template section's pages once it lands; until then
// every page is the plain page of its status.
Filebuf* plain_page(int status) {
    Filebuf* page = new Filebuf;
    const char* reason = code_to_error(status);
    page->Addf("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n"
               "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\">"
               "<title>%d %s</title></head>\n<body><h1>%d %s</h1></body></html>\n",
               status, reason, status, reason);
    return page;
}

void page_send(CONNECTION_T* connection, Filebuf* page, const char* mimetype, int status) {
    HEADER* head = header_new();
    head->type = HEADER_RESPONSE;
    head->code = status;
    head->flags |= HEADER_HAS_LENGTH;
    head->content_length = static_cast<uint64_t>(page->size);
    header_field_set(&head->content_type, mimetype);
    header_field_set(&head->cache_control, "no-cache");
    LogEntry& entry = connection->logentry;
    entry.set_cachecode(TCP_MISS).set_peercode(DIRECT);
    entry.peer = "corvadine";
    entry.size = static_cast<uint64_t>(page->size);
    entry.status = status;
    entry.mime = mimetype;
    HEADER* previous = connection->response;
    connection->response = head;
    header_send(head, connection, SIDE_CLIENT, HEADER_SEND_CLIENT);
    http_send_body(connection, page);
    connection->response = previous;
    http_header_free(head);
}

}  // namespace

int template_send(const char* name, CONNECTION_T* connection, int status) {
    if (connection->flags & CONN_NO_CLIENT) return 0;
    // Body bytes the client still sends would be read as its next request.
    if (connection->flags & CONN_BODY_PENDING) connection->keepalive_client = 0;
    Filebuf* page = plain_page(status);
    page_send(connection, page, "text/html", status);
    delete page;
    putlog(LOG_TEMPLATE, "sent %s", name);
    return 1;
}

int template_send_if_defined(const char*, CONNECTION_T*, int) { return 0; }

// TODO(URL commands): the request's commands once they land; until then no
// request carries one.
bool command_given(const CONNECTION_T*, const char*, std::string* options) {
    if (options != nullptr) options->clear();
    return false;
}

int commands_extract(CONNECTION_T*) { return 1; }

void commands_log(const CONNECTION_T*) {}

void commands_drop(CONNECTION_T* connection) { connection->url_commands = NULL; }

// TODO(URL commands): the letter table comes with the URL commands.
unsigned bypass_letter_bit(char letter) {
    static const struct {
        char letter;
        unsigned bit;
    } letters[] = {{'a', 0x800}, {'c', 0x10}, {'d', 0x200}, {'e', 0x40}, {'f', 0x1},   {'h', 0x2},
                   {'i', 0x1000}, {'k', 0x100}, {'m', 0x4}, {'p', 0x80}, {'r', 0x8}, {'w', 0x20}};
    for (const auto& entry : letters)
        if (entry.letter == letter) return entry.bit;
    return 0;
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

// TODO(access): until the access rules land, a request starts with every
// right, as the access section's default rule gives them when no rule is
// configured.
void access_rights_start(CONNECTION_T* connection) { connection->access_flags = 0xffffffffu; }
