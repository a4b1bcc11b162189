#include "engine/net/local_connect.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "core/compat.h"
#include "engine/net/descriptor.h"
#include "engine/net/network.h"

size_t local_socket_path_max() { return sizeof(sockaddr_un::sun_path) - 1; }

int net_connect_local(const char* path) {
    size_t length = path != NULL ? strlen(path) : 0;
    if (length == 0 || length > local_socket_path_max()) return NET_ERR_ADDRESS;
    struct sockaddr_un address;
    memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path, length);

    int fd = s_socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd < 0) return NET_ERR_CONNECT;
    // A Unix socket connects at once or not at all: non-blocking, a full
    // backlog refuses rather than holding the caller.
    int connected = connect(fd, reinterpret_cast<const struct sockaddr*>(&address), sizeof(address));
    if (connected != 0 || set_nonblocking(fd, false) != 0) {
        close(fd);
        return NET_ERR_CONNECT;
    }
    return fd;
}
