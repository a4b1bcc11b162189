// The authentication daemon's replies as the NTLM talk reads them: reply
// lines read one after another from a socket (cut, too long, with bytes
// after their newline), and whole exchanges of a client's type-1 and
// type-3 messages against a stand-in daemon on a Unix socket that answers
// each message with the next part of the input. Whatever the daemon says,
// the talk ends with one of its results, and what it keeps of a reply (the
// user, the challenge) is of the kind it promises.

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/mem.h"
#include "core/options.h"
#include "engine/http/header.h"
#include "engine/net/connection.h"
#include "engine/net/socket.h"
#include "features/access/ntlm_daemon.h"
#include "features/access/ntlm_talk.h"
#include "fuzz_support.h"

namespace {

// Ends one answer of the stand-in and begins the next.
constexpr char ANSWER_SEPARATOR = '\x1e';
// How long the stand-in waits for the proxy to say something.
constexpr int STAND_IN_WAIT_MS = 5000;
constexpr const char BASE64_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";

void no_pause(int) {}

// ---- reply lines from a socket ----

std::string joined(const std::vector<std::string>& tokens) {
    std::string line;
    for (size_t i = 0; i < tokens.size(); i++) line += (i > 0 ? " " : "") + tokens[i];
    return line;
}

void check_replies(const std::string& bytes) {
    FuzzSink daemon(bytes);
    Socket* socket = daemon.socket();
    for (int replies = 0;; replies++) {
        NtlmReply reply = ntlm_daemon_reply(socket, 5);
        FUZZ_CHECK(reply.line.size() <= NTLM_REPLY_MAX);
        if (reply.status != NtlmReply::LINE) {
            FUZZ_CHECK(reply.tokens.empty());
            break;
        }
        FUZZ_CHECK(reply.line.find('\n') == std::string::npos);
        FUZZ_CHECK(!reply.tokens.empty() && joined(reply.tokens) == reply.line);
        for (const std::string& token : reply.tokens) {
            int code = ntlm_reply_code(token);
            FUZZ_CHECK(code == -1 || (code >= 0 && code <= 999));
        }
        FUZZ_CHECK(replies <= static_cast<int>(bytes.size()));
    }
    delete socket;
}

// ---- the stand-in daemon ----

// Greets, takes the handler line, then answers every message with the next
// answer of its script, over as many connections as the talk opens. An
// answer without a newline is followed by the end of the connection, as a
// daemon that stops in the middle of a line.
class StandIn {
public:
    StandIn() {
        char made[] = "/tmp/corvadine-fuzz-ntlm-XXXXXX";
        FUZZ_CHECK(mkdtemp(made) != NULL);
        snprintf(folder, sizeof(folder), "%s", made);
        snprintf(authsockdir, sizeof(authsockdir), "%s", folder);
        path = ntlm_daemon_path();
        snprintf(socket_path, sizeof(socket_path), "%s", path.c_str());
        atexit(Remove);
        listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
        FUZZ_CHECK(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0);
        FUZZ_CHECK(listen(listener, 16) == 0);
        serving = std::thread([this] { Serve(); });
        serving.detach();
    }

    void Script(const std::string& bytes) {
        std::lock_guard<std::mutex> guard(mutex);
        answers.clear();
        size_t start = 0;
        for (;;) {
            size_t end = bytes.find(ANSWER_SEPARATOR, start);
            answers.push_back(bytes.substr(start, end == std::string::npos ? std::string::npos : end - start));
            if (end == std::string::npos) break;
            start = end + 1;
        }
        next = 0;
    }

private:
    // The folder goes with the process; the thread that listens in it ends
    // with the process too.
    static void Remove() {
        unlink(socket_path);
        rmdir(folder);
    }
    static bool Readable(int fd) {
        pollfd watched = {fd, POLLIN, 0};
        return poll(&watched, 1, STAND_IN_WAIT_MS) == 1;
    }
    // One message, up to its empty line: false when the talk has gone.
    static bool ReadMessage(int fd, std::string* message) {
        message->clear();
        char c;
        while (message->find("\r\n\r\n") == std::string::npos) {
            if (message->size() > 65536 || !Readable(fd) || read(fd, &c, 1) != 1) return false;
            *message += c;
        }
        return true;
    }
    // The talk may have gone: the stand-in is told so, not signalled.
    static void Send(int fd, const std::string& text) { send(fd, text.data(), text.size(), MSG_NOSIGNAL); }
    // The next answer, or false when the script is spent.
    bool Answer(std::string* answer) {
        std::lock_guard<std::mutex> guard(mutex);
        if (next >= answers.size()) return false;
        *answer = answers[next++];
        return true;
    }
    void Talk(int fd) {
        Send(fd, "httpauthd stand-in ready\r\n");
        std::string message;
        while (ReadMessage(fd, &message)) {
            if (message.rfind("set handler ", 0) == 0) {
                Send(fd, "200 handler set\r\n");
                continue;
            }
            std::string answer;
            if (!Answer(&answer)) return;
            Send(fd, answer);
            if (answer.find('\n') == std::string::npos) return;
        }
    }
    void Serve() {
        for (;;) {
            int fd = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
            if (fd < 0) continue;
            Talk(fd);
            close(fd);
        }
    }

    static char folder[64];
    static char socket_path[128];
    std::string path;
    int listener;
    std::thread serving;
    std::mutex mutex;
    std::vector<std::string> answers;
    size_t next = 0;
};

char StandIn::folder[64];
char StandIn::socket_path[128];

std::string credentials(uint32_t type) {
    std::string message("NTLMSSP\0", 8);
    for (int shift = 0; shift < 32; shift += 8) message += static_cast<char>((type >> shift) & 0xff);
    message.append(28, 'x');
    return "NTLM " + fuzz_base64(message);
}

bool printable(const char* text) {
    if (text == NULL || text[0] == '\0') return false;
    for (const char* p = text; *p != '\0'; p++)
        if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f) return false;
    return true;
}

// One exchange for a request carrying the credentials, as the access check
// makes it: only while the connection is not authenticated yet.
void check_exchange(CONNECTION_T* connection, uint32_t type) {
    if (connection->ntlm_state == NTLM_AUTHENTICATED) return;
    HEADER* request = http_header_parse_request(
        ("GET http://origin.test/ HTTP/1.1\r\nProxy-Authorization: " + credentials(type) + "\r\n\r\n").c_str());
    FUZZ_CHECK(request != NULL);
    http_header_free(connection->request);
    connection->request = request;
    int result = ntlm_communicate(connection);
    // A failure may pass the daemon's own code on: a status of three digits,
    // 200 among them. So the state alone admits a user, and only with 200.
    FUZZ_CHECK(result == NTLM_DAEMON_UNREACHABLE || (result >= 1 && result <= 999));
    if (connection->ntlm_state == NTLM_AUTHENTICATED) {
        FUZZ_CHECK(result == 200);
        FUZZ_CHECK(printable(connection->ntlm_user));
    }
    if (connection->ntlm_challenge != NULL) {
        const char* challenge = connection->ntlm_challenge;
        FUZZ_CHECK(challenge[0] != '\0' && strspn(challenge, BASE64_ALPHABET) == strlen(challenge));
    }
}

void check_talk(const std::string& bytes) {
    static StandIn* daemon = new StandIn();
    daemon->Script(bytes);
    CONNECTION_T* connection = fuzz_connection();
    connection->client_ip = xstrdup("192.0.2.1");
    check_exchange(connection, 1);
    check_exchange(connection, 3);
    fuzz_connection_free(connection);
    // Sockets the talk kept for the next exchange answer nothing asked now.
    while (Socket* pooled = ntlm_daemon_pooled(ntlm_daemon_path())) delete pooled;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init();
    ntlm_pause = no_pause;
    std::string bytes = fuzz_bytes(data, size);
    check_replies(bytes);
    check_talk(bytes);
    return 0;
}
