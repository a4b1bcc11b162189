#include "features/access/ntlm_daemon.h"

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>

#include "core/flow_io.h"
#include "core/global.h"
#include "core/log.h"
#include "core/options.h"
#include "engine/net/local_connect.h"
#include "engine/net/serverpool.h"
#include "engine/net/socket.h"

ntlm_pause_t ntlm_pause = ntlm_sleep;

namespace {

// Pooled daemon sockets are found by this scheme, the socket path as host
// and port 0.
constexpr const char POOL_SCHEME[] = "httpauth";
constexpr const char SOCKET_NAME[] = "httpauthd.sock";
// The greeting and the handler answer are read into this much.
constexpr int GREETING_MAX = 1024;
// The daemon is given these pauses before the greeting and the handler
// answer are read.
constexpr int GREETING_PAUSE_MS = 10;
constexpr int HANDLER_PAUSE_MS = 100;

serverpool_key_t pool_key(const std::string& path) { return serverpool_key_t(POOL_SCHEME, path.c_str(), 0); }

// One read of up to GREETING_MAX bytes: its result, the text in *text.
int read_greeting(Socket* socket, int timeout, std::string* text) {
    char buffer[GREETING_MAX];
    int got = socket->Read(buffer, sizeof(buffer), timeout);
    text->assign(buffer, got > 0 ? static_cast<size_t>(got) : 0);
    return got;
}

std::vector<std::string> split_at_blanks(const std::string& line) {
    std::vector<std::string> tokens;
    size_t start = 0;
    for (;;) {
        size_t blank = line.find(' ', start);
        tokens.push_back(line.substr(start, blank == std::string::npos ? std::string::npos : blank - start));
        if (blank == std::string::npos) return tokens;
        start = blank + 1;
    }
}

int milliseconds_left(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

void ntlm_sleep(int milliseconds) { flow_sleep_ms(milliseconds); }

std::string ntlm_daemon_path() {
    std::string path = authsockdir;
    if (path.empty() || path.back() != '/') path += '/';
    return path + SOCKET_NAME;
}

Socket* ntlm_daemon_pooled(const std::string& path) {
    return global != NULL && global->serverpool != NULL ? global->serverpool->Find(pool_key(path)) : NULL;
}

Socket* ntlm_daemon_connect(const std::string& path, int timeout) {
    int fd = net_connect_local(path.c_str());
    if (fd < 0) return NULL;
    Socket* socket = new Socket(fd);
    socket->SetTimeout(timeout);
    return socket;
}

NtlmGreeting ntlm_daemon_greet(Socket* socket, int timeout) {
    ntlm_pause(GREETING_PAUSE_MS);
    std::string greeting;
    int got = read_greeting(socket, timeout, &greeting);
    putlog(LOG_DEBUG, "ret [%d] new_connection_response: %s", got, greeting.c_str());
    if (got <= 0) return NO_GREETING;
    if (!ntlm_daemon_send(socket, std::string("set handler ") + NTLM_HANDLER_WORD + "\r\n\r\n")) return HANDLER_UNSENT;
    ntlm_pause(HANDLER_PAUSE_MS);
    std::string answer;
    return read_greeting(socket, timeout, &answer) > 0 ? GREETED : NO_HANDLER_ANSWER;
}

bool ntlm_daemon_send(Socket* socket, const std::string& text) {
    return socket->Write(text.data(), static_cast<int>(text.size())) == static_cast<int>(text.size());
}

NtlmReply ntlm_daemon_reply(Socket* socket, int timeout) {
    NtlmReply reply;
    char buffer[NTLM_REPLY_MAX];
    size_t used = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
    while (used < sizeof(buffer)) {
        int ready = wait_descriptor(socket->fd, POLLIN, milliseconds_left(deadline));
        int got = ready > 0 && (ready & POLLIN) ? socket->Read(buffer + used, static_cast<int>(sizeof(buffer) - used)) : -1;
        if (got <= 0) {
            reply.line.assign(buffer, used);
            return reply;
        }
        const char* newline = static_cast<const char*>(memchr(buffer + used, '\n', static_cast<size_t>(got)));
        used += static_cast<size_t>(got);
        if (newline != NULL) {
            size_t length = static_cast<size_t>(newline - buffer);
            reply.stray = length + 1 < used;
            if (length > 0 && buffer[length - 1] == '\r') length--;
            reply.line.assign(buffer, length);
            reply.tokens = split_at_blanks(reply.line);
            reply.status = NtlmReply::LINE;
            return reply;
        }
    }
    reply.line.assign(buffer, used);
    reply.status = NtlmReply::TOO_LONG;
    return reply;
}

int ntlm_reply_code(const std::string& token) {
    if (token.size() != 3 || token.find_first_not_of("0123456789") != std::string::npos) return -1;
    return std::stoi(token);
}

void ntlm_daemon_release(Socket* socket, const std::string& path, bool keep) {
    if (socket == NULL) return;
    socket->Flush();
    socket->Clear(SOCKET_IN);
    socket->Clear(SOCKET_OUT);
    if (keep && global != NULL && global->serverpool != NULL) {
        global->serverpool->Add(socket, pool_key(path), false);
        return;
    }
    delete socket;
}
