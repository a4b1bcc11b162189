// The SOCKS4 and SOCKS5 handshakes against a scripted server: the server's
// answers are written into the far end of a socket pair before the
// handshake runs, and what the client sent is read back afterwards.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/net/network.h"
#include "engine/net/socket.h"
#include "engine/upstream/socks.h"
#include "test_support.h"

namespace {

std::string bytes(std::initializer_list<int> values) {
    std::string text;
    for (int value : values) text.push_back(static_cast<char>(value));
    return text;
}

// One handshake against a server that answers with `answers` and then
// ends its side of the stream.
class ScriptedServer {
public:
    explicit ScriptedServer(const std::string& answers) {
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) abort();
        far_end = ends[1];
        if (write(far_end, answers.data(), answers.size()) != static_cast<ssize_t>(answers.size())) abort();
        shutdown(far_end, SHUT_WR);
        socket = new Socket(ends[0]);
    }
    ~ScriptedServer() {
        delete socket;
        close(far_end);
    }
    // Everything the client sent.
    std::string received() {
        delete socket;
        socket = NULL;
        std::string text;
        char block[1024];
        ssize_t n;
        while ((n = read(far_end, block, sizeof(block))) > 0) text.append(block, static_cast<size_t>(n));
        return text;
    }

    Socket* socket;

private:
    int far_end;
};

const std::string kGreeting = bytes({5, 2, 0, 2});

std::string connect_request(const std::string& host, int port) {
    return bytes({5, 1, 0, 3, static_cast<int>(host.size())}) + host + bytes({port >> 8, port & 0xff});
}

std::string login(const std::string& user, const std::string& password) {
    return bytes({1, static_cast<int>(user.size())}) + user + bytes({static_cast<int>(password.size())}) + password;
}

struct Socks5Case {
    const char* name;
    std::string answers;
    const char* user;
    const char* password;
    int expected;
    std::string expected_sent;
};

TEST(Socks5, HandshakeOutcomes) {
    const std::string granted_ipv4 = bytes({5, 0, 0, 1, 10, 0, 0, 1, 0x1f, 0x90});
    const std::string connect = connect_request("example.org", 8080);
    const std::vector<Socks5Case> cases = {
        {"no login needed", bytes({5, 0}) + granted_ipv4, NULL, NULL, 1, kGreeting + connect},
        {"login accepted", bytes({5, 2, 1, 0}) + granted_ipv4, "alice", "secret", 1,
         kGreeting + login("alice", "secret") + connect},
        {"login refused", bytes({5, 2, 1, 1}), "alice", "wrong", NET_ERR_CONNECT, kGreeting + login("alice", "wrong")},
        {"login asked without a user", bytes({5, 2}), NULL, NULL, NET_ERR_CONNECT, kGreeting},
        {"login asked without a password", bytes({5, 2}), "alice", NULL, NET_ERR_CONNECT, kGreeting},
        {"no acceptable method", bytes({5, 0xff}), NULL, NULL, NET_ERR_CONNECT, kGreeting},
        {"connection refused", bytes({5, 0, 5, 5, 0, 1}), NULL, NULL, NET_ERR_CONNECT, kGreeting + connect},
        {"no answer", "", NULL, NULL, NET_ERR_CONNECT, kGreeting},
        {"short method answer", bytes({5}), NULL, NULL, NET_ERR_CONNECT, kGreeting},
        {"short reply", bytes({5, 0, 5, 0, 0}), NULL, NULL, NET_ERR_CONNECT, kGreeting + connect},
        {"short bound address", bytes({5, 0, 5, 0, 0, 1, 10, 0}), NULL, NULL, NET_ERR_CONNECT, kGreeting + connect},
        {"unknown address type", bytes({5, 0, 5, 0, 0, 7, 0, 0}), NULL, NULL, NET_ERR_CONNECT, kGreeting + connect},
        {"IPv6 bound address", bytes({5, 0, 5, 0, 0, 4}) + std::string(18, '\1'), NULL, NULL, 1, kGreeting + connect},
    };
    for (const Socks5Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(c.answers);
        EXPECT_EQ(c.expected, socks5_handshake(server.socket, "example.org", 8080, c.user, c.password, 2));
        EXPECT_EQ(c.expected_sent, server.received());
    }
}

TEST(Socks5, NamedBoundAddressIsSkippedWhole) {
    // A bound address named by ten bytes is followed by its two port bytes;
    // what comes after them is the tunnel's first data.
    ScriptedServer server(bytes({5, 0, 5, 0, 0, 3, 10}) + "abcdefghij" + bytes({0, 80}) + "DATA");
    ASSERT_EQ(1, socks5_handshake(server.socket, "example.org", 80, NULL, NULL, 2));
    char data[4];
    ASSERT_EQ(4, server.socket->Read(data, 4, 2));
    EXPECT_EQ("DATA", std::string(data, 4));
}

TEST(Socks5, OverlongTextsAreRefused) {
    const std::string long_text(SOCKS5_TEXT_MAX + 1, 'x');
    const std::string longest(SOCKS5_TEXT_MAX, 'x');
    {
        ScriptedServer server("");
        EXPECT_EQ(NET_ERR_ADDRESS, socks5_handshake(server.socket, long_text.c_str(), 80, NULL, NULL, 2));
        EXPECT_EQ("", server.received());
    }
    {
        ScriptedServer server(bytes({5, 2}));
        EXPECT_EQ(NET_ERR_CONNECT, socks5_handshake(server.socket, "h", 80, long_text.c_str(), "p", 2));
        EXPECT_EQ(kGreeting, server.received());
    }
    {
        ScriptedServer server(bytes({5, 2}));
        EXPECT_EQ(NET_ERR_CONNECT, socks5_handshake(server.socket, "h", 80, "u", long_text.c_str(), 2));
        EXPECT_EQ(kGreeting, server.received());
    }
    {
        ScriptedServer server(bytes({5, 2, 1, 0, 5, 0, 0, 1, 1, 2, 3, 4, 0, 80}));
        EXPECT_EQ(1, socks5_handshake(server.socket, longest.c_str(), 80, longest.c_str(), longest.c_str(), 2));
        EXPECT_EQ(kGreeting + login(longest, longest) + connect_request(longest, 80), server.received());
    }
}

TEST(Socks5, BadTargetsSendNothing) {
    for (int port : {0, -1, 65536}) {
        ScriptedServer server("");
        EXPECT_EQ(NET_ERR_ADDRESS, socks5_handshake(server.socket, "example.org", port, NULL, NULL, 2));
        EXPECT_EQ("", server.received());
    }
    ScriptedServer server("");
    EXPECT_EQ(NET_ERR_ADDRESS, socks5_handshake(server.socket, "", 80, NULL, NULL, 2));
}

TEST(Socks4, ReplyCodes) {
    struct in_addr address;
    inet_pton(AF_INET, "192.0.2.7", &address);
    const std::string expected_request = bytes({4, 1, 0x01, 0xbb, 192, 0, 2, 7}) + "proxyuser" + bytes({0});
    const struct {
        std::string answer;
        int expected;
    } cases[] = {
        {bytes({0, 90, 0, 0, 0, 0, 0, 0}), 1},
        {bytes({0, 91, 0, 0, 0, 0, 0, 0}), NET_ERR_CONNECT},
        {bytes({0, 92, 0, 0, 0, 0, 0, 0}), NET_ERR_AUTH},
        {bytes({0, 93, 0, 0, 0, 0, 0, 0}), NET_ERR_AUTH},
        {bytes({0, 94, 0, 0, 0, 0, 0, 0}), NET_ERR_ADDRESS},
        {bytes({0, 90, 0, 0}), NET_ERR_CONNECT},
        {"", NET_ERR_CONNECT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        ScriptedServer server(c.answer);
        EXPECT_EQ(c.expected, socks4_handshake(server.socket, address, 443, "proxyuser", 2));
        EXPECT_EQ(expected_request, server.received());
    }
}

}  // namespace
