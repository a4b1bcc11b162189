// The front door: recognition of a request for the reserved host name, and
// the order of its serving (template passthrough, the right, the redirect
// of a bare origin-form name, the XML export, arguments, the frame, the
// login, the page, the answer).

#include "web/interface.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>

#include "core/cgimap.h"
#include "core/filebuf.h"
#include "core/log.h"
#include "core/options.h"
#include "core/stats.h"
#include "core/timeutil.h"
#include "engine/http/header.h"
#include "engine/http/http_body.h"
#include "engine/http/interface_host.h"
#include "engine/net/connection.h"
#include "engine/net/network.h"
#include "engine/pages/templates.h"
#include "engine/settings/general.h"
#include "web/interface_export.h"
#include "web/interface_frame.h"

namespace {

// The largest POST body the interface reads beyond the upload buffer size.
constexpr int64_t FORM_BODY_FLOOR = INT64_C(1) << 20;

const char TEMPLATE_PREFIX[] = "/template/";
constexpr size_t TEMPLATE_PREFIX_LENGTH = sizeof(TEMPLATE_PREFIX) - 1;

// What the request asks of the interface: its whole path, the page path
// (after the name's prefix in the origin form), and the arguments.
struct InterfaceRequest {
    std::string path;       // P
    std::string page_path;  // Q
    bool origin_form;
    CGIMap args;
    size_t query_at = std::string::npos;  // where the page path's query begins, when it was read
};

InterfaceRequest request_take(const CONNECTION_T* connection) {
    const HEADER* request = connection->request;
    InterfaceRequest taken;
    taken.path = request->file != NULL ? request->file : "";
    taken.origin_form = request->type == HEADER_ORIGIN_REQUEST;
    taken.page_path = taken.origin_form ? taken.path.substr(std::min(taken.path.size(), size_t(INTERFACE_PATH_PREFIX)))
                                        : taken.path;
    return taken;
}

bool template_passthrough(CONNECTION_T* connection, const InterfaceRequest& taken) {
    if (strncasecmp(taken.page_path.c_str(), TEMPLATE_PREFIX, TEMPLATE_PREFIX_LENGTH) != 0) return false;
    std::string name = taken.page_path.substr(TEMPLATE_PREFIX_LENGTH);
    if (!template_send_if_defined(name.c_str(), connection, 200)) template_send("nofile", connection, 404);
    return true;
}

bool is_userstats(const InterfaceRequest& taken) { return strcasecmp(taken.path.c_str(), "/userstats") == 0; }

HEADER* response_new(int status) {
    HEADER* response = header_new();
    response->type = HEADER_RESPONSE;
    response->code = status;
    return response;
}

void response_send(CONNECTION_T* connection, HEADER* response, Filebuf* page) {
    if (connection->flags & CONN_BODY_PENDING) connection->keepalive_client = 0;
    if (page != NULL) {
        response->flags |= HEADER_HAS_LENGTH;
        response->content_length = static_cast<uint64_t>(page->size);
    }
    if (header_send(response, connection, SIDE_CLIENT, HEADER_SEND_CLIENT) >= 0 && page != NULL)
        http_send_body(connection, page);
}

// The 302 that sends a bare origin-form name to the name followed by "/".
void origin_redirect(CONNECTION_T* connection, HEADER* response) {
    response->code = 302;
    header_field_set(&response->location, (std::string(INTERFACE_HOST) + "/").c_str());
    response->flags |= HEADER_HAS_LENGTH;
    response->content_length = 0;
    response_send(connection, response, NULL);
}

// The POST body as text, or false when it may not or cannot be had. Bodies
// past the upload buffer size are read here, up to a bound; a longer one is
// left unread, and the connection then closes after the answer.
bool form_body(CONNECTION_T* connection, std::string* text) {
    if (!(connection->flags & CONN_STREAMED_BODY)) {
        const Filebuf* body = connection->body;
        if (body != NULL && body->size > 0) text->assign(body->data, static_cast<size_t>(body->size));
        return true;
    }
    int64_t buffer = general_section != NULL ? static_cast<int64_t>(general_section->maxubuffer_get(connection)) : 0;
    int64_t limit = std::max(buffer, FORM_BODY_FLOOR);
    const HEADER* request = connection->request;
    if ((request->flags & HEADER_HAS_LENGTH) && request->content_length > static_cast<uint64_t>(limit)) {
        putlog(LOG_SECURITY, "web interface request from %s: form of %llu bytes not read", connection->client_ip,
               static_cast<unsigned long long>(request->content_length));
        connection->keepalive_client = 0;
        return false;
    }
    Filebuf* body = http_transfer_filebuf(connection, SIDE_CLIENT, limit);
    if (body == NULL) {
        connection->keepalive_client = 0;
        return false;
    }
    if (body->size > 0) text->assign(body->data, static_cast<size_t>(body->size));
    delete body;
    return true;
}

// The arguments, read only when the Referer is acceptable.
void arguments_read(CONNECTION_T* connection, InterfaceRequest* taken) {
    if (!interface_check_referer(connection)) return;
    const char* method = connection->request->method;
    if (method == NULL || strcasecmp(method, "POST") != 0) {
        taken->query_at = taken->page_path.find('?');
        if (taken->query_at != std::string::npos) taken->args.parse(taken->page_path.c_str() + taken->query_at + 1);
        return;
    }
    std::string body;
    if (form_body(connection, &body)) taken->args.parse(body.c_str());
}

void page_run(Filebuf* page, InterfaceRequest* taken, CONNECTION_T* connection) {
    std::string page_path = taken->page_path.substr(0, taken->query_at);
    for (const InterfacePage* row = pages; row->path != NULL; row++)
        if (strcasecmp(row->path, page_path.c_str()) == 0 && row->handler != NULL)
            row->handler(page, taken->args, connection);
}

void userstats_show(Filebuf* page, CONNECTION_T* connection) {
    if (connection->userstats == NULL) return;
    std::string table;
    connection->userstats->Display(table);
    interface_add(page, table);
}

}  // namespace

int interface_request(CONNECTION_T* connection) {
    InterfaceNaming naming = interface_naming(connection->request);
    if (naming == INTERFACE_BY_HOST_HEADER) connection->request->type = HEADER_PROXY_REQUEST;
    return naming != INTERFACE_NOT_NAMED ? 1 : 0;
}

void interface_handle_request(CONNECTION_T* connection) {
    InterfaceRequest taken = request_take(connection);
    if (template_passthrough(connection, taken)) return;
    if (!is_userstats(taken) && !(connection->access_flags & ACCESS_INTERFACE)) {
        template_send("noaccess", connection, 403);
        return;
    }
    HEADER* response = response_new(200);
    if (taken.origin_form && taken.page_path.compare(0, 1, "/") != 0) {
        origin_redirect(connection, response);
    } else if (strcasecmp(taken.page_path.c_str(), "/xml") == 0) {
        interface_export(connection, response);
    } else {
        response->headers.push_back(HTTP_HEADER{1, "Date", http_date_utc(time(NULL))});
        header_field_set(&response->content_type, "text/html");
        arguments_read(connection, &taken);
        Filebuf page;
        interface_frame_open(connection, &page);
        if (is_userstats(taken)) {
            userstats_show(&page, connection);
        } else if (interface_login(connection, taken.args, response, &page)) {
            interface_menu(&page);
            page_run(&page, &taken, connection);
        }
        interface_frame_close(&page);
        response_send(connection, response, &page);
    }
    http_header_free(response);
}

RoadVerdict interface_road(CONNECTION_T* connection, RoadStop*) {
    if (!interface_request(connection)) return ROAD_GO_ON;
    putlog(LOG_REQUEST, "request for web interface from %s", connection->client_ip);
    interface_handle_request(connection);
    return ROAD_ANSWERED;
}

void web_interface_attach() { road_attach(ROAD_INTERFACE, interface_road); }
