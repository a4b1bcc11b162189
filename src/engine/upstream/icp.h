#pragma once
// ICP messages (RFC 2186 layout) as they travel over UDP: a 20-byte head
// (opcode, version, length, request number, options, option data, sender
// address; multi-byte fields big-endian) and a payload. One datagram is one
// message: it is read once, whole, and never completed by a later one.

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

constexpr int ICP_OP_INVALID = 0;
constexpr int ICP_OP_QUERY = 1;
constexpr int ICP_OP_HIT = 2;
constexpr int ICP_OP_MISS = 3;
constexpr int ICP_OP_ERR = 4;
constexpr int ICP_OP_SECHO = 10;
constexpr int ICP_OP_DECHO = 11;
constexpr int ICP_OP_MISS_NOFETCH = 21;
constexpr int ICP_OP_DENIED = 22;
constexpr int ICP_OP_HIT_OBJ = 23;
// The answer of a peer that has not answered (yet); no opcode on the wire.
constexpr int ICP_NOANSWER = 255;

// The version this proxy's queries carry, RFC 2186's: squid (5.7) dies on
// a query of version 3. Answers keep the query's version.
constexpr int ICP_QUERY_VERSION = 2;
constexpr size_t ICP_HEAD_SIZE = 20;
// A QUERY's payload starts with the requester's address, then the URL.
constexpr size_t ICP_REQUESTER_SIZE = 4;
// Room for the largest datagram and more: a read never cuts one short.
constexpr size_t ICP_PACKET_SIZE = 65568;

// One message in wire order. The accessors convert the multi-byte fields.
struct icp_packet {
    uint8_t bytes[ICP_PACKET_SIZE];

    int opcode() const { return bytes[0]; }
    void set_opcode(int opcode) { bytes[0] = static_cast<uint8_t>(opcode); }
    int version() const { return bytes[1]; }
    void set_version(int version) { bytes[1] = static_cast<uint8_t>(version); }
    // The whole message, head included.
    size_t length() const { return field16(2); }
    void set_length(size_t length) { set16(2, length); }
    uint32_t reqnum() const { return field32(4); }
    void set_reqnum(uint32_t reqnum) { set32(4, reqnum); }
    uint32_t options() const { return field32(8); }
    void set_options(uint32_t options) { set32(8, options); }
    uint32_t option_data() const { return field32(12); }
    void set_option_data(uint32_t data) { set32(12, data); }
    // The sender's IPv4 address as it travels (network order).
    in_addr sender() const;
    void set_sender(in_addr address);
    uint8_t* payload() { return bytes + ICP_HEAD_SIZE; }
    const uint8_t* payload() const { return bytes + ICP_HEAD_SIZE; }

private:
    size_t field16(size_t at) const { return static_cast<size_t>(bytes[at]) << 8 | bytes[at + 1]; }
    uint32_t field32(size_t at) const;
    void set16(size_t at, size_t value);
    void set32(size_t at, uint32_t value);
};

// "ICP_OP_HIT" and the like; "ICP_OP_UNKNOWN" for any other number.
const char* icp_opcode_name(int opcode);

// Fills `packet` with a QUERY for `url` from `sender` on behalf of
// `requester`, request number 0: false, leaving it unusable, when the URL
// does not fit one message.
bool icp_query_build(icp_packet* packet, const char* url, in_addr sender, in_addr requester);

// Sends the message's length-field bytes to the address: true when the
// datagram went out whole.
bool icp_packet_send(int sock, const sockaddr_in* to, const icp_packet* packet);

// Reads one datagram without waiting. Returns the message's length, or -1:
// nothing to read, a failed read, or a datagram shorter than a head or than
// its length field (dropped and logged "error: ICP packet too short").
int icp_packet_receive(int sock, sockaddr_in* from, icp_packet* packet);

// A UDP socket, close-on-exec and non-blocking, bound to any address and
// the port (0: one the system chooses); -1 on failure.
int icp_socket_open(int port);
