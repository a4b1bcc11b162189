#include "engine/upstream/icp_responder.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/log.h"
#include "core/url.h"
#include "engine/cache/cache.h"
#include "engine/net/socket.h"

namespace {

// The URL of a QUERY, or NULL when it has none or it does not end within
// the message.
const char* url_of_query(const icp_packet& message) {
    size_t length = message.length();
    size_t url_offset = ICP_HEAD_SIZE + ICP_REQUESTER_SIZE;
    const uint8_t* url = message.bytes + url_offset;
    if (memchr(url, '\0', length - url_offset) == NULL) return NULL;
    return reinterpret_cast<const char*>(url);
}

// The cache's key for a URL: the parsed URL written out again (a new
// string); false when it does not parse.
bool url_key(const char* url, char** key) {
    URL* parsed = url_parse(url);
    if (parsed == NULL) return false;
    *key = url_create(parsed);
    url_free(parsed);
    return true;
}

bool cache_holds(const char* key) { return cache_section != NULL && cache_section->exists(key); }

// Serves queries for ever: returns only when waiting fails.
void responder_serve(int sock) {
    IcpResponder responder(cache_holds);
    icp_packet message;
    for (;;) {
        if (wait_descriptor(sock, POLLIN, -1) < 0) {
            putlog(LOG_ERROR, "ICP: the responder stopped: %s", strerror(errno));
            return;
        }
        sockaddr_in from;
        if (icp_packet_receive(sock, &from, &message) < 0) continue;
        if (responder.answer(&message, time(NULL))) icp_packet_send(sock, &from, &message);
    }
}

}  // namespace

void IcpResponder::invalid(icp_packet* message) const {
    message->set_opcode(ICP_OP_INVALID);
    message->set_length(ICP_HEAD_SIZE);
}

bool IcpResponder::answer(icp_packet* message, time_t now) {
    if (message->opcode() != ICP_OP_QUERY) {
        if (now != unhandled_logged) {
            putlog(LOG_ICP, "error: unhandled ICP opcode: %s", icp_opcode_name(message->opcode()));
            unhandled_logged = now;
        }
        return false;
    }
    if (message->length() <= ICP_HEAD_SIZE + ICP_REQUESTER_SIZE) {
        putlog(LOG_ICP, "error: received ICP QUERY with no payload");
        invalid(message);
        return true;
    }
    const char* url = url_of_query(*message);
    char* key = NULL;
    if (url == NULL || !url_key(url, &key)) {
        putlog(LOG_ICP, "error: received invalid URL in query");
        invalid(message);
        return true;
    }
    bool hit = in_cache(key);
    free(key);
    putlog(LOG_ICP, hit ? "hit: %s" : "miss: %s", url);
    // The answer carries the URL alone, where the requester's address was.
    size_t url_size = strlen(url) + 1;
    memmove(message->payload(), url, url_size);
    message->set_length(ICP_HEAD_SIZE + url_size);
    message->set_opcode(hit ? ICP_OP_HIT : ICP_OP_MISS);
    return true;
}

void* icp_thread(void*) {
    int port = cache_section != NULL ? cache_section->icpport_get() : 0;
    if (port == 0) return NULL;
    int sock = port > 0 && port <= 65535 ? icp_socket_open(port) : -1;
    if (sock < 0) {
        putlog(LOG_ERROR, "ICP: failed to start ICP thread");
        return NULL;
    }
    putlog(LOG_ICP, "network: listening on port *:%d", port);
    responder_serve(sock);
    close(sock);
    return NULL;
}
