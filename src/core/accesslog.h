#pragma once
// Access-log records. Every client connection carries one LogEntry for the
// request it is serving; the request road fills it as it goes, and when the
// request ends it is written as one line to the native access log (-a) and
// one line to the extended access log (-e). Both files start with a legend
// and are rotated on SIGUSR1 like the diagnostic log.

#include <sys/time.h>

#include <cstdint>
#include <ctime>
#include <string>

#include "core/log_writer.h"

// Cache result codes (LogEntry::cache_code).
enum CacheCode {
    CACHE_UNSPECIFIED = 0,
    TCP_HIT = 1,
    TCP_MISS = 2,
    TCP_REFRESH_HIT = 3,
    TCP_REF_FAIL_HIT = 4,
    TCP_REFRESH_MISS = 5,
    TCP_CLIENT_REFRESH = 6,
    TCP_IMS_HIT = 7,
    TCP_IMS_MISS = 8,
    TCP_DENIED = 9,
    UDP_HIT = 10,
    UDP_MISS = 11,
    UDP_HIT_OBJ = 12,
    UDP_DENIED = 13,
    UDP_INVALID = 14,
};

// How the object was fetched (LogEntry::peer_code).
enum PeerCode {
    PEER_NONE = 0,
    DIRECT = 1,
    FIREWALL_IP_DIRECT = 2,
    FIRST_PARENT_MISS = 3,
    FIRST_UP_PARENT = 4,
    LOCAL_IP_DIRECT = 5,
    SIBLING_HIT = 6,
    NO_DIRECT_FAIL = 7,
    NO_PARENT_DIRECT = 8,
    PARENT_HIT = 9,
    SINGLE_PARENT = 10,
    SOURCE_FASTEST = 11,
    PARENT_UDP_HIT_OBJ = 12,
    SIBLING_UDP_HIT_OBJ = 13,
    PASSTHROUGH_PARENT = 14,
    SSL_PARENT_MISS = 15,
    DEFAULT_PARENT = 16,
    ROUNDROBIN_PARENT = 17,
    CLOSEST_PARENT_MISS = 18,
    CLOEST_DIRECT = 19,
};

extern const char* const access_legend;
extern const char* const apache_legend;

class LogEntry {
public:
    LogEntry();

    // Prepares the record for the next request on the same connection.
    void Reset();

    LogEntry& set_cachecode(int code);
    LogEntry& set_peercode(int code);
    // The words of the two codes ("TCP_MISS", "DIRECT"); unknown codes give
    // "UNSPECIFIED" and "NONE".
    const char* cachecode() const;
    const char* peercode() const;

    // The connection's own client address: the logged client starts as it
    // and returns to it at every Reset ("prefetch" for prefetch fetches).
    void set_client_address(const std::string& address);

    // Milliseconds since the request started, on the monotonic clock.
    long long elapsed_ms() const;

    // The native and the extended line; both set end_time to now.
    std::string Build();
    std::string apache_Build();
    // Append the line to the -a and the -e file.
    void Write();
    void apache_Write();

    int cache_code;
    int peer_code;
    std::string client;  // logged address: the connection's, or X-Forwarded-For
    struct timeval start_time;
    struct timeval end_time;
    int status;
    uint64_t size;  // bytes sent to the client: a tunnel may pass 4 GiB
    std::string method;
    std::string url;
    std::string username;
    std::string peer;
    std::string mime;
    std::string useragent;
    std::string http_referer;
    std::string filter_name;
    std::string filtering_reason;
    std::string profiles;
    std::string interface_ip;
    std::string interface_port;
    unsigned client_id;
    // The answer broke off (the server stalled, closed early or sent a body
    // that cannot be read): the native line's cache code says "_ABORTED".
    bool aborted;

private:
    std::string client_address;
    struct timespec start_clock;  // monotonic twin of start_time
};

// The lines of a record, with the elapsed time (and for the extended line the
// time it is written) given by the caller.
std::string accesslog_native_line(const LogEntry& entry, long long elapsed_ms);
std::string accesslog_extended_line(const LogEntry& entry, long long elapsed_ms, time_t now);

// One access-log file: opened on its first line with its legend when new,
// kept open, rotated at the first line after a request, written in batches
// by the log writer (log_writer.h).
class AccessLogFile {
public:
    // `path` is read at every open: it is the option buffer, empty for none.
    constexpr AccessLogFile(const char* path, const char* legend) : file(path, legend) {}

    void Append(const std::string& line) { file.append(line.data(), line.size()); }
    void RequestRotation() { file.request_rotation(); }
    void Flush() { file.flush(); }
    void Close() { file.close(); }

private:
    LogFileWriter file;
};

extern AccessLogFile native_access_log;    // -a
extern AccessLogFile extended_access_log;  // -e

// Asks for both access logs to be rotated at their next write (SIGUSR1).
void accesslog_request_rotation();
