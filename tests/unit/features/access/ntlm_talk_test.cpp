// The NTLM talk with the authentication daemon: the message-type probe, the
// message a credentials header carries, and ntlm_communicate against a
// stand-in daemon on a Unix socket, with the pauses recorded rather than
// slept (the system tests run the real waits against the test double).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "access_test_support.h"
#include "core/misc.h"
#include "core/options.h"
#include "engine/net/local_connect.h"
#include "engine/net/serverpool.h"
#include "features/access/ntlm_daemon.h"
#include "features/access/ntlm_talk.h"
#include "test_support.h"

namespace {

std::string base64(const std::string& bytes) {
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    to64frombits(reinterpret_cast<unsigned char*>(&text[0]), reinterpret_cast<const unsigned char*>(bytes.data()),
                 bytes.size());
    return text.c_str();
}

// An NTLMSSP message of the type, `size` bytes long in all.
std::string ntlm_token(uint32_t type, size_t size = 40) {
    std::string message("NTLMSSP\0", 8);
    for (int shift = 0; shift < 32; shift += 8) message += static_cast<char>((type >> shift) & 0xff);
    if (size > message.size()) message.append(size - message.size(), 'x');
    else message.resize(size);
    return base64(message);
}

TEST(NtlmMessageType, ParseReadsTheTypeOfTheDecodedMessage) {
    const struct {
        const char* name;
        std::string text;
        int type;
    } cases[] = {
        {"type 1", ntlm_token(1), 1},
        {"type 2", ntlm_token(2), 2},
        {"type 3", ntlm_token(3), 3},
        {"any 32-bit value", ntlm_token(0x01020304), 0x01020304},
        {"exactly 12 bytes", ntlm_token(3, 12), 3},
        {"11 bytes", ntlm_token(3, 11), 0},
        {"empty", "", 0},
        {"not base64", "NTLM!!!!message", 0},
        {"as large as the probe reads", ntlm_token(1, NTLM_MESSAGE_MAX), 1},
        {"one byte larger", ntlm_token(1, NTLM_MESSAGE_MAX + 1), 0},
        {"4 KB", ntlm_token(3, 4096), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.type, ntlm_parse_msg_type(c.text.c_str()));
    }
    EXPECT_EQ(0, ntlm_parse_msg_type(nullptr));
}

TEST(NtlmMessageType, TheHeaderValueGivesTypesOneToThreeOnly) {
    const struct {
        const char* name;
        std::string value;
        int type;
    } cases[] = {
        {"type 1", "NTLM " + ntlm_token(1), 1},
        {"type 2", "NTLM " + ntlm_token(2), 2},
        {"type 3", "NTLM " + ntlm_token(3), 3},
        {"type 4", "NTLM " + ntlm_token(4), 0},
        {"a type of 258", "NTLM " + ntlm_token(0x102), 0},
        {"no blank", "NTLM" + ntlm_token(1), 0},
        {"the scheme alone", "NTLM", 0},
        {"two blanks", "NTLM  " + ntlm_token(1), 0},
        {"whatever the scheme", "Negotiate " + ntlm_token(1), 1},
        {"a 4 KB token", "NTLM " + ntlm_token(1, 3072), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.type, ntlm_get_msg_type(c.value.c_str()));
    }
    EXPECT_EQ(0, ntlm_get_msg_type(nullptr));
}

TEST(NtlmMessageType, TheTokenIsTheBase64TextAfterNtlm) {
    std::string token = ntlm_token(1);
    const struct {
        std::string value;
        std::string token;
    } cases[] = {
        {"NTLM " + token, token},
        {"NTLM " + token + " trailing", token},
        {"NTLM " + token + "\tx", token},
        {"Negotiate " + token, ""},
        {"ntlm " + token, ""},
        {"NTLM", ""},
        {"NTLM ", ""},
        {"NTLM TlRM\x01TVNT", ""},
        {"NTLM TlRM<script>", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(c.token, ntlm_message_token(c.value.c_str()));
    }
    EXPECT_EQ("", ntlm_message_token(nullptr));
}

// A stand-in for the daemon in a fresh folder: it greets, takes the handler
// line, and answers every message with what the test's script returns for
// it. It serves one connection at a time, as the talk uses them.
class DaemonStandIn {
public:
    // The bytes to send for a message; CLOSE ends the connection unanswered.
    using Script = std::function<std::string(const std::string& message)>;
    static constexpr const char* CLOSE = "\x01close";

    DaemonStandIn(const std::string& socket_path, Script script) : script(std::move(script)) {
        listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        strncpy(address.sun_path, socket_path.c_str(), sizeof(address.sun_path) - 1);
        bound = bind(listener, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) == 0 &&
                listen(listener, 8) == 0;
        if (pipe(stop) != 0) stop[0] = stop[1] = -1;
        thread = std::thread([this] { Serve(); });
    }
    ~DaemonStandIn() {
        if (write(stop[1], "x", 1) < 0) {
        }
        thread.join();
        close(listener);
        close(stop[0]);
        close(stop[1]);
    }

    bool bound = false;
    std::atomic<int> connections{0};

    std::vector<std::string> received() {
        std::lock_guard<std::mutex> guard(mutex);
        return messages;
    }

private:
    // Waits for input on fd or the stop pipe: false when stopping.
    bool Wait(int fd) {
        struct pollfd fds[2] = {{fd, POLLIN, 0}, {stop[0], POLLIN, 0}};
        return poll(fds, 2, 10000) > 0 && !(fds[1].revents & POLLIN) && (fds[0].revents & (POLLIN | POLLHUP));
    }
    // One message up to its empty line; false when the peer is gone.
    bool ReadMessage(int fd, std::string* message) {
        message->clear();
        char c;
        while (message->size() < 65536 && message->find("\r\n\r\n") == std::string::npos) {
            if (!Wait(fd) || read(fd, &c, 1) != 1) return false;
            *message += c;
        }
        return true;
    }
    void Send(int fd, const std::string& text) {
        if (write(fd, text.data(), text.size()) < 0) {
        }
    }
    void Serve() {
        while (Wait(listener)) {
            int fd = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
            if (fd < 0) continue;
            connections++;
            Send(fd, "httpauthd stand-in ready\r\n");
            std::string message;
            while (ReadMessage(fd, &message)) {
                {
                    std::lock_guard<std::mutex> guard(mutex);
                    messages.push_back(message);
                }
                std::string answer = message.rfind("set handler ", 0) == 0 ? "200 handler set\r\n" : script(message);
                if (answer == CLOSE) break;
                Send(fd, answer);
            }
            close(fd);
        }
    }

    Script script;
    int listener;
    int stop[2];
    std::mutex mutex;
    std::vector<std::string> messages;
    std::thread thread;
};

// The daemon a well-behaved domain controller stands behind: a first
// exchange is answered "go on", a type-1 message with a challenge, a type-3
// message by naming the user.
std::string well_behaved(const std::string& message) {
    if (message.find("Authorization: NTLM ") == std::string::npos) return "200 401\n";
    if (message.find("Authorization: NTLM " + ntlm_token(1)) != std::string::npos)
        return "200 401 " + ntlm_token(2) + "\n";
    return "200 200 DOM\\carol\n";
}

std::vector<int> recorded_pauses;
void record_pause(int milliseconds) { recorded_pauses.push_back(milliseconds); }

class NtlmTalkTest : public AccessTest {
protected:
    NtlmTalkTest() {
        saved_dir = authsockdir;
        s_strncpy(authsockdir, (scratch.path() + "/").c_str(), sizeof(authsockdir));
        recorded_pauses.clear();
        ntlm_pause = record_pause;
        connection->clientid = 42;
        global->serverpool->Clean(1);
    }
    ~NtlmTalkTest() override {
        global->serverpool->Clean(1);
        ntlm_pause = ntlm_sleep;
        s_strncpy(authsockdir, saved_dir.c_str(), sizeof(authsockdir));
    }

    std::string socket_path() const { return scratch.file("httpauthd.sock"); }
    int exchange(const std::string& value) {
        request_with_credentials(value);
        return ntlm_communicate(connection);
    }
    // The pauses of a second or more: the back-off and the pause after a failure.
    static std::vector<int> long_pauses() {
        std::vector<int> found;
        for (int pause : recorded_pauses)
            if (pause >= 1000) found.push_back(pause);
        return found;
    }
    std::string session() const { return "10.0.0.5." + ntlm_token(1) + " GET http://10.0.0.5:-1/42 HTTP/1.1"; }

    ScratchDir scratch;
    std::string saved_dir;
};

TEST_F(NtlmTalkTest, AHandshakeStoresTheChallengeThenTheUser) {
    DaemonStandIn daemon(socket_path(), well_behaved);
    ASSERT_TRUE(daemon.bound);
    EXPECT_EQ(401, exchange("NTLM " + ntlm_token(1)));
    EXPECT_STREQ(ntlm_token(2).c_str(), connection->ntlm_challenge);
    EXPECT_STREQ(ntlm_token(1).c_str(), connection->ntlm_msg1);
    EXPECT_STREQ(ntlm_token(1).c_str(), connection->ntlm_session);
    EXPECT_EQ(NTLM_NONE, connection->ntlm_state);

    LogCapture log;
    EXPECT_EQ(200, exchange("NTLM " + ntlm_token(3)));
    EXPECT_EQ(NTLM_AUTHENTICATED, connection->ntlm_state);
    EXPECT_STREQ("DOM\\carol", connection->ntlm_user);
    EXPECT_STREQ(ntlm_token(3).c_str(), connection->ntlm_msg3);
    EXPECT_EQ(1, log.count("security: httpauthd: [IP:10.0.0.5] user [DOM\\carol] authenticated from Domain Controller"))
        << log.text();

    // One socket served both requests: it waited in the pool between them.
    EXPECT_EQ(1, daemon.connections);
    std::vector<std::string> expected = {
        "set handler corvadine\r\n\r\n",
        "AUTH " + session() + "\r\n\r\n",
        "AUTH " + session() + "\r\nAuthorization: NTLM " + ntlm_token(1) + "\r\n\r\n",
        "AUTH " + session() + "\r\nAuthorization: NTLM " + ntlm_token(3) + "\r\n\r\n",
    };
    EXPECT_EQ(expected, daemon.received());
    EXPECT_EQ(std::vector<int>{}, long_pauses());
    EXPECT_EQ(1, global->serverpool->size());
}

TEST_F(NtlmTalkTest, AUserTheDaemonKnowsIsAdmittedByTheFirstExchange) {
    DaemonStandIn daemon(socket_path(), [](const std::string&) { return "200 200 alice\n"; });
    EXPECT_EQ(200, exchange("NTLM " + ntlm_token(1)));
    EXPECT_EQ(NTLM_AUTHENTICATED, connection->ntlm_state);
    EXPECT_STREQ("alice", connection->ntlm_user);
    EXPECT_EQ(2u, daemon.received().size());  // the handler line and the first exchange
}

TEST_F(NtlmTalkTest, WithoutTheDaemonsSocketTheResultComesAtOnce) {
    LogCapture log;
    EXPECT_EQ(NTLM_DAEMON_UNREACHABLE, exchange("NTLM " + ntlm_token(1)));
    EXPECT_EQ(std::vector<int>{}, recorded_pauses);
    EXPECT_EQ(1, log.count("error: security: connection to httpauth socket at " + socket_path() + " failed"))
        << log.text();
}

TEST_F(NtlmTalkTest, WithNothingToSendTheDaemonIsNotAsked) {
    DaemonStandIn daemon(socket_path(), well_behaved);
    request("GET http://www.example.org/ HTTP/1.1\r\nHost: www.example.org\r\n\r\n");
    LogCapture log;
    EXPECT_EQ(407, ntlm_communicate(connection));
    EXPECT_EQ(1, log.count("security: warn: [IP:10.0.0.5] NULL Authentication Headers recieved")) << log.text();
    EXPECT_EQ(0, daemon.connections);
    EXPECT_EQ(std::vector<int>{}, recorded_pauses);
}

// Credentials that hold no NTLM message of type 1 or 3 are never sent: the
// daemon is only reached, and the answer says whether NTLM can be offered.
TEST_F(NtlmTalkTest, CredentialsWithoutAMessageOnlyReachTheDaemon) {
    const std::string values[] = {basic_credentials("bob:secret"), "Negotiate " + ntlm_token(1), "NTLM",
                                  "NTLM " + ntlm_token(2), "NTLM " + ntlm_token(1, 4096), "NTLM " + ntlm_token(7)};
    for (const std::string& value : values) {
        SCOPED_TRACE(value.substr(0, 40));
        global->serverpool->Clean(1);
        EXPECT_EQ(NTLM_DAEMON_UNREACHABLE, exchange(value));
        DaemonStandIn daemon(socket_path(), well_behaved);
        EXPECT_EQ(407, exchange(value));
        EXPECT_EQ(407, exchange(value));
        EXPECT_EQ(std::vector<std::string>{"set handler corvadine\r\n\r\n"}, daemon.received());
        EXPECT_EQ(1, daemon.connections);  // the socket was pooled for the exchanges to come
        EXPECT_EQ(nullptr, connection->ntlm_msg1);
        unlink(socket_path().c_str());
    }
    EXPECT_EQ(std::vector<int>{}, long_pauses());
}

TEST_F(NtlmTalkTest, ASecondTypeOneMessageDoesNotReplaceTheFirst) {
    DaemonStandIn daemon(socket_path(), well_behaved);
    EXPECT_EQ(401, exchange("NTLM " + ntlm_token(1)));
    LogCapture log;
    std::string again = ntlm_token(1, 48);
    exchange("NTLM " + again);
    EXPECT_EQ(1, log.count("security: warn: [IP:10.0.0.5] user is resending NTLM message 1")) << log.text();
    EXPECT_STREQ(ntlm_token(1).c_str(), connection->ntlm_msg1);
    EXPECT_STREQ(ntlm_token(1).c_str(), connection->ntlm_session);
    // The new message is the one sent.
    EXPECT_NE(std::string::npos, daemon.received().back().find("Authorization: NTLM " + again + "\r\n"));
}

TEST_F(NtlmTalkTest, AConnectionThatBeginsWithTypeThreeIsTaggedByItsClientId) {
    DaemonStandIn daemon(socket_path(), well_behaved);
    EXPECT_EQ(200, exchange("NTLM " + ntlm_token(3)));
    EXPECT_STREQ("42", connection->ntlm_session);
    EXPECT_EQ("AUTH 10.0.0.5.42 GET http://10.0.0.5:-1/42 HTTP/1.1\r\nAuthorization: NTLM " + ntlm_token(3) +
                  "\r\n\r\n",
              daemon.received().back());
}

// A request without credentials replays the stored type-1 message.
TEST_F(NtlmTalkTest, ARequestWithoutCredentialsReplaysTheFirstMessage) {
    DaemonStandIn daemon(socket_path(), well_behaved);
    EXPECT_EQ(401, exchange("NTLM " + ntlm_token(1)));
    request("GET http://www.example.org/ HTTP/1.1\r\nHost: www.example.org\r\n\r\n");
    LogCapture log;
    EXPECT_EQ(401, ntlm_communicate(connection));
    EXPECT_EQ("AUTH " + session() + "\r\nAuthorization: NTLM " + ntlm_token(1) + "\r\n\r\n",
              daemon.received().back());
    EXPECT_EQ(1, log.count("THIS LINE IS NOT EXPECTED TO APPEAR")) << log.text();
    EXPECT_EQ(std::vector<int>{}, long_pauses());
}

// A socket path longer than a Unix socket address holds is refused whole:
// cut, it could name another daemon's socket.
TEST_F(NtlmTalkTest, ASocketPathThatDoesNotFitIsRefused) {
    for (size_t cut : {size_t{63}, local_socket_path_max()}) {
        SCOPED_TRACE(cut);
        std::string directory = scratch.path() + "/" + std::string(200, 'd') + "/";
        std::string full = directory + "httpauthd.sock";
        // Another socket listens where the cut path would lead.
        std::string cut_path = full.substr(0, std::min(cut, full.size()));
        ASSERT_LT(cut_path.size(), full.size());
        DaemonStandIn other(cut_path, well_behaved);
        s_strncpy(authsockdir, directory.c_str(), sizeof(authsockdir));
        LogCapture log;
        EXPECT_EQ(NTLM_DAEMON_UNREACHABLE, exchange("NTLM " + ntlm_token(1)));
        EXPECT_EQ(0, other.connections);
        EXPECT_EQ(1, log.count("error: security: connection to httpauth socket at " + full + " failed")) << log.text();
        unlink(cut_path.c_str());
    }
}

// Replies the talk cannot use end it with a failure; the socket they came on
// never goes back to the pool, so nothing the daemon sends after them is
// read for another client.
TEST_F(NtlmTalkTest, UnusableRepliesAreNotPooled) {
    const struct {
        const char* name;
        int type;  // of the message the case answers
        std::string reply;
        int result;
    } cases[] = {
        {"4 KB without a newline", 1, std::string(4096, 'A'), 407},
        {"an empty status", 1, " 401 " + ntlm_token(2) + "\n", 407},
        {"no challenge", 1, "200 401\n", 407},
        {"a challenge that is not base64", 1, "200 401 TlRM\rSet-Cookie:x\n", 407},
        {"a stray line after the reply", 1, "200 401 " + ntlm_token(2) + "\n200 200 mallory\n", 401},
        {"4 KB without a newline, to type 3", 3, std::string(4096, 'A'), 407},
        {"a user with a control byte", 3, "200 200 ca\x1brol\n", 407},
        {"a user with nothing after it", 3, "200 200\n", 407},
        {"a first exchange out of sequence", 0, "200 302 elsewhere\n", 407},
        {"a first exchange with a user that is no name", 0, "200 200 \x7f\n", 407},
        {"a first exchange of 4 KB without a newline", 0, std::string(4096, 'A'), 407},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DaemonStandIn daemon(socket_path(), [&](const std::string& message) {
            bool first_exchange = message.find("Authorization:") == std::string::npos;
            if (first_exchange != (c.type == 0)) return well_behaved(message);
            return c.reply;
        });
        connection->ntlm_state = NTLM_NONE;
        EXPECT_EQ(c.result, exchange("NTLM " + ntlm_token(c.type == 3 ? 3 : 1)));
        EXPECT_EQ(NTLM_NONE, connection->ntlm_state);
        EXPECT_EQ(0, global->serverpool->size());
        unlink(socket_path().c_str());
    }
}

TEST_F(NtlmTalkTest, ADaemonThatFailsEveryMessageIsTriedFiveTimes) {
    int messages = 0;
    // The first exchange is answered; then the daemon goes away.
    DaemonStandIn daemon(socket_path(), [&](const std::string&) {
        return ++messages == 1 ? std::string("200 401\n") : std::string(DaemonStandIn::CLOSE);
    });
    LogCapture log;
    EXPECT_EQ(407, exchange("NTLM " + ntlm_token(1)));
    EXPECT_EQ((std::vector<int>{1000, 2000, 3000, 4000, 1000}), long_pauses());
    EXPECT_EQ(1, log.count("NTLM authentication failed")) << log.text();
    EXPECT_EQ(0, global->serverpool->size());
}

TEST_F(NtlmTalkTest, ADaemonThatCannotActIsAskedAgainOnTheSameSocket) {
    DaemonStandIn daemon(socket_path(), [](const std::string&) { return "500 500 busy\n"; });
    LogCapture log;
    EXPECT_EQ(407, exchange("NTLM " + ntlm_token(1)));
    EXPECT_EQ((std::vector<int>{1000, 2000, 3000, 4000, 1000}), long_pauses());
    EXPECT_EQ(1, log.count("error: security: httpauthd: [IP:10.0.0.5] server failed after retries")) << log.text();
    EXPECT_EQ(1, daemon.connections);
    // Its replies were whole and in step: the socket is kept.
    EXPECT_EQ(1, global->serverpool->size());
}

TEST_F(NtlmTalkTest, ARefusedUserIsAFailure) {
    DaemonStandIn daemon(socket_path(), [](const std::string&) { return "200 401\n"; });
    LogCapture log;
    EXPECT_EQ(401, exchange("NTLM " + ntlm_token(3)));
    EXPECT_EQ(NTLM_NONE, connection->ntlm_state);
    EXPECT_EQ(1, log.count("security: warn: httpauthd: [IP:10.0.0.5] failed to authenticate user [200 401]"))
        << log.text();
    EXPECT_EQ(std::vector<int>{1000}, long_pauses());
    EXPECT_EQ(1, global->serverpool->size());
}

// The NTLM half of the access check, with a rule that admits the user the
// daemon names (its password is never compared).
class NtlmAccessTest : public NtlmTalkTest {
protected:
    NtlmAccessTest() {
        rules(1, allow_rule({{"user", "DOM\\carol"}, {"password", "unused"}, {"auth_type", "2"}}));
    }
    int attempt_ntlm(const std::string& value) {
        request_with_credentials(value);
        return access_auth(connection, nullptr);
    }
};

TEST_F(NtlmAccessTest, TheChallengeThenTheUserForTheLifeOfTheConnection) {
    DaemonStandIn daemon(socket_path(), well_behaved);
    EXPECT_EQ(1, attempt_ntlm("NTLM " + ntlm_token(1)));
    EXPECT_NE(std::string::npos, response_text().find("\r\nProxy-Authenticate: NTLM " + ntlm_token(2) +
                                                      "\r\nProxy-Authenticate: Basic realm=\"proxy.example.org\"\r\n"))
        << response_text();
    EXPECT_EQ(0, attempt_ntlm("NTLM " + ntlm_token(3)));
    EXPECT_EQ("DOM\\carol@10.0.0.5", label());
    EXPECT_EQ(1, connection->keepalive_client);
    size_t exchanged = daemon.received().size();

    // Later requests on the connection are admitted by the user, with no exchange.
    request("GET http://www.example.org/next HTTP/1.1\r\nHost: www.example.org\r\n\r\n");
    free(connection->username);
    connection->username = nullptr;
    EXPECT_EQ(0, access_auth(connection, nullptr));
    EXPECT_EQ("DOM\\carol@10.0.0.5", label());
    EXPECT_EQ(exchanged, daemon.received().size());
}

// A Negotiate value carries no message the daemon takes: the client is
// challenged again, NTLM offered, and nothing is sent to the daemon.
TEST_F(NtlmAccessTest, NegotiateIsChallengedAgainWithoutAnExchange) {
    DaemonStandIn daemon(socket_path(), well_behaved);
    LogCapture log;
    EXPECT_EQ(1, attempt_ntlm("Negotiate " + ntlm_token(1)));
    std::string head = response_text();
    EXPECT_NE(std::string::npos, head.find("\r\nProxy-Authenticate: NTLM\r\nProxy-Authenticate: Basic")) << head;
    EXPECT_EQ(std::vector<std::string>{"set handler corvadine\r\n\r\n"}, daemon.received());
    EXPECT_FALSE(log.contains("failed to initialize authentication")) << log.text();
}

// Five type-1 messages that got no challenge end with the daemon's own
// second code, 200 here: only the connection's state admits a user, so the
// client is challenged again.
TEST_F(NtlmAccessTest, AFailureThatPassesOnTwoHundredAdmitsNoOne) {
    DaemonStandIn daemon(socket_path(), [](const std::string& message) {
        return message.find("Authorization:") == std::string::npos ? "200 401\n" : "200 200 DOM\\carol\n";
    });
    LogCapture log;
    EXPECT_EQ(200, exchange("NTLM " + ntlm_token(1)));
    EXPECT_EQ(NTLM_NONE, connection->ntlm_state);
    EXPECT_EQ(1, log.count("failed to generate challenge after retries")) << log.text();

    EXPECT_EQ(1, attempt_ntlm("NTLM " + ntlm_token(1)));
    EXPECT_EQ(NTLM_NONE, connection->ntlm_state);
    EXPECT_EQ(407, connection->response->code);
    EXPECT_EQ(1, log.count("error: httpauthd:200 [IP:10.0.0.5] failed to initialize authentication")) << log.text();
}

TEST_F(NtlmAccessTest, AUserNoRuleNamesIsChallengedAgain) {
    DaemonStandIn daemon(socket_path(), [](const std::string&) { return "200 200 DOM\\mallory\n"; });
    LogCapture log;
    EXPECT_EQ(1, attempt_ntlm("NTLM " + ntlm_token(1)));
    EXPECT_EQ(NTLM_AUTHENTICATED, connection->ntlm_state);
    EXPECT_EQ(407, connection->response->code);
    EXPECT_EQ(1, log.count("security: warn: httpauthd: [IP:10.0.0.5] NTLM user [DOM\\mallory] denied by access "
                           "restrictions"))
        << log.text();
}

}  // namespace
