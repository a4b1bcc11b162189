#pragma once
// SOCKS clients: the handshakes that turn a fresh connection to a SOCKS4 or
// SOCKS5 server into a tunnel to the request's server. Results are 1 for an
// open tunnel, else a NET_ERR_* code of the network layer.

#include <netinet/in.h>

#include <cstddef>

class Socket;
struct CONNECTION_T;

// SOCKS5 carries the host name, the user and the password after one
// length byte each: longer texts cannot be sent.
constexpr size_t SOCKS5_TEXT_MAX = 255;

// SOCKS4 over an open socket: a tunnel to address:port asked for as
// `userid`, each read waiting up to `timeout` seconds. 1 granted;
// NET_ERR_CONNECT refused (91), no answer or a short one; NET_ERR_AUTH the
// server could not identify the user (92, 93); NET_ERR_ADDRESS any other
// answer, or a port outside 1 to 65535.
int socks4_handshake(Socket* socket, struct in_addr address, int port, const char* userid, int timeout);

// SOCKS5 over an open socket: offers no authentication and user/password
// (RFC 1929), then asks for a tunnel to host:port by name. 1 open;
// NET_ERR_CONNECT for every refusal, a short answer, a bound address of an
// unknown type, or a server that wants a login the caller cannot give (no
// user or password, or one longer than SOCKS5_TEXT_MAX); NET_ERR_ADDRESS for
// an empty or over-long host or a bad port, before anything is sent.
int socks5_handshake(Socket* socket, const char* host, int port, const char* user, const char* password,
                     int timeout);

// The handshakes over CONNECTION_T.server towards the request's host and
// port. SOCKS4 resolves the host itself (NET_ERR_DNS when it cannot) and
// names the user the process runs as; SOCKS5 logs in with the upstream
// user and password.
int proxy_socks4(CONNECTION_T* connection);
int proxy_socks5(CONNECTION_T* connection);
