// SOCKS servers' answers as the SOCKS4 and SOCKS5 handshakes read them: the
// method chosen, the login verdict, the reply and its bound address. A
// handshake opens the tunnel exactly when the answers say so (checked
// against a reading of the protocol of its own here), sends a login only
// when the server asks for one, and leaves every byte after the reply to
// the tunnel.

#include <arpa/inet.h>

#include <string>

#include "engine/net/network.h"
#include "engine/net/socket.h"
#include "engine/upstream/socks.h"
#include "fuzz_support.h"

namespace {

constexpr int READ_TIMEOUT = 5;
const char HOST[] = "origin.test";
const char USER[] = "alice";
const char PASSWORD[] = "secret";

unsigned char at(const std::string& bytes, size_t i) { return static_cast<unsigned char>(bytes[i]); }

// Where the server's answers end when they open a tunnel; 0 when they
// refuse or stop short.
size_t socks5_tunnel_start(const std::string& bytes, bool* login) {
    *login = false;
    if (bytes.size() < 2) return 0;
    size_t used = 2;
    if (at(bytes, 1) == 2) {
        *login = true;
        if (bytes.size() < used + 2 || at(bytes, used + 1) != 0) return 0;
        used += 2;
    } else if (at(bytes, 1) != 0) {
        return 0;
    }
    if (bytes.size() < used + 4 || at(bytes, used + 1) != 0) return 0;
    unsigned char type = at(bytes, used + 3);
    used += 4;
    size_t address;
    if (type == 1) {
        address = 4;
    } else if (type == 4) {
        address = 16;
    } else if (type == 3 && bytes.size() > used) {
        address = 1 + at(bytes, used);
    } else {
        return 0;
    }
    used += address + 2;
    return bytes.size() >= used ? used : 0;
}

// What is left to read on the socket once the peer has closed.
std::string rest_of(Socket* socket) {
    std::string rest;
    char block[4096];
    int got;
    while ((got = socket->Read(block, sizeof(block), READ_TIMEOUT)) > 0) rest.append(block, static_cast<size_t>(got));
    return rest;
}

void check_socks5(const std::string& bytes) {
    FuzzSink server(bytes);
    Socket* socket = server.socket();
    int result = socks5_handshake(socket, HOST, 8080, USER, PASSWORD, READ_TIMEOUT);
    bool login = false;
    size_t tunnel = socks5_tunnel_start(bytes, &login);
    FUZZ_CHECK(result == (tunnel > 0 ? 1 : NET_ERR_CONNECT));
    if (result == 1) FUZZ_CHECK(rest_of(socket) == bytes.substr(tunnel));
    delete socket;
    std::string sent = server.take();
    const std::string greeting("\x05\x02\x00\x02", 4);
    FUZZ_CHECK(sent.compare(0, greeting.size(), greeting) == 0);
    std::string login_message = std::string("\x01\x05", 2) + USER + '\x06' + PASSWORD;
    FUZZ_CHECK((sent.find(login_message) != std::string::npos) == login);
}

void check_socks4(const std::string& bytes) {
    FuzzSink server(bytes);
    Socket* socket = server.socket();
    in_addr address;
    inet_pton(AF_INET, "192.0.2.7", &address);
    int result = socks4_handshake(socket, address, 80, USER, READ_TIMEOUT);
    if (bytes.size() < 8) {
        FUZZ_CHECK(result == NET_ERR_CONNECT);
    } else {
        unsigned char code = at(bytes, 1);
        int expected = code == 90 ? 1 : code == 91 ? NET_ERR_CONNECT : code == 92 || code == 93 ? NET_ERR_AUTH : NET_ERR_ADDRESS;
        FUZZ_CHECK(result == expected);
        if (result == 1) FUZZ_CHECK(rest_of(socket) == bytes.substr(8));
    }
    delete socket;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init();
    std::string bytes = fuzz_bytes(data, size);
    check_socks5(bytes);
    check_socks4(bytes);
    return 0;
}
