#pragma once
// Loopback peers for the tests of the network layer and the body readers:
// TCP pairs, a connection whose client and server are such pairs, a server
// peer that ends a body in each way a server can, and reads of a body
// through the readers the relay uses.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "core/global.h"
#include "core/stats.h"
#include "engine/http/http_body.h"
#include "engine/http/proto_http.h"
#include "engine/net/connection.h"
#include "engine/net/network.h"
#include "engine/net/socket.h"
#include "test_support.h"

// A listening socket on 127.0.0.1 and a free port.
inline int loopback_listener(int* port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address;
    memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 64) != 0 ||
        getsockname(fd, reinterpret_cast<struct sockaddr*>(&address), &length) != 0)
        abort();
    *port = ntohs(address.sin_port);
    return fd;
}

inline int free_port() {
    int port;
    close(loopback_listener(&port));
    return port;
}

inline int connect_loopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address;
    memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) != 0) abort();
    return fd;
}

// Two ends of one loopback TCP connection.
struct TcpPair {
    int near_end;
    int far_end;
};

inline TcpPair tcp_pair() {
    int port;
    int listener = loopback_listener(&port);
    TcpPair pair;
    pair.far_end = connect_loopback(port);
    pair.near_end = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
    close(listener);
    return pair;
}

// Closes with a reset instead of a clean end of stream.
inline void close_with_reset(int fd) {
    struct linger abort_close = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_close, sizeof(abort_close));
    close(fd);
}

inline std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(n, '\0');
    for (char& c : bytes) c = static_cast<char>(generator());
    return bytes;
}

// A connection whose server socket reads from `server_peer`'s other end and
// whose client socket writes to `client_peer`'s other end.
class Relay {
public:
    Relay() {
        server = tcp_pair();
        client = tcp_pair();
        connection = connection_new();
        connection->server = new Socket(server.near_end);
        connection->client = new Socket(client.near_end);
        connection->server->SetTimeout(1);
        connection->client->SetTimeout(1);
    }
    ~Relay() {
        delete connection->server;
        connection->server = NULL;
        net_close(connection);
        if (server.far_end >= 0) close(server.far_end);
        if (client.far_end >= 0) close(client.far_end);
    }
    // The server sends these bytes and ends its stream.
    void ServerSendsAndEnds(const std::string& bytes) {
        send_all(server.far_end, bytes);
        close(server.far_end);
        server.far_end = -1;
    }
    // Everything the client was sent: its socket is closed to end the stream.
    std::string ClientReceived() {
        delete connection->client;
        connection->client = NULL;
        return receive_all(client.far_end);
    }
    TcpPair server;
    TcpPair client;
    CONNECTION_T* connection;
};

// What the server peer does with a body of `total` bytes.
enum PeerEnding { PEER_COMPLETE, PEER_EARLY_END, PEER_STALL, PEER_RESET };

inline const char* ending_name(PeerEnding ending) {
    static const char* const names[] = {"complete", "early end", "stall", "reset"};
    return names[ending];
}

// Sends the body as the ending asks; the stall keeps the connection open
// until the relay has given up.
inline std::thread serve_body(int& fd, const std::string& body, PeerEnding ending, bool close_when_complete) {
    return std::thread([&fd, body, ending, close_when_complete] {
        std::string sent = ending == PEER_COMPLETE ? body : body.substr(0, body.size() / 2);
        send_all(fd, sent);
        if (ending == PEER_RESET) {
            usleep(100000);
            close_with_reset(fd);
            fd = -1;
        } else if (ending == PEER_EARLY_END || (ending == PEER_COMPLETE && close_when_complete)) {
            close(fd);
            fd = -1;
        }
    });
}

inline const std::string BODY = random_bytes(200000, 7);

// The value of a global statistics counter (the groups are made on first use).
inline uint64_t counter(const char* group, const char* name) {
    if (global->stats.Find("network") == NULL) globalstats_init();
    return global->stats.Increment(group, name, 0);
}

// The body readers the relay uses, over a body of `len` bytes of the server
// side (-1: up to the end of the stream): collected into buf (NULL: read and
// thrown away), 1 when it arrived whole, else 0; or relayed to the other
// side, the bytes read.
inline int body_collect(Filebuf* buf, CONNECTION_T* connection, int side, int64_t len,
                 int64_t limit = HTTP_BUFFER_CEILING) {
    BodyReader reader(connection, side, len == -1 ? BODY_UNTIL_CLOSE : BODY_LENGTH,
                      len == -1 ? 0 : static_cast<uint64_t>(len));
    Filebuf discarded;
    return http_collect_body(connection, side, &reader, buf != NULL ? buf : &discarded, limit) == COLLECT_WHOLE ? 1 : 0;
}

inline int64_t body_relay(CONNECTION_T* connection, int side, int64_t len, BodyFraming framing = BODY_LENGTH) {
    if (len == -1) framing = BODY_UNTIL_CLOSE;
    BodyReader reader(connection, side, framing, len == -1 ? 0 : static_cast<uint64_t>(len));
    RelayPlan plan;
    plan.chunked = framing == BODY_CHUNKED;
    return http_relay_body(connection, side, &reader, plan);
}

