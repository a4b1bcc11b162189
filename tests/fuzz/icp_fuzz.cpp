// ICP datagrams as peers send them to the responder and as answers to the
// proxy's own queries: one datagram read as one message over loopback UDP,
// then the responder's answer, sent back and read as a peer reads it. An
// answer never grows past the query it answers (no datagram of this proxy
// can be made a larger one aimed at someone else), and the URL it carries
// ends within it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/upstream/icp.h"
#include "engine/upstream/icp_responder.h"
#include "fuzz_support.h"

namespace {

// The largest UDP payload over IPv4.
constexpr size_t DATAGRAM_MAX = 65507;
constexpr int ARRIVAL_WAIT_MS = 2000;

// Two sockets on loopback, kept for the whole run.
struct Loopback {
    int peer;
    int proxy;
    sockaddr_in proxy_address;
};

int bound_socket(sockaddr_in* address) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    memset(address, 0, sizeof(*address));
    address->sin_family = AF_INET;
    address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(*address);
    int size = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(address), sizeof(*address)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(address), &length) != 0) {
        perror("ICP loopback socket");
        abort();
    }
    return fd;
}

const Loopback& loopback() {
    static Loopback sockets = [] {
        Loopback made;
        sockaddr_in peer_address;
        made.peer = bound_socket(&peer_address);
        made.proxy = bound_socket(&made.proxy_address);
        return made;
    }();
    return sockets;
}

bool arrived(int fd) {
    pollfd watched = {fd, POLLIN, 0};
    return poll(&watched, 1, ARRIVAL_WAIT_MS) == 1;
}

// The cache holds every other URL, so that both answers are given.
bool holds_some(const char* key) { return strlen(key) % 2 == 0; }

// What the responder received, read as one message: its length, or -1.
int receive(const std::string& datagram, icp_packet* packet) {
    const Loopback& sockets = loopback();
    ssize_t sent = sendto(sockets.peer, datagram.data(), datagram.size(), 0,
                          reinterpret_cast<const sockaddr*>(&sockets.proxy_address), sizeof(sockets.proxy_address));
    FUZZ_CHECK(sent == static_cast<ssize_t>(datagram.size()));
    FUZZ_CHECK(arrived(sockets.proxy));
    sockaddr_in from;
    int length = icp_packet_receive(sockets.proxy, &from, packet);
    FUZZ_CHECK(icp_packet_receive(sockets.proxy, &from, packet) == -1);  // one datagram, one message
    return length;
}

int expected_length(const std::string& datagram) {
    if (datagram.size() < ICP_HEAD_SIZE) return -1;
    size_t field = static_cast<size_t>(static_cast<uint8_t>(datagram[2])) << 8 | static_cast<uint8_t>(datagram[3]);
    return field < ICP_HEAD_SIZE || field > datagram.size() ? -1 : static_cast<int>(field);
}

void check_answer(const icp_packet& answer, size_t query_length) {
    FUZZ_CHECK(answer.opcode() == ICP_OP_INVALID || answer.opcode() == ICP_OP_HIT || answer.opcode() == ICP_OP_MISS);
    FUZZ_CHECK(answer.length() >= ICP_HEAD_SIZE && answer.length() <= query_length);
    if (answer.opcode() == ICP_OP_INVALID) {
        FUZZ_CHECK(answer.length() == ICP_HEAD_SIZE);
        return;
    }
    size_t url_size = answer.length() - ICP_HEAD_SIZE;
    FUZZ_CHECK(url_size >= 1 && answer.payload()[url_size - 1] == '\0');
    FUZZ_CHECK(strlen(reinterpret_cast<const char*>(answer.payload())) == url_size - 1);
}

// The answer goes back whole, as the peer reads it.
void send_back(const icp_packet& answer) {
    const Loopback& sockets = loopback();
    sockaddr_in peer_address;
    socklen_t length = sizeof(peer_address);
    getsockname(sockets.peer, reinterpret_cast<sockaddr*>(&peer_address), &length);
    FUZZ_CHECK(icp_packet_send(sockets.proxy, &peer_address, &answer));
    FUZZ_CHECK(arrived(sockets.peer));
    static char received[DATAGRAM_MAX];
    ssize_t got = recv(sockets.peer, received, sizeof(received), 0);
    FUZZ_CHECK(got == static_cast<ssize_t>(answer.length()));
    FUZZ_CHECK(memcmp(received, answer.bytes, answer.length()) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init();
    std::string datagram = fuzz_bytes(data, size < DATAGRAM_MAX ? size : DATAGRAM_MAX);
    static icp_packet packet;
    int length = receive(datagram, &packet);
    FUZZ_CHECK(length == expected_length(datagram));
    if (length < 0) return 0;

    IcpResponder responder(holds_some);
    int opcode = packet.opcode();
    // Every message is taken as it came; the time only paces a log line.
    if (!responder.answer(&packet, time(NULL))) {
        FUZZ_CHECK(opcode != ICP_OP_QUERY);
        return 0;
    }
    FUZZ_CHECK(opcode == ICP_OP_QUERY);
    check_answer(packet, static_cast<size_t>(length));
    send_back(packet);
    return 0;
}
