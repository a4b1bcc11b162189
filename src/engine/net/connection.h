#pragma once
// The connection record: one client connection and the transaction running
// on it. Per-request fields are reset by the worker after each request;
// per-connection fields live until the record is freed. A record belongs to
// one thread at a time (the accept loop, the client pool, or its worker).

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "config/values.h"
#include "core/accesslog.h"
#include "core/request_variables.h"
#include "engine/net/request_slots.h"

class Socket;
class Filebuf;
class HTMLStream;
class Stats;
struct HEADER;
struct CACHEMAP;
struct url_command_t;

// Request flags (CONNECTION_T.flags).
constexpr unsigned CONN_BUFFER = 0x1;
constexpr unsigned CONN_VALIDATING = 0x2;
constexpr unsigned CONN_VALIDATED = 0x4;
constexpr unsigned CONN_CACHE_CREATE = 0x8;
constexpr unsigned CONN_PROXY_AUTH = 0x10;
constexpr unsigned CONN_OFFLINE = 0x20;
constexpr unsigned CONN_PROCESS = 0x40;
constexpr unsigned CONN_SERVER_REUSED = 0x80;
constexpr unsigned CONN_LIMIT_CACHE = 0x100;
constexpr unsigned CONN_PREFETCH = 0x200;
constexpr unsigned CONN_ENCODING_ASKED = 0x400;
constexpr unsigned CONN_FAILED = 0x800;
constexpr unsigned CONN_HTTPS = 0x1000;
constexpr unsigned CONN_ENCRYPT = 0x2000;
constexpr unsigned CONN_NO_CLIENT = 0x4000;
constexpr unsigned CONN_NO_CALLBACK = 0x8000;
constexpr unsigned CONN_HEAD = 0x10000;
constexpr unsigned CONN_CARP_PEER = 0x20000;
constexpr unsigned CONN_STREAMED_BODY = 0x40000;
// The request body is still (partly) in the client socket: the connection
// cannot carry another request unless the body was relayed whole.
constexpr unsigned CONN_BODY_PENDING = 0x80000;

// Authentication state kept for the whole connection (auth_flags).
constexpr unsigned AUTH_EXTERNAL_DONE = 1;
constexpr unsigned AUTH_REQUIRED = 2;

constexpr int NTLM_NONE = 0;
constexpr int NTLM_AUTHENTICATED = 2;

constexpr int FORWARD_HTTP = 0;
constexpr int FORWARD_SOCKS4 = 1;
constexpr int FORWARD_SOCKS5 = 2;
constexpr int FORWARD_CONNECT = 3;
constexpr int FORWARD_DIRECT = 4;

// Access rights given by the matching access rule (access_flags).
constexpr unsigned ACCESS_INTERFACE = 0x1;
constexpr unsigned ACCESS_PROXY_REQUEST = 0x2;
constexpr unsigned ACCESS_ORIGIN_REQUEST = 0x4;
constexpr unsigned ACCESS_HOST_HEADER = 0x8;
constexpr unsigned ACCESS_CONNECT = 0x10;
constexpr unsigned ACCESS_BYPASS = 0x20;
constexpr unsigned ACCESS_URL_COMMANDS = 0x40;

// The download and upload allowance that is never charged.
constexpr uint64_t CONN_UNLIMITED = UINT64_MAX;

struct CONNECTION_T {
    int slot;  // worker table slot serving this connection, -1 when none
    unsigned clientid;
    unsigned flags;
    unsigned auth_flags;
    Socket* client;
    Socket* server;
    int prefetch_depth;
    int ntlm_state;
    char* client_ip;
    int interface_port;
    char* interface_ip;
    int requests;
    int keepalive_client;
    int keepalive_server;
    time_t buffertimeout;
    uint64_t download_bytes;
    uint64_t download_limit;
    uint64_t upload_bytes;
    uint64_t upload_limit;
    // The credential text for the upstream proxy, sent in place of the
    // client's Proxy-Authorization; it lives until the answer to that send
    // has been read, and never beyond the request.
    char* proxy_authorization;
    char* proxy_host;
    int proxy_port;
    int forward_type;
    char* username;
    char* ntlm_user;
    char* ntlm_challenge;
    char* ntlm_msg1;
    char* ntlm_msg3;
    char* ntlm_session;
    // The upstream's login, chosen with the route before every connection
    // attempt (the last one's is forgotten then).
    char* proxy_user;
    char* proxy_password;
    char* proxy_domain;
    std::string interface_user;
    std::string interface_password;
    unsigned access_flags;
    unsigned bypass;
    url_command_t** url_commands;
    StringList profiles;
    CACHEMAP* cachemap;
    HEADER* request;
    HEADER* response;
    Filebuf* body;
    HTMLStream* htmlstream;
    RequestVariables variables;
    LogEntry logentry;
    Stats* userstats;
    // The features' per-request state (request_slot<State>).
    RequestSlots request_slots;
};

// The connection's slot of the feature's state type, made on first use.
template <class State>
State& request_slot(CONNECTION_T* connection) {
    return request_slot<State>(connection->request_slots);
}

// A new record: everything empty, both allowances unlimited, a direct route.
CONNECTION_T* connection_new();
// Frees the record and what it owns for the whole connection; the sockets
// and the per-request objects are not touched.
void connection_free(CONNECTION_T* connection);
// Counts the closed connection, deletes the client socket and frees the
// record. NULL is counted and otherwise ignored.
void net_close(CONNECTION_T* connection);
// The request is over: its part of the record is released and cleared (the
// commands, the body, the upstream's host and credential text, both heads,
// the variables, the profiles, the rights, the byte counts) and every request
// slot is reset. The cache entry and the server socket must have been
// settled before; the flags and the keep-alive decision are the worker's.
void connection_request_end(CONNECTION_T* connection);
// Sets a request variable from text that need not be a string of its own.
void connection_variable_set(CONNECTION_T* connection, std::string_view name, std::string_view value);

// Takes n bytes from an allowance. False, with the allowance then 0, only
// when n is larger than what remains: a block that uses it up exactly is
// still allowed. The unlimited allowance is never charged.
bool connection_allowance_take(uint64_t* allowance, uint64_t n);
