#include "engine/upstream/icp.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "core/compat.h"
#include "core/log.h"

in_addr icp_packet::sender() const {
    in_addr address;
    memcpy(&address.s_addr, bytes + 16, sizeof(address.s_addr));
    return address;
}

void icp_packet::set_sender(in_addr address) { memcpy(bytes + 16, &address.s_addr, sizeof(address.s_addr)); }

uint32_t icp_packet::field32(size_t at) const {
    return static_cast<uint32_t>(bytes[at]) << 24 | static_cast<uint32_t>(bytes[at + 1]) << 16 |
           static_cast<uint32_t>(bytes[at + 2]) << 8 | bytes[at + 3];
}

void icp_packet::set16(size_t at, size_t value) {
    bytes[at] = static_cast<uint8_t>(value >> 8);
    bytes[at + 1] = static_cast<uint8_t>(value);
}

void icp_packet::set32(size_t at, uint32_t value) {
    for (int i = 0; i < 4; i++) bytes[at + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

const char* icp_opcode_name(int opcode) {
    switch (opcode) {
    case ICP_OP_INVALID: return "ICP_OP_INVALID";
    case ICP_OP_QUERY: return "ICP_OP_QUERY";
    case ICP_OP_HIT: return "ICP_OP_HIT";
    case ICP_OP_MISS: return "ICP_OP_MISS";
    case ICP_OP_ERR: return "ICP_OP_ERR";
    case ICP_OP_SECHO: return "ICP_OP_SECHO";
    case ICP_OP_DECHO: return "ICP_OP_DECHO";
    case ICP_OP_MISS_NOFETCH: return "ICP_OP_MISS_NOFETCH";
    case ICP_OP_DENIED: return "ICP_OP_DENIED";
    case ICP_OP_HIT_OBJ: return "ICP_OP_HIT_OBJ";
    default: return "ICP_OP_UNKNOWN";
    }
}

bool icp_query_build(icp_packet* packet, const char* url, in_addr sender, in_addr requester) {
    size_t url_size = strlen(url) + 1;
    size_t length = ICP_HEAD_SIZE + ICP_REQUESTER_SIZE + url_size;
    // The length field has 16 bits.
    if (length > 0xffff) return false;
    memset(packet->bytes, 0, ICP_HEAD_SIZE);
    packet->set_opcode(ICP_OP_QUERY);
    packet->set_version(ICP_QUERY_VERSION);
    packet->set_length(length);
    packet->set_sender(sender);
    memcpy(packet->payload(), &requester.s_addr, ICP_REQUESTER_SIZE);
    memcpy(packet->payload() + ICP_REQUESTER_SIZE, url, url_size);
    return true;
}

bool icp_packet_send(int sock, const sockaddr_in* to, const icp_packet* packet) {
    size_t length = packet->length();
    ssize_t sent = sendto(sock, packet->bytes, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(to),
                          sizeof(*to));
    return sent == static_cast<ssize_t>(length);
}

int icp_packet_receive(int sock, sockaddr_in* from, icp_packet* packet) {
    socklen_t from_length = sizeof(*from);
    ssize_t got;
    do {
        got = recvfrom(sock, packet->bytes, sizeof(packet->bytes), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(from),
                       &from_length);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return -1;
    size_t received = static_cast<size_t>(got);
    if (received < ICP_HEAD_SIZE || packet->length() < ICP_HEAD_SIZE || packet->length() > received) {
        putlog(LOG_ICP, "error: ICP packet too short");
        return -1;
    }
    return static_cast<int>(packet->length());
}

int icp_socket_open(int port) {
    int sock = s_socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    if (sock < 0) return -1;
    sockaddr_in address;
    memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(sock);
        return -1;
    }
    return sock;
}
