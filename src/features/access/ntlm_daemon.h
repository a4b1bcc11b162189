#pragma once
// The way to the authentication daemon: its sockets, taken from the server
// pool or opened and greeted, the lines sent on them, and the daemon's reply
// lines, each read within a time-out and a fixed size.

#include <cstddef>
#include <string>
#include <vector>

class Socket;

// The word the proxy names itself by in the "set handler" line.
constexpr const char NTLM_HANDLER_WORD[] = "corvadine";
// The longest reply line taken, its newline included; a longer one is
// malformed.
constexpr size_t NTLM_REPLY_MAX = 1023;

// Every pause of the exchange (the short ones the daemon is given, the
// back-off between attempts, the one after a failure) goes through here;
// tests put a recorder in its place.
typedef void (*ntlm_pause_t)(int milliseconds);
extern ntlm_pause_t ntlm_pause;
// The default: on a flow the request is parked, on a plain thread the
// thread sleeps.
void ntlm_sleep(int milliseconds);

// The daemon's socket: "httpauthd.sock" in the -y directory.
std::string ntlm_daemon_path();

// An idle socket to the daemon at `path` out of the server pool, or NULL.
Socket* ntlm_daemon_pooled(const std::string& path);
// Opens a socket to the daemon: NULL when it cannot be connected. Writes
// wait at most `timeout` seconds.
Socket* ntlm_daemon_connect(const std::string& path, int timeout);

// How far a new socket got with its greeting and handler line.
enum NtlmGreeting { GREETED, NO_GREETING, HANDLER_UNSENT, NO_HANDLER_ANSWER };
// Reads the daemon's greeting and sends the handler line, reading its
// answer; each read waits at most `timeout` seconds. The texts are not
// looked at.
NtlmGreeting ntlm_daemon_greet(Socket* socket, int timeout);

// Sends the text; false when it could not be written.
bool ntlm_daemon_send(Socket* socket, const std::string& text);

// One reply line of the daemon.
struct NtlmReply {
    enum Status { LINE, UNREAD, TOO_LONG };
    Status status = UNREAD;
    std::string line;  // without its line end; what was read when it is not a line
    std::vector<std::string> tokens;  // the line split at every blank
    bool stray = false;  // bytes came after the newline: they answer nothing asked
};
// Reads one reply line within `timeout` seconds: UNREAD when the daemon
// closes, fails or stays silent before its newline, TOO_LONG when
// NTLM_REPLY_MAX bytes bring none.
NtlmReply ntlm_daemon_reply(Socket* socket, int timeout);
// A status token: its value when it is three digits, else -1.
int ntlm_reply_code(const std::string& token);

// Ends the use of a socket: pooled for the next exchange when `keep`, else
// destroyed. Its buffers are emptied either way.
void ntlm_daemon_release(Socket* socket, const std::string& path, bool keep);
