#include "core/accesslog.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/log.h"
#include "core/mimetype.h"
#include "core/options.h"

const char* const access_legend =
    "#start_time_in_seconds.milliseconds elapsed_time client cachecode/status size method url username "
    "peercode/peer mime\n";
const char* const apache_legend =
    "#\"record_id\" elapsed_time client \"username\" \"client_id\" [date] \"HTTP_method proto://url\" status size "
    "\"http_referer\" \"useragent\" mime \"filter_name filtering_reason\" "
    "\"comma_separated_list_of_applied_profiles\" \"interface_ip:interface_port\n";

AccessLogFile native_access_log(slogfile, access_legend);
AccessLogFile extended_access_log(elogfile, apache_legend);

namespace {

const char* const CACHE_CODE_WORDS[] = {
    "UNSPECIFIED",        "TCP_HIT",     "TCP_MISS",    "TCP_REFRESH_HIT", "TCP_REF_FAIL_HIT",
    "TCP_REFRESH_MISS",   "TCP_CLIENT_REFRESH", "TCP_IMS_HIT", "TCP_IMS_MISS", "TCP_DENIED",
    "UDP_HIT",            "UDP_MISS",    "UDP_HIT_OBJ", "UDP_DENIED",      "UDP_INVALID",
};

const char* const PEER_CODE_WORDS[] = {
    "NONE",           "DIRECT",          "FIREWALL_IP_DIRECT",  "FIRST_PARENT_MISS",   "FIRST_UP_PARENT",
    "LOCAL_IP_DIRECT", "SIBLING_HIT",    "NO_DIRECT_FAIL",      "NO_PARENT_DIRECT",    "PARENT_HIT",
    "SINGLE_PARENT",  "SOURCE_FASTEST",  "PARENT_UDP_HIT_OBJ",  "SIBLING_UDP_HIT_OBJ", "PASSTHROUGH_PARENT",
    "SSL_PARENT_MISS", "DEFAULT_PARENT", "ROUNDROBIN_PARENT",   "CLOSEST_PARENT_MISS", "CLOEST_DIRECT",
};

template <size_t N>
const char* code_word(const char* const (&words)[N], int code) {
    return code >= 0 && static_cast<size_t>(code) < N ? words[code] : words[0];
}

void appendf(std::string& line, const char* format, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string& line, const char* format, ...) {
    char text[64];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    line += text;
}

// Values from clients and servers must not split a record into two lines or
// shift its columns: control bytes, and the characters that end the field,
// are percent-encoded. Everything else is written as it came.
void append_encoded(std::string& line, const std::string& value, const char* field_enders) {
    for (unsigned char c : value) {
        if (c < 0x20 || c == 0x7f || (c != 0 && strchr(field_enders, c) != NULL)) appendf(line, "%%%02X", c);
        else line += static_cast<char>(c);
    }
}

// A field between blanks; an empty value is written "-" so that it still
// takes its column.
void append_unquoted(std::string& line, const std::string& value) {
    if (value.empty()) line += '-';
    else append_encoded(line, value, " ");
}

// Text inside a quoted field.
void append_quoted(std::string& line, const std::string& value) { append_encoded(line, value, "\""); }

void append_start_time(std::string& line, const struct timeval& start) {
    appendf(line, "%llu.%03d", static_cast<unsigned long long>(start.tv_sec), static_cast<int>(start.tv_usec / 1000));
}

struct timeval wall_clock_now() {
    struct timeval now;
    gettimeofday(&now, NULL);
    return now;
}

}  // namespace

LogEntry::LogEntry()
    : cache_code(0),
      peer_code(0),
      client("-"),
      status(0),
      size(0),
      url("-"),
      username("-"),
      peer("-"),
      mime("-"),
      useragent("-"),
      http_referer("-"),
      filter_name("-"),
      filtering_reason("-"),
      profiles("-"),
      client_id(0),
      aborted(false) {
    end_time.tv_sec = 0;
    end_time.tv_usec = 0;
    Reset();
}

void LogEntry::Reset() {
    cache_code = 0;
    peer_code = 0;
    aborted = false;
    start_time = wall_clock_now();
    clock_gettime(CLOCK_MONOTONIC, &start_clock);
    status = 0;
    size = 0;
    url = "-";
    peer = "-";
    mime = "-";
    filter_name = "-";
    filtering_reason = "-";
    profiles = "-";
    // A keep-alive request must not inherit the previous request's headers.
    useragent = "-";
    http_referer = "-";
    client = client_address.empty() ? "-" : client_address;
}

LogEntry& LogEntry::set_cachecode(int code) {
    cache_code = code;
    return *this;
}

LogEntry& LogEntry::set_peercode(int code) {
    peer_code = code;
    return *this;
}

const char* LogEntry::cachecode() const { return code_word(CACHE_CODE_WORDS, cache_code); }

const char* LogEntry::peercode() const { return code_word(PEER_CODE_WORDS, peer_code); }

void LogEntry::set_client_address(const std::string& address) {
    client_address = address;
    client = address;
}

long long LogEntry::elapsed_ms() const {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (static_cast<long long>(now.tv_sec) - start_clock.tv_sec) * 1000 + (now.tv_nsec - start_clock.tv_nsec) / 1000000;
}

std::string LogEntry::Build() {
    end_time = wall_clock_now();
    return accesslog_native_line(*this, elapsed_ms());
}

std::string LogEntry::apache_Build() {
    end_time = wall_clock_now();
    return accesslog_extended_line(*this, elapsed_ms(), end_time.tv_sec);
}

void LogEntry::Write() {
    if (slogfile[0] == '\0') return;
    native_access_log.Append(Build());
}

void LogEntry::apache_Write() {
    if (elogfile[0] == '\0') return;
    extended_access_log.Append(apache_Build());
}

std::string accesslog_native_line(const LogEntry& entry, long long elapsed_ms) {
    std::string line = "\n";
    append_start_time(line, entry.start_time);
    appendf(line, " %lld ", elapsed_ms);
    append_unquoted(line, entry.client);
    appendf(line, " %s%s/%d %llu ", entry.cachecode(), entry.aborted ? "_ABORTED" : "", entry.status,
            static_cast<unsigned long long>(entry.size));
    append_unquoted(line, entry.method);
    line += ' ';
    append_unquoted(line, entry.url);
    line += ' ';
    append_unquoted(line, entry.username);
    appendf(line, " %s/", entry.peercode());
    append_unquoted(line, entry.peer);
    line += ' ';
    append_unquoted(line, mime_without_parameters(entry.mime.c_str()));
    return line;
}

std::string accesslog_extended_line(const LogEntry& entry, long long elapsed_ms, time_t now) {
    struct tm local;
    localtime_r(&now, &local);
    char date[64];
    strftime(date, sizeof(date), "[%d/%b/%Y:%H:%M:%S]", &local);

    std::string line = "\n\"";
    append_start_time(line, entry.start_time);
    appendf(line, "-%u-", entry.client_id);
    append_quoted(line, entry.interface_ip);
    line += '-';
    append_quoted(line, entry.interface_port);
    appendf(line, "\" %lld ", elapsed_ms);
    append_unquoted(line, entry.client);
    line += " \"";
    append_quoted(line, entry.username);
    appendf(line, "\" \"%u\" %s \"", entry.client_id, date);
    append_quoted(line, entry.method);
    line += ' ';
    append_quoted(line, entry.url);
    appendf(line, "\" %d %llu \"", entry.status, static_cast<unsigned long long>(entry.size));
    append_quoted(line, entry.http_referer);
    line += "\" \"";
    append_quoted(line, entry.useragent);
    line += "\" ";
    append_unquoted(line, mime_without_parameters(entry.mime.c_str()));
    line += " \"";
    append_quoted(line, entry.filter_name);
    line += ' ';
    append_quoted(line, entry.filtering_reason);
    line += "\" \"";
    append_quoted(line, entry.profiles);
    line += "\" \"";
    append_quoted(line, entry.interface_ip);
    line += ':';
    append_quoted(line, entry.interface_port);
    line += '"';
    return line;
}

void accesslog_request_rotation() {
    native_access_log.RequestRotation();
    extended_access_log.RequestRotation();
}
