#include "engine/net/client_fate.h"

#include <poll.h>
#include <sys/ioctl.h>

#include <cstddef>

#include "core/filebuf.h"
#include "core/threads.h"
#include "engine/net/connection.h"
#include "engine/net/network.h"
#include "engine/net/socket.h"
#include "engine/settings/general.h"

namespace {

// Seconds a parked connection may stay silent when no setting says otherwise.
constexpr int DEFAULT_IDLE_TIMEOUT = 60;

// Bytes the kernel holds for reading on the descriptor; 0 when it cannot say.
int bytes_waiting(int fd) {
    int count = 0;
    return ioctl(fd, FIONREAD, &count) == 0 ? count : 0;
}

}  // namespace

int client_idle_limit(const CONNECTION_T* connection) {
    if (general_section == NULL) return DEFAULT_IDLE_TIMEOUT;
    return connection->requests == 0 ? general_section->timeout_get(connection)
                                     : general_section->keeptimeout_get(connection);
}

ClientFate client_fate(const CONNECTION_T* connection, short revents) {
    const Socket* socket = connection->client;
    if (socket == NULL || socket->fd < 0) return CLIENT_CLOSE;
    if (revents & (POLLERR | POLLNVAL)) return CLIENT_CLOSE;
    if (socket->in_len > 0) return CLIENT_HAND_OVER;
    if (revents & (POLLHUP | POLLRDHUP)) return bytes_waiting(socket->fd) > 0 ? CLIENT_HAND_OVER : CLIENT_CLOSE;
    if (revents & POLLIN) return CLIENT_HAND_OVER;
    return CLIENT_STAYS;
}

void client_close(CONNECTION_T* connection) {
    thread_set_clientid(connection->clientid);
    net_close(connection);
    thread_set_clientid(0);
}

bool client_hand_over(CONNECTION_T* connection, int loop) {
    thread_set_clientid(connection->clientid);
    bool taken = process_new_on(connection, &connection->slot, loop) >= 0;
    if (!taken) net_close(connection);
    thread_set_clientid(0);
    return taken;
}

void client_pool_row(Filebuf* page, int row, const CONNECTION_T* connection, int idle_seconds) {
    page->Addf("<tr class=\"%s\"><td>%u</td><td>%s</td><td>%d</td><td>%d</td></tr>\n",
               row % 2 == 0 ? "listeven" : "listodd", connection->clientid,
               connection->client_ip != NULL ? connection->client_ip : "", connection->requests, idle_seconds);
}
