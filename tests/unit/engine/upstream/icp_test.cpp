// ICP: the message layout, one datagram as one message, the responder's
// answers to queries and to hostile messages, and the scoring of peers
// against peer doubles on loopback that answer as a case scripts.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/cache/cache.h"
#include "engine/upstream/icp.h"
#include "engine/upstream/icp_responder.h"
#include "forward_test_support.h"

namespace {

std::string bytes_of(const icp_packet& packet, size_t from, size_t count) {
    return std::string(reinterpret_cast<const char*>(packet.bytes) + from, count);
}

in_addr address(const char* text) {
    in_addr result;
    inet_pton(AF_INET, text, &result);
    return result;
}

// ---- the layout ----

TEST(IcpPacket, TheHeadIsLaidOutAsOnTheWire) {
    icp_packet packet;
    memset(packet.bytes, 0, ICP_HEAD_SIZE);
    packet.set_opcode(ICP_OP_MISS_NOFETCH);
    packet.set_version(2);
    packet.set_length(0x1234);
    packet.set_reqnum(0xa1b2c3d4);
    packet.set_options(0x80000000);
    packet.set_option_data(0x00010203);
    packet.set_sender(address("192.0.2.7"));
    struct Field {
        const char* name;
        size_t offset;
        std::string wire;
    } fields[] = {
        {"opcode", 0, "\x15"},
        {"version", 1, "\x02"},
        {"length", 2, "\x12\x34"},
        {"request number", 4, "\xa1\xb2\xc3\xd4"},
        {"options", 8, std::string("\x80\x00\x00\x00", 4)},
        {"option data", 12, std::string("\x00\x01\x02\x03", 4)},
        {"sender", 16, "\xc0\x00\x02\x07"},
    };
    for (const Field& field : fields) {
        SCOPED_TRACE(field.name);
        EXPECT_EQ(field.wire, bytes_of(packet, field.offset, field.wire.size()));
    }
    EXPECT_EQ(ICP_OP_MISS_NOFETCH, packet.opcode());
    EXPECT_EQ(0x1234u, packet.length());
    EXPECT_EQ(0xa1b2c3d4u, packet.reqnum());
    EXPECT_EQ(0x80000000u, packet.options());
    EXPECT_EQ(0x00010203u, packet.option_data());
    EXPECT_EQ(address("192.0.2.7").s_addr, packet.sender().s_addr);
    EXPECT_EQ(packet.bytes + 20, packet.payload());
}

TEST(IcpPacket, OpcodeNames) {
    const std::pair<int, const char*> rows[] = {
        {0, "ICP_OP_INVALID"},  {1, "ICP_OP_QUERY"},         {2, "ICP_OP_HIT"},     {3, "ICP_OP_MISS"},
        {4, "ICP_OP_ERR"},      {10, "ICP_OP_SECHO"},        {11, "ICP_OP_DECHO"},  {21, "ICP_OP_MISS_NOFETCH"},
        {22, "ICP_OP_DENIED"},  {23, "ICP_OP_HIT_OBJ"},      {5, "ICP_OP_UNKNOWN"}, {255, "ICP_OP_UNKNOWN"},
        {-1, "ICP_OP_UNKNOWN"},
    };
    for (const auto& row : rows) EXPECT_STREQ(row.second, icp_opcode_name(row.first)) << row.first;
}

TEST(IcpPacket, AQueryCarriesTheRequesterThenTheUrl) {
    icp_packet packet;
    const std::string url = "http://origin.test:8080/a";
    ASSERT_TRUE(icp_query_build(&packet, url.c_str(), address("10.1.2.3"), address("10.9.8.7")));
    EXPECT_EQ(ICP_OP_QUERY, packet.opcode());
    EXPECT_EQ(2, packet.version());
    EXPECT_EQ(20 + 4 + url.size() + 1, packet.length());
    EXPECT_EQ(0u, packet.options());
    EXPECT_EQ(0u, packet.option_data());
    EXPECT_EQ("\x0a\x01\x02\x03", bytes_of(packet, 16, 4));
    EXPECT_EQ("\x0a\x09\x08\x07", bytes_of(packet, 20, 4));
    EXPECT_EQ(url + '\0', bytes_of(packet, 24, url.size() + 1));
    // The length field has 16 bits: a longer URL makes no query.
    EXPECT_FALSE(icp_query_build(&packet, std::string(70000, 'a').c_str(), address("10.1.2.3"), address("10.9.8.7")));
}

// ---- receiving ----

// A UDP socket on loopback, closed with the object.
class UdpSocket {
public:
    UdpSocket() : fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in local = loopback(0);
        EXPECT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)));
        socklen_t length = sizeof(local);
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
        port = ntohs(local.sin_port);
    }
    ~UdpSocket() { close(fd); }
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    static sockaddr_in loopback(int port) {
        sockaddr_in to;
        memset(&to, 0, sizeof(to));
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<uint16_t>(port));
        return to;
    }
    void send_to(int to_port, const std::string& datagram) const {
        sockaddr_in to = loopback(to_port);
        ASSERT_EQ(static_cast<ssize_t>(datagram.size()), sendto(fd, datagram.data(), datagram.size(), 0,
                                                                reinterpret_cast<sockaddr*>(&to), sizeof(to)));
    }
    // The next datagram within the time-out, or nothing.
    bool receive(std::string* datagram, int timeout_ms) const {
        pollfd watched = {fd, POLLIN, 0};
        if (poll(&watched, 1, timeout_ms) <= 0) return false;
        char buffer[65536];
        ssize_t got = recv(fd, buffer, sizeof(buffer), 0);
        if (got < 0) return false;
        datagram->assign(buffer, static_cast<size_t>(got));
        return true;
    }

    int fd;
    int port = 0;
};

// A message head with the length field given, then `payload`.
std::string message(int opcode, size_t length_field, const std::string& payload = "", uint32_t reqnum = 0x01020304) {
    std::string bytes(20, '\0');
    bytes[0] = static_cast<char>(opcode);
    bytes[1] = 2;
    bytes[2] = static_cast<char>(length_field >> 8);
    bytes[3] = static_cast<char>(length_field);
    for (int i = 0; i < 4; i++) bytes[4 + i] = static_cast<char>(reqnum >> (24 - 8 * i));
    bytes[16] = 10;  // sender 10.0.0.1
    bytes[19] = 1;
    return bytes + payload;
}

// A QUERY as a peer sends it: requester 10.0.0.2, then the URL and its NUL.
std::string query(const std::string& url, uint32_t reqnum = 0x01020304) {
    std::string payload = std::string("\x0a\x00\x00\x02", 4) + url + '\0';
    return message(ICP_OP_QUERY, 20 + payload.size(), payload, reqnum);
}

TEST(IcpReceive, OneDatagramIsOneMessage) {
    UdpSocket sender, receiver;
    icp_packet packet;
    sockaddr_in from;
    struct Row {
        const char* name;
        std::string datagram;
        int result;
    } rows[] = {
        {"a whole query", query("http://a.test/"), static_cast<int>(query("http://a.test/").size())},
        {"a bare head", message(ICP_OP_MISS, 20), 20},
        {"bytes after the message are not part of it", message(ICP_OP_HIT, 30, std::string(40, 'x')), 30},
        {"19 bytes", std::string(19, '\x02'), -1},
        {"nothing at all", "", -1},
        {"a length field below a head", message(ICP_OP_HIT, 12, std::string(10, 'x')), -1},
        {"a length field beyond the datagram", message(ICP_OP_HIT, 40, std::string(10, 'x')), -1},
        // Spread over two datagrams, a message is two broken ones: the
        // second never completes the first.
        {"a message's first half", message(ICP_OP_HIT, 40, std::string(5, 'x')), -1},
        {"and its second half", std::string(15, 'y'), -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LogCapture log;
        sender.send_to(receiver.port, row.datagram);
        pollfd watched = {receiver.fd, POLLIN, 0};
        ASSERT_EQ(1, poll(&watched, 1, 2000));
        EXPECT_EQ(row.result, icp_packet_receive(receiver.fd, &from, &packet));
        EXPECT_EQ(row.result < 0 ? 1 : 0, log.count("error: ICP packet too short")) << log.text();
        if (row.result > 0) {
            EXPECT_EQ(sender.port, ntohs(from.sin_port));
        }
    }
    EXPECT_EQ(-1, icp_packet_receive(receiver.fd, &from, &packet));  // nothing left, nothing waited for
}

// ---- the responder ----

bool holds_only_cached_urls(const char* key) { return strcmp(key, "http://cached.test:80/page") == 0; }

struct ResponderRow {
    const char* name;
    std::string received;
    bool answered;
    int opcode;
    std::string payload;  // of the answer
    const char* logged;
};

TEST(IcpResponderTest, AnswersQueriesAndNothingElse) {
    const std::string not_terminated = message(ICP_OP_QUERY, 20 + 4 + 14, std::string("\x0a\x00\x00\x02", 4) + "http://a.test/");
    const ResponderRow rows[] = {
        {"a query for a cached URL", query("http://cached.test/page"), true, ICP_OP_HIT,
         std::string("http://cached.test/page") + '\0', "hit: http://cached.test/page"},
        {"the cache's key is the parsed URL", query("HTTP://Cached.Test:80/page"), true, ICP_OP_HIT,
         std::string("HTTP://Cached.Test:80/page") + '\0', "hit: HTTP://Cached.Test:80/page"},
        {"a query for another URL", query("http://other.test/page"), true, ICP_OP_MISS,
         std::string("http://other.test/page") + '\0', "miss: http://other.test/page"},
        {"a query without payload", message(ICP_OP_QUERY, 20), true, ICP_OP_INVALID, "",
         "error: received ICP QUERY with no payload"},
        {"a query with the requester only", message(ICP_OP_QUERY, 24, std::string(4, '\x01')), true, ICP_OP_INVALID,
         "", "error: received ICP QUERY with no payload"},
        {"a query whose URL does not end", not_terminated, true, ICP_OP_INVALID, "",
         "error: received invalid URL in query"},
        {"a query for no URL", query("not a url"), true, ICP_OP_INVALID, "", "error: received invalid URL in query"},
        {"a query for an empty URL", query(""), true, ICP_OP_INVALID, "", "error: received invalid URL in query"},
        {"a HIT", message(ICP_OP_HIT, 20), false, 0, "", "error: unhandled ICP opcode: ICP_OP_HIT"},
        {"an INVALID", message(ICP_OP_INVALID, 20), false, 0, "", "error: unhandled ICP opcode: ICP_OP_INVALID"},
        {"an unknown opcode", message(99, 20), false, 0, "", "error: unhandled ICP opcode: ICP_OP_UNKNOWN"},
    };
    time_t now = 1000;
    for (const ResponderRow& row : rows) {
        SCOPED_TRACE(row.name);
        IcpResponder responder(holds_only_cached_urls);
        icp_packet packet;
        memcpy(packet.bytes, row.received.data(), row.received.size());
        LogCapture log;
        ASSERT_EQ(row.answered, responder.answer(&packet, now++));
        EXPECT_EQ(1, log.count(row.logged)) << log.text();
        if (!row.answered) continue;
        EXPECT_EQ(row.opcode, packet.opcode());
        EXPECT_EQ(20 + row.payload.size(), packet.length());
        EXPECT_EQ(row.payload, bytes_of(packet, 20, row.payload.size()));
        // The rest of the head is the query's.
        EXPECT_EQ(row.received.substr(1, 1), bytes_of(packet, 1, 1));
        EXPECT_EQ(row.received.substr(4, 16), bytes_of(packet, 4, 16));
    }
}

TEST(IcpResponderTest, MessagesThatGetNoAnswerAreLoggedAtMostOnceASecond) {
    IcpResponder responder(holds_only_cached_urls);
    icp_packet packet;
    LogCapture log;
    for (time_t now : {500, 500, 500, 501, 501, 503}) {
        std::string received = message(ICP_OP_MISS, 20);
        memcpy(packet.bytes, received.data(), received.size());
        EXPECT_FALSE(responder.answer(&packet, now));
    }
    EXPECT_EQ(3, log.count("error: unhandled ICP opcode")) << log.text();
}

// ---- scoring peers ----

// An ICP peer on loopback: it notes every query and answers with the
// opcode it is given, or stays silent (ICP_NOANSWER).
class PeerDouble {
public:
    explicit PeerDouble(int answer_opcode) : answer_opcode(answer_opcode), serving([this] { serve(); }) {}
    ~PeerDouble() {
        stopping = true;
        serving.join();
    }
    PeerDouble(const PeerDouble&) = delete;
    PeerDouble& operator=(const PeerDouble&) = delete;

    int port() const { return udp.port; }
    std::vector<std::string> queries() {
        std::lock_guard<std::mutex> lock(mutex);
        return seen;
    }

private:
    void serve() {
        while (!stopping) {
            pollfd watched = {udp.fd, POLLIN, 0};
            if (poll(&watched, 1, 20) <= 0) continue;
            char buffer[65536];
            sockaddr_in from;
            socklen_t length = sizeof(from);
            ssize_t got = recvfrom(udp.fd, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (got < 20) continue;
            std::string received(buffer, static_cast<size_t>(got));
            {
                std::lock_guard<std::mutex> lock(mutex);
                seen.push_back(received);
            }
            if (answer_opcode == ICP_NOANSWER) continue;
            std::string answer = received.substr(0, 20);
            answer[0] = static_cast<char>(answer_opcode);
            answer[2] = 0;
            answer[3] = 20;
            sendto(udp.fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
        }
    }

    UdpSocket udp;
    int answer_opcode;
    std::atomic<bool> stopping{false};
    std::mutex mutex;
    std::vector<std::string> seen;
    std::thread serving;
};

std::string icp_entry(const char* role, int port, const char* profiles = "") {
    return upstream({{"host", "127.0.0.1"}, {"icp", role}, {"icpport", std::to_string(port)}, {"port", std::to_string(port)},
                     {"profiles", profiles}});
}

class IcpScoring : public ForwardTest {
protected:
    IcpScoring() {
        auto doc = parse_xml(section_document("cache", "<icptimeout>" + std::to_string(TIMEOUT_MS) + "</icptimeout>"));
        cache.load(doc.get(), LOAD_REPLACE);
        cache_section = &cache;
    }
    ~IcpScoring() override { cache_section = NULL; }

    // The chosen entry's port (each double's entry goes to its own port),
    // or 0 for a direct route.
    int chosen_port(const char* request_line = "GET http://origin.test/page HTTP/1.1", unsigned flags = 0) {
        RequestConnection connection(request_line);
        connection->flags = flags;
        bool direct = decide(connection) == "direct";
        peer_code = connection->logentry.peer_code;  // PEER_NONE until a direct connection is made
        return direct ? 0 : connection->proxy_port;
    }

    static constexpr int TIMEOUT_MS = 400;
    CacheSection cache;
    int peer_code = 0;
};

struct ScoringRow {
    const char* name;
    int parent_answer;   // ICP_NOANSWER: silent; -1: no parent entry
    int sibling_answer;  // likewise
    bool plain_entry;
    const char* chosen;  // "parent", "sibling", "plain" or "direct"
    int peer_code;
};

TEST_F(IcpScoring, TheAnswersDecide) {
    const ScoringRow rows[] = {
        {"a parent's HIT", ICP_OP_HIT, -1, false, "parent", PARENT_HIT},
        {"a parent's MISS", ICP_OP_MISS, -1, false, "parent", FIRST_PARENT_MISS},
        {"a parent's MISS_NOFETCH", ICP_OP_MISS_NOFETCH, -1, false, "direct", PEER_NONE},
        {"a sibling's MISS", -1, ICP_OP_MISS, false, "direct", PEER_NONE},
        {"a sibling's HIT beats a parent's", ICP_OP_HIT, ICP_OP_HIT, false, "sibling", SIBLING_HIT},
        {"a parent's MISS beats a sibling's", ICP_OP_MISS, ICP_OP_MISS, false, "parent", FIRST_PARENT_MISS},
        {"a parent's MISS beats a plain entry", ICP_OP_MISS, -1, true, "parent", FIRST_PARENT_MISS},
        {"a silent parent loses to a plain entry", ICP_NOANSWER, -1, true, "plain", DEFAULT_PARENT},
        {"a sibling's MISS loses to a plain entry", -1, ICP_OP_MISS, true, "plain", DEFAULT_PARENT},
        {"a parent's DENIED", ICP_OP_DENIED, -1, false, "direct", PEER_NONE},
    };
    for (const ScoringRow& row : rows) {
        SCOPED_TRACE(row.name);
        std::unique_ptr<PeerDouble> parent, sibling;
        std::string entries;
        if (row.parent_answer != -1) {
            parent.reset(new PeerDouble(row.parent_answer));
            entries += icp_entry("parent", parent->port());
        }
        if (row.sibling_answer != -1) {
            sibling.reset(new PeerDouble(row.sibling_answer));
            entries += icp_entry("sibling", sibling->port());
        }
        if (row.plain_entry) entries += upstream({{"host", "127.0.0.1"}, {"port", "9"}});
        load(forward_document(entries));
        int port = chosen_port();
        std::string chosen = port == 0                            ? "direct"
                             : port == 9                          ? "plain"
                             : parent && port == parent->port()   ? "parent"
                             : sibling && port == sibling->port() ? "sibling"
                                                                  : "?";
        EXPECT_EQ(row.chosen, chosen);
        EXPECT_EQ(row.peer_code, peer_code);
        for (PeerDouble* peer : {parent.get(), sibling.get()}) {
            if (peer == nullptr) continue;
            EXPECT_EQ(1u, peer->queries().size());
        }
    }
}

TEST_F(IcpScoring, TheQueryNamesTheUrlAsPeersKeyIt) {
    PeerDouble peer(ICP_OP_MISS);
    load(forward_document(icp_entry("parent", peer.port())));
    struct Row {
        const char* request;
        std::string url;
    } rows[] = {
        {"GET http://origin.test/page?q=1 HTTP/1.1", "http://origin.test/page?q=1"},
        {"GET http://origin.test:80/page HTTP/1.1", "http://origin.test/page"},
        {"GET http://origin.test:8080/page HTTP/1.1", "http://origin.test:8080/page"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.request);
        size_t before = peer.queries().size();
        chosen_port(row.request);
        ASSERT_EQ(before + 1, peer.queries().size());
        const std::string sent = peer.queries().back();
        EXPECT_EQ(ICP_OP_QUERY, sent[0]);
        EXPECT_EQ(2, sent[1]);
        EXPECT_EQ(sent.size(), static_cast<size_t>(static_cast<uint8_t>(sent[2])) << 8 | static_cast<uint8_t>(sent[3]));
        EXPECT_EQ(std::string(8, '\0'), sent.substr(8, 8));   // no options
        const std::string loopback("\x7f\x00\x00\x01", 4);
        EXPECT_EQ(loopback, sent.substr(16, 4));  // the interface address
        EXPECT_EQ(loopback, sent.substr(20, 4));  // the client address
        EXPECT_EQ(row.url + '\0', sent.substr(24));
    }
}

TEST_F(IcpScoring, ASilentPeerRestsThenIsAskedAgain) {
    PeerDouble silent(ICP_NOANSWER);
    load(forward_document(icp_entry("parent", silent.port())));
    LogCapture log;
    EXPECT_EQ(0, chosen_port());
    EXPECT_EQ(1u, silent.queries().size());
    EXPECT_EQ(1, log.count("error: no ICP response received from 127.0.0.1")) << log.text();
    const Forward* entry = &forward.rules_get()->entries.front();
    EXPECT_NE(0, forward.get_status(entry));

    // Resting: not asked, no wait, no second line.
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(0, chosen_port());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(TIMEOUT_MS));
    EXPECT_EQ(1u, silent.queries().size());
    EXPECT_EQ(1, log.count("error: no ICP response received")) << log.text();

    // A rest that is over (the clock is not waited for here).
    forward.set_status(entry, 0);
    chosen_port();
    EXPECT_EQ(2u, silent.queries().size());
}

TEST_F(IcpScoring, TheWaitIsOneTimeOutForAllPeersTogether) {
    PeerDouble first(ICP_NOANSWER), second(ICP_NOANSWER), third(ICP_NOANSWER);
    load(forward_document(icp_entry("parent", first.port()) + icp_entry("parent", second.port()) +
                          icp_entry("sibling", third.port())));
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(0, chosen_port());
    auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, std::chrono::milliseconds(TIMEOUT_MS));
    // One time-out per peer would be three.
    EXPECT_LT(waited, std::chrono::milliseconds(2 * TIMEOUT_MS));
    for (PeerDouble* peer : {&first, &second, &third}) EXPECT_EQ(1u, peer->queries().size());
}

TEST_F(IcpScoring, TheWaitEndsWhenEveryPeerHasAnswered) {
    PeerDouble first(ICP_OP_MISS), second(ICP_OP_HIT);
    load(forward_document(icp_entry("parent", first.port()) + icp_entry("parent", second.port())));
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(second.port(), chosen_port());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(TIMEOUT_MS));
}

TEST_F(IcpScoring, APeerThatIsNoIpv4AddressIsNotAsked) {
    LogCapture log;
    load(forward_document(upstream({{"host", "localhost"}, {"icp", "parent"}, {"icpport", "3130"}}) +
                          upstream({{"host", "::1"}, {"icp", "sibling"}, {"icpport", "3130"}})));
    EXPECT_EQ(1, log.count("error: ICP peer localhost:3130 is not queried")) << log.text();
    EXPECT_EQ(1, log.count("error: ICP peer ::1:3130 is not queried")) << log.text();
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(0, chosen_port());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(TIMEOUT_MS));
    EXPECT_EQ(0, log.count("no ICP response")) << log.text();
}

TEST_F(IcpScoring, ARevalidationIsNeverSentToAnIcpPeer) {
    PeerDouble peer(ICP_OP_HIT);
    load(forward_document(icp_entry("parent", peer.port())));
    EXPECT_EQ(0, chosen_port("GET http://origin.test/page HTTP/1.1", CONN_VALIDATING));
    EXPECT_EQ(0u, peer.queries().size());
    EXPECT_EQ(peer.port(), chosen_port());
}

TEST_F(IcpScoring, ACarpDecisionAsksNoPeer) {
    PeerDouble peer(ICP_OP_HIT);
    load(forward_document(icp_entry("parent", peer.port()), true));
    chosen_port();
    EXPECT_EQ(0u, peer.queries().size());
}

TEST_F(IcpScoring, DescriptorsAbove1023AreWaitedOn) {
    rlimit limit;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &limit));
    rlimit raised = limit;
    if (raised.rlim_cur < 1200) raised.rlim_cur = std::min<rlim_t>(1200, raised.rlim_max);
    if (raised.rlim_cur < 1200) GTEST_SKIP() << "the descriptor limit cannot reach 1200";
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &raised));
    PeerDouble peer(ICP_OP_HIT);
    load(forward_document(icp_entry("parent", peer.port())));
    // Fill every descriptor below 1100, so that the query's socket lands above.
    std::vector<int> fillers;
    for (;;) {
        int fd = dup(0);
        if (fd < 0) break;
        fillers.push_back(fd);
        if (fd >= 1100) break;
    }
    EXPECT_EQ(peer.port(), chosen_port());
    EXPECT_EQ(PARENT_HIT, peer_code);
    for (int fd : fillers) close(fd);
    setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace
