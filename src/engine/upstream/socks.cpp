#include "engine/upstream/socks.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "core/compat.h"
#include "core/log.h"
#include "core/misc.h"
#include "core/options.h"
#include "engine/http/header.h"
#include "engine/net/connection.h"
#include "engine/net/dnscache.h"
#include "engine/net/network.h"
#include "engine/net/socket.h"

namespace {

constexpr unsigned char SOCKS4_VERSION = 4;
constexpr unsigned char SOCKS4_CONNECT = 1;
constexpr unsigned char SOCKS4_GRANTED = 90;
constexpr unsigned char SOCKS4_REJECTED = 91;
constexpr unsigned char SOCKS4_NO_IDENTD = 92;
constexpr unsigned char SOCKS4_IDENT_MISMATCH = 93;
constexpr int SOCKS4_REPLY_SIZE = 8;

constexpr unsigned char SOCKS5_VERSION = 5;
constexpr unsigned char SOCKS5_METHOD_NONE = 0;
constexpr unsigned char SOCKS5_METHOD_LOGIN = 2;
constexpr unsigned char SOCKS5_LOGIN_VERSION = 1;
constexpr unsigned char SOCKS5_CONNECT = 1;
constexpr unsigned char SOCKS5_ADDRESS_IPV4 = 1;
constexpr unsigned char SOCKS5_ADDRESS_NAME = 3;
constexpr unsigned char SOCKS5_ADDRESS_IPV6 = 4;
// The reply's fixed part: version, reply code, reserved, address type.
constexpr int SOCKS5_REPLY_HEAD = 4;

bool port_valid(int port) { return port >= 1 && port <= 65535; }

void append_port(std::string* message, int port) {
    message->push_back(static_cast<char>((port >> 8) & 0xff));
    message->push_back(static_cast<char>(port & 0xff));
}

// A text after its one-byte length.
void append_counted(std::string* message, const char* text) {
    size_t length = strlen(text);
    message->push_back(static_cast<char>(length));
    message->append(text, length);
}

bool send_message(Socket* socket, const std::string& message) {
    if (socket->Write(message.data(), static_cast<int>(message.size())) < 0) return false;
    socket->Flush();
    return socket->out_len == 0;
}

// Reads exactly n bytes: false when the peer ends, fails or stays silent
// for `timeout` seconds first.
bool read_exactly(Socket* socket, unsigned char* data, int n, int timeout) {
    int got = 0;
    while (got < n) {
        int read = socket->Read(reinterpret_cast<char*>(data) + got, n - got, timeout);
        if (read <= 0) return false;
        got += read;
    }
    return true;
}

// The SOCKS5 server chose its method; for a login, sends it and reads the
// verdict. 1 on success, else a NET_ERR_* code.
int socks5_login(Socket* socket, const char* user, const char* password, int timeout) {
    if (user == NULL || password == NULL) {
        putlog(LOG_ERROR, "network: socks5 server asks for a login, but no user and password are configured");
        return NET_ERR_CONNECT;
    }
    if (strlen(user) > SOCKS5_TEXT_MAX || strlen(password) > SOCKS5_TEXT_MAX) {
        putlog(LOG_ERROR, "network: socks5 user or password longer than %zu bytes", SOCKS5_TEXT_MAX);
        return NET_ERR_CONNECT;
    }
    std::string login(1, static_cast<char>(SOCKS5_LOGIN_VERSION));
    append_counted(&login, user);
    append_counted(&login, password);
    unsigned char verdict[2];
    if (!send_message(socket, login) || !read_exactly(socket, verdict, 2, timeout)) return NET_ERR_CONNECT;
    if (verdict[1] != 0) {
        putlog(LOG_ERROR, "network: socks5 server refused the login");
        return NET_ERR_CONNECT;
    }
    return 1;
}

// The bound address after the reply's fixed part is read and ignored; its
// length depends on its type.
bool socks5_skip_bound_address(Socket* socket, unsigned char type, int timeout) {
    int length;
    if (type == SOCKS5_ADDRESS_IPV4) {
        length = 4 + 2;
    } else if (type == SOCKS5_ADDRESS_IPV6) {
        length = 16 + 2;
    } else if (type == SOCKS5_ADDRESS_NAME) {
        unsigned char name_length;
        if (!read_exactly(socket, &name_length, 1, timeout)) return false;
        length = name_length + 2;
    } else {
        putlog(LOG_ERROR, "network: socks5 reply with unknown address type %u", type);
        return false;
    }
    unsigned char skipped[255 + 2];
    return read_exactly(socket, skipped, length, timeout);
}

int socket_timeout(const CONNECTION_T* connection) { return connection->server->Timeout(); }

}  // namespace

int socks4_handshake(Socket* socket, struct in_addr address, int port, const char* userid, int timeout) {
    if (!port_valid(port)) return NET_ERR_ADDRESS;
    std::string request;
    request.push_back(static_cast<char>(SOCKS4_VERSION));
    request.push_back(static_cast<char>(SOCKS4_CONNECT));
    append_port(&request, port);
    request.append(reinterpret_cast<const char*>(&address.s_addr), 4);
    if (userid != NULL) request.append(userid);
    request.push_back('\0');
    unsigned char reply[SOCKS4_REPLY_SIZE];
    if (!send_message(socket, request) || !read_exactly(socket, reply, SOCKS4_REPLY_SIZE, timeout))
        return NET_ERR_CONNECT;
    switch (reply[1]) {
        case SOCKS4_GRANTED: return 1;
        case SOCKS4_REJECTED: return NET_ERR_CONNECT;
        case SOCKS4_NO_IDENTD:
        case SOCKS4_IDENT_MISMATCH: return NET_ERR_AUTH;
        default: return NET_ERR_ADDRESS;
    }
}

int socks5_handshake(Socket* socket, const char* host, int port, const char* user, const char* password,
                     int timeout) {
    if (host == NULL || host[0] == '\0' || strlen(host) > SOCKS5_TEXT_MAX || !port_valid(port))
        return NET_ERR_ADDRESS;
    const std::string greeting = {static_cast<char>(SOCKS5_VERSION), 2, static_cast<char>(SOCKS5_METHOD_NONE),
                                  static_cast<char>(SOCKS5_METHOD_LOGIN)};
    unsigned char chosen[2];
    if (!send_message(socket, greeting) || !read_exactly(socket, chosen, 2, timeout)) return NET_ERR_CONNECT;
    if (chosen[1] == SOCKS5_METHOD_LOGIN) {
        int login = socks5_login(socket, user, password, timeout);
        if (login != 1) return login;
    } else if (chosen[1] != SOCKS5_METHOD_NONE) {
        putlog(LOG_ERROR, "network: socks5 server offers no method we speak (%u)", chosen[1]);
        return NET_ERR_CONNECT;
    }
    std::string request = {static_cast<char>(SOCKS5_VERSION), static_cast<char>(SOCKS5_CONNECT), 0,
                           static_cast<char>(SOCKS5_ADDRESS_NAME)};
    append_counted(&request, host);
    append_port(&request, port);
    unsigned char reply[SOCKS5_REPLY_HEAD];
    if (!send_message(socket, request) || !read_exactly(socket, reply, SOCKS5_REPLY_HEAD, timeout))
        return NET_ERR_CONNECT;
    if (reply[1] != 0) {
        putlog(LOG_ERROR, "network: socks5 server refused the connection to %s:%d (%u)", host, port, reply[1]);
        return NET_ERR_CONNECT;
    }
    return socks5_skip_bound_address(socket, reply[3], timeout) ? 1 : NET_ERR_CONNECT;
}

int proxy_socks4(CONNECTION_T* connection) {
    const HEADER* request = connection->request;
    HOSTENT* resolved = net_dns(request->host);
    if (resolved == NULL) return NET_ERR_DNS;
    struct in_addr address;
    memcpy(&address, resolved->addr, 4);
    hostent_free(resolved);
    return socks4_handshake(connection->server, address, request->port, ::username, socket_timeout(connection));
}

int proxy_socks5(CONNECTION_T* connection) {
    const HEADER* request = connection->request;
    return socks5_handshake(connection->server, request->host, request->port, connection->proxy_user,
                            connection->proxy_password, socket_timeout(connection));
}
