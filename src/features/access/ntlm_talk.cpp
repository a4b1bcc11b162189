#include "features/access/ntlm_talk.h"

#include <sys/socket.h>

#include <cstdint>
#include <cstring>

#include "core/base64.h"
#include "core/log.h"
#include "core/mem.h"
#include "engine/http/header.h"
#include "engine/net/connection.h"
#include "engine/net/socket.h"
#include "engine/settings/general.h"
#include "features/access/ntlm_daemon.h"

namespace {

constexpr size_t NTLM_TYPE_OFFSET = 8;
constexpr int NTLM_NEGOTIATE = 1;
constexpr int NTLM_AUTHENTICATE = 3;
// The type an exchange gives a type-1 message it sends again for a request
// that brought none.
constexpr int NTLM_REPLAYED = 0;

// Each kind of failure is tried this many times.
constexpr int ATTEMPTS = 5;
constexpr int LINE_PAUSE_MS = 100;
constexpr int FAILURE_PAUSE_MS = 1000;
// Without a general section (tools, tests): its shipped connect time-out.
constexpr int DEFAULT_CTIMEOUT = 60;

constexpr const char BASE64_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";

bool is_base64(const std::string& text) {
    return !text.empty() && text.find_first_not_of(BASE64_ALPHABET) == std::string::npos;
}

// A user name the daemon names goes into labels and log lines: one line of
// printable text.
bool is_user_name(const std::string& text) {
    if (text.empty()) return false;
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return false;
    return true;
}

void text_set(char** field, const std::string& value) {
    free(*field);
    *field = xstrdup(value.c_str());
}

void text_drop(char** field) {
    free(*field);
    *field = NULL;
}

const char* credentials_value(const CONNECTION_T* connection) {
    const HEADER* request = connection->request;
    if (request == NULL) return NULL;
    return request->type == HEADER_ORIGIN_REQUEST ? request->authorization : request->proxy_authorization;
}

// What the exchange sends: the client's message, or nothing when the
// request brought none the daemon could take.
struct ClientMessage {
    bool present = false;
    int type = NTLM_REPLAYED;
    std::string token;
};

enum class Step { CONNECT, PREPARE, FIRST_EXCHANGE, MESSAGE_EXCHANGE, DONE };

// One run of ntlm_communicate: the steps share the socket, the three
// attempt counters and the outcome.
class NtlmExchange {
public:
    explicit NtlmExchange(CONNECTION_T* connection);
    int Run();

private:
    bool TakeMessage();
    Step Connect();
    Step Prepare();
    Step FirstExchange();
    Step FirstReply(const NtlmReply& reply);
    Step MessageExchange();
    Step MessageReply(const NtlmReply& reply);
    Step ChallengeReply(const NtlmReply& reply, int code);
    Step AuthenticateReply(const NtlmReply& reply, int code);
    void Finish();

    Step Done(int code);
    Step Failed(int code);
    Step Malformed(int code);
    Step ConnectionFailure(const char* after_five);
    Step FirstFailureReconnecting(const char* what, bool shut_down);
    // Counts one failure: true when it was the last attempt.
    static bool Exhausted(int* failures);
    // Waits as many seconds as failures were counted, then goes on.
    static Step BackOff(int failures, Step next);

    std::string SessionName() const;
    std::string SessionUrl() const;

    CONNECTION_T* connection;
    const char* ip;
    std::string path;
    int timeout;
    ClientMessage message;
    Socket* socket = nullptr;
    // Cleared once a read on the socket went unanswered or a reply was out
    // of step: what the daemon sends later answers nothing that will be asked.
    bool socket_in_step = true;
    bool failed = false;
    int result = 407;
    int connect_failures = 0;
    int first_failures = 0;
    int message_failures = 0;
};

NtlmExchange::NtlmExchange(CONNECTION_T* connection)
    : connection(connection),
      ip(connection->client_ip != NULL ? connection->client_ip : "-"),
      path(ntlm_daemon_path()),
      timeout(general_section != NULL ? general_section->ctimeout_get(connection) : DEFAULT_CTIMEOUT) {}

std::string NtlmExchange::SessionName() const {
    return std::string(ip) + "." + (connection->ntlm_session != NULL ? connection->ntlm_session : "");
}

std::string NtlmExchange::SessionUrl() const {
    int fd = connection->client != NULL ? connection->client->fd : -1;
    return "http://" + std::string(ip) + ":" + std::to_string(fd) + "/" + std::to_string(connection->clientid);
}

int NtlmExchange::Run() {
    putlog(LOG_SECURITY, "[IP:%s] Request [%d] ", ip, connection->requests);
    connection->keepalive_client = 1;
    if (!TakeMessage()) return 407;
    Step step = Step::CONNECT;
    while (step != Step::DONE) {
        switch (step) {
        case Step::CONNECT: step = Connect(); break;
        case Step::PREPARE: step = Prepare(); break;
        case Step::FIRST_EXCHANGE: step = FirstExchange(); break;
        case Step::MESSAGE_EXCHANGE: step = MessageExchange(); break;
        case Step::DONE: break;
        }
    }
    Finish();
    return result;
}

// A type-1 message is kept as the connection's first (and its session
// tag); a type-3 message as its latest. A connection whose first message
// is of type 3 is tagged by its client id.
bool NtlmExchange::TakeMessage() {
    const char* value = credentials_value(connection);
    if (value == NULL) {
        if (connection->ntlm_msg1 == NULL) {
            putlog(LOG_SECURITY, "warn: [IP:%s] NULL Authentication Headers recieved", ip);
            return false;
        }
        message.present = true;
        message.token = connection->ntlm_msg1;
        return true;
    }
    std::string token = ntlm_message_token(value);
    int type = token.empty() ? 0 : ntlm_get_msg_type(value);
    if (type == NTLM_NEGOTIATE) {
        if (connection->ntlm_msg1 != NULL) putlog(LOG_SECURITY, "warn: [IP:%s] user is resending NTLM message 1", ip);
        else text_set(&connection->ntlm_msg1, token);
        if (connection->ntlm_session == NULL) text_set(&connection->ntlm_session, token);
    } else if (type == NTLM_AUTHENTICATE) {
        text_set(&connection->ntlm_msg3, token);
        if (connection->ntlm_session == NULL) text_set(&connection->ntlm_session, std::to_string(connection->clientid));
    } else {
        return true;  // nothing to send
    }
    message.present = true;
    message.type = type;
    message.token = token;
    return true;
}

Step NtlmExchange::Connect() {
    socket = ntlm_daemon_pooled(path);
    if (socket == nullptr) {
        socket = ntlm_daemon_connect(path, timeout);
        if (socket == nullptr) {
            putlog(LOG_ERROR, "security: connection to httpauth socket at %s failed", path.c_str());
            result = NTLM_DAEMON_UNREACHABLE;
            return Step::DONE;
        }
        switch (ntlm_daemon_greet(socket, timeout)) {
        case GREETED: break;
        case NO_GREETING: return ConnectionFailure("failed to create new socket");
        case HANDLER_UNSENT: return ConnectionFailure("failed to initialize new socket");
        case NO_HANDLER_ANSWER: return ConnectionFailure("failed to read from socket");
        }
    }
    socket->SetTimeout(timeout);
    socket_in_step = true;
    if (!message.present) return Done(407);
    return Step::PREPARE;
}

Step NtlmExchange::Prepare() {
    socket->Clear(SOCKET_IN);
    socket->Clear(SOCKET_OUT);
    return message.type == NTLM_NEGOTIATE ? Step::FIRST_EXCHANGE : Step::MESSAGE_EXCHANGE;
}

Step NtlmExchange::FirstExchange() {
    if (!ntlm_daemon_send(socket, "AUTH " + SessionName() + " GET " + SessionUrl() + " HTTP/1.1\r\n\r\n"))
        return FirstFailureReconnecting("failed to write line 1 into socket", true);
    ntlm_pause(LINE_PAUSE_MS);
    NtlmReply reply = ntlm_daemon_reply(socket, timeout);
    if (reply.status == NtlmReply::UNREAD) return FirstFailureReconnecting("failed to read line 1 from socket", false);
    if (reply.stray) socket_in_step = false;
    return FirstReply(reply);
}

Step NtlmExchange::FirstReply(const NtlmReply& reply) {
    const char* text = reply.line.c_str();
    if (reply.status == NtlmReply::LINE && reply.tokens.size() < 2) {
        if (Exhausted(&first_failures)) {
            putlog(LOG_ERROR, "security: httpauthd: [IP:%s] protocol failure [%s] after retries", ip, text);
            return Malformed(407);
        }
        putlog(LOG_ERROR, "security: httpauthd: [IP:%s] protocol failure [%s]", ip, text);
        return BackOff(first_failures, Step::PREPARE);
    }
    if (reply.status == NtlmReply::TOO_LONG || reply.tokens[0].empty() || reply.tokens[1].empty()) {
        putlog(LOG_ERROR, "security: httpauthd: [IP:%s] protocol failed [%s]", ip, text);
        return Malformed(407);
    }
    if (ntlm_reply_code(reply.tokens[0]) != 200) {
        if (Exhausted(&first_failures)) {
            putlog(LOG_ERROR, "security: httpauthd: [IP:%s] server failed after retries", ip);
            return Failed(407);
        }
        putlog(LOG_ERROR, "security: httpauthd: [IP:%s] server failed", ip);
        putlog(LOG_DEBUG, "Trace: %s:%d retrying", "ntlm_communicate", __LINE__);
        return BackOff(first_failures, Step::PREPARE);
    }
    int code = ntlm_reply_code(reply.tokens[1]);
    if (code == 401) return Step::MESSAGE_EXCHANGE;
    if (code == 200 && reply.tokens.size() > 2 && is_user_name(reply.tokens.back())) {
        // The daemon knows the user of this session already.
        text_set(&connection->ntlm_user, reply.tokens.back());
        connection->ntlm_state = NTLM_AUTHENTICATED;
        return Done(200);
    }
    if (code == 200) {
        putlog(LOG_ERROR, "security: httpauthd: [IP:%s] protocol failed [%s]", ip, text);
        return Malformed(407);
    }
    putlog(LOG_ERROR, "security: httpauthd: [IP:%s] out of sequence [%s]", ip, text);
    return Malformed(407);
}

Step NtlmExchange::MessageExchange() {
    socket->Clear(SOCKET_IN);
    socket->Clear(SOCKET_OUT);
    NtlmReply reply;
    if (ntlm_daemon_send(socket, "AUTH " + SessionName() + " GET " + SessionUrl() +
                                     " HTTP/1.1\r\nAuthorization: NTLM " + message.token + "\r\n\r\n")) {
        ntlm_pause(LINE_PAUSE_MS);
        reply = ntlm_daemon_reply(socket, timeout);
    }
    if (reply.status == NtlmReply::UNREAD) {
        socket_in_step = false;
        if (Exhausted(&message_failures)) {
            putlog(LOG_SECURITY, "Trace: %s:%d NTLM_MESSAGE [%d] http_auth_response: [%s]", "ntlm_communicate",
                   __LINE__, message.type, reply.line.c_str());
            return Failed(407);
        }
        putlog(LOG_DEBUG, "Trace: %s:%d retrying", "ntlm_communicate", __LINE__);
        return BackOff(message_failures, Step::MESSAGE_EXCHANGE);
    }
    if (reply.stray) socket_in_step = false;
    return MessageReply(reply);
}

Step NtlmExchange::MessageReply(const NtlmReply& reply) {
    const char* text = reply.line.c_str();
    bool too_few = reply.status == NtlmReply::LINE && reply.tokens.size() < 2;
    if (!too_few && (reply.status == NtlmReply::TOO_LONG || reply.tokens[0].empty() || reply.tokens[1].empty())) {
        putlog(LOG_ERROR, "security: httpauthd: [IP:%s] server failed [%s]", ip, text);
        return Malformed(407);
    }
    if (too_few || ntlm_reply_code(reply.tokens[0]) != 200) {
        if (Exhausted(&message_failures)) {
            putlog(LOG_ERROR, "security: httpauthd: [IP:%s] server failed after retries [%s]", ip, text);
            int code = too_few ? 407 : ntlm_reply_code(reply.tokens[1]);
            return Malformed(code > 0 ? code : 407);
        }
        putlog(LOG_ERROR, "security: httpauthd: [IP:%s] server failed [%s]", ip, text);
        putlog(LOG_DEBUG, "Trace: %s:%d retrying", "ntlm_communicate", __LINE__);
        return BackOff(message_failures, Step::MESSAGE_EXCHANGE);
    }
    int code = ntlm_reply_code(reply.tokens[1]);
    if (message.type == NTLM_NEGOTIATE) return ChallengeReply(reply, code);
    if (message.type == NTLM_AUTHENTICATE) return AuthenticateReply(reply, code);
    putlog(LOG_SECURITY, "Trace: %s:%d THIS LINE IS NOT EXPECTED TO APPEAR", "ntlm_communicate", __LINE__);
    if (connection->ntlm_challenge == NULL)
        putlog(LOG_SECURITY, "Trace: %s:%d THIS LINE IS NOT EXPECTED TO APPEAR", "ntlm_communicate", __LINE__);
    return Done(code > 0 ? code : 407);
}

// The answer to a type-1 message carries the challenge for the client.
Step NtlmExchange::ChallengeReply(const NtlmReply& reply, int code) {
    const char* text = reply.line.c_str();
    if (code == 401 && reply.tokens.size() > 2 && is_base64(reply.tokens.back())) {
        text_set(&connection->ntlm_challenge, reply.tokens.back());
        return Done(401);
    }
    if (code == 401) {
        putlog(LOG_ERROR, "security: httpauthd: [IP:%s] server failed [%s]", ip, text);
        return Malformed(407);
    }
    text_drop(&connection->ntlm_challenge);
    first_failures = 0;
    if (Exhausted(&message_failures)) {
        putlog(LOG_ERROR, "security: httpauthd: [IP:%s] failed to generate challenge after retries [%s]", ip, text);
        return Failed(code > 0 ? code : 407);
    }
    putlog(LOG_ERROR, "security: httpauthd: [IP:%s] failed to generate challenge [%s]", ip, text);
    return BackOff(message_failures, Step::PREPARE);
}

// The answer to a type-3 message names the user, or refuses.
Step NtlmExchange::AuthenticateReply(const NtlmReply& reply, int code) {
    const char* text = reply.line.c_str();
    if (code == 200 && reply.tokens.size() > 2 && is_user_name(reply.tokens.back())) {
        text_set(&connection->ntlm_user, reply.tokens.back());
        putlog(LOG_SECURITY, "httpauthd: [IP:%s] user [%s] authenticated from Domain Controller", ip,
               connection->ntlm_user);
        connection->ntlm_state = NTLM_AUTHENTICATED;
        return Done(200);
    }
    if (code == 200) {
        putlog(LOG_ERROR, "security: httpauthd: [IP:%s] server failed [%s]", ip, text);
        return Malformed(407);
    }
    if (code == 401) {
        putlog(LOG_SECURITY, "warn: httpauthd: [IP:%s] failed to authenticate user [%s]", ip, text);
        return Failed(401);
    }
    text_drop(&connection->ntlm_challenge);
    putlog(LOG_ERROR, "security: httpauthd: [IP:%s] failed %d times to authenticate user [%s]", ip,
           connection->requests, text);
    return Failed(407);
}

Step NtlmExchange::Done(int code) {
    result = code;
    return Step::DONE;
}

Step NtlmExchange::Failed(int code) {
    failed = true;
    return Done(code);
}

// A reply that cannot be read as one, or comes out of step: whatever
// follows it on the socket answers nothing that will be asked.
Step NtlmExchange::Malformed(int code) {
    socket_in_step = false;
    return Failed(code);
}

Step NtlmExchange::ConnectionFailure(const char* after_five) {
    delete socket;
    socket = nullptr;
    if (!Exhausted(&connect_failures)) return BackOff(connect_failures, Step::CONNECT);
    putlog(LOG_ERROR, "security: httpauthd: [IP:%s] %s %s", ip, after_five, path.c_str());
    return Failed(407);
}

Step NtlmExchange::FirstFailureReconnecting(const char* what, bool shut_down) {
    if (shut_down) shutdown(socket->fd, SHUT_RDWR);
    ntlm_daemon_release(socket, path, false);
    socket = nullptr;
    if (Exhausted(&first_failures)) {
        putlog(LOG_ERROR, "security: httpauthd: [IP:%s] %s after retries", ip, what);
        return Failed(407);
    }
    putlog(LOG_ERROR, "security: httpauthd: [IP:%s] %s", ip, what);
    return BackOff(first_failures, Step::CONNECT);
}

bool NtlmExchange::Exhausted(int* failures) { return ++*failures >= ATTEMPTS; }

Step NtlmExchange::BackOff(int failures, Step next) {
    ntlm_pause(failures * 1000);
    return next;
}

void NtlmExchange::Finish() {
    if (failed) {
        putlog(LOG_ADVICE, "error: security: httpauthd: [IP:%s] NTLM authentication failed", ip);
        ntlm_pause(FAILURE_PAUSE_MS);
    }
    ntlm_daemon_release(socket, path, socket_in_step);
    socket = nullptr;
}

}  // namespace

int ntlm_parse_msg_type(const char* b64) {
    if (b64 == NULL) return 0;
    unsigned char message[NTLM_MESSAGE_MAX];
    long length = from64tobits(reinterpret_cast<char*>(message), b64, sizeof(message));
    if (length < static_cast<long>(NTLM_TYPE_OFFSET + 4)) return 0;
    const unsigned char* type = message + NTLM_TYPE_OFFSET;
    return static_cast<int>(static_cast<uint32_t>(type[0]) | static_cast<uint32_t>(type[1]) << 8 |
                            static_cast<uint32_t>(type[2]) << 16 | static_cast<uint32_t>(type[3]) << 24);
}

int ntlm_get_msg_type(const char* header_value) {
    if (header_value == NULL) return 0;
    const char* blank = strchr(header_value, ' ');
    if (blank == NULL) return 0;
    int type = ntlm_parse_msg_type(blank + 1);
    return type >= 1 && type <= 3 ? type : 0;
}

std::string ntlm_message_token(const char* header_value) {
    if (header_value == NULL || strncmp(header_value, "NTLM ", 5) != 0) return std::string();
    const char* start = header_value + 5;
    std::string token(start, strcspn(start, " \t\r\n"));
    return is_base64(token) ? token : std::string();
}

int ntlm_communicate(CONNECTION_T* connection) {
    NtlmExchange exchange(connection);
    return exchange.Run();
}
