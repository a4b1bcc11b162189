#include "core/accesslog.h"

#include <cstdio>
#include <string_view>

#include "core/log.h"
#include "core/mimetype.h"
#include "core/options.h"
#include "core/timeutil.h"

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

// Builds one record in a single pass: every piece is appended where it goes,
// numbers are written without a format string, and text that needs no
// encoding is copied in whole runs.
class LineBuilder {
public:
    explicit LineBuilder(std::string& line) : line_(line) {}

    LineBuilder& text(std::string_view piece) {
        line_.append(piece.data(), piece.size());
        return *this;
    }
    LineBuilder& text(char c) {
        line_ += c;
        return *this;
    }
    LineBuilder& number(unsigned long long value) {
        char digits[24];
        char* end = digits + sizeof(digits);
        char* first = end;
        do {
            *--first = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        return text(std::string_view(first, end - first));
    }
    LineBuilder& signed_number(long long value) {
        if (value >= 0) return number(static_cast<unsigned long long>(value));
        text('-');
        return number(0ULL - static_cast<unsigned long long>(value));
    }
    // Seconds and milliseconds: "1700000000.045".
    LineBuilder& start_time(const struct timeval& start) {
        number(static_cast<unsigned long long>(start.tv_sec)).text('.');
        int millis = static_cast<int>(start.tv_usec / 1000);
        char three[16];
        if (millis < 0 || millis > 999) {
            int length = snprintf(three, sizeof(three), "%03d", millis);
            return text(std::string_view(three, length));
        }
        three[0] = static_cast<char>('0' + millis / 100);
        three[1] = static_cast<char>('0' + millis / 10 % 10);
        three[2] = static_cast<char>('0' + millis % 10);
        return text(std::string_view(three, 3));
    }
    // A field between blanks; an empty value is written "-" so that it
    // still takes its column.
    LineBuilder& unquoted(std::string_view value) {
        if (value.empty()) return text('-');
        return encoded(value, ' ');
    }
    // Text inside a quoted field.
    LineBuilder& quoted(std::string_view value) { return encoded(value, '"'); }

private:
    // Values from clients and servers must not split a record into two
    // lines or shift its columns: control bytes, and the character that ends
    // the field, are percent-encoded. Everything else is written as it came.
    LineBuilder& encoded(std::string_view value, char field_ender) {
        size_t run = 0;
        for (size_t i = 0; i < value.size(); i++) {
            unsigned char c = static_cast<unsigned char>(value[i]);
            if (c >= 0x20 && c != 0x7f && c != static_cast<unsigned char>(field_ender)) continue;
            text(value.substr(run, i - run));
            static const char HEX[] = "0123456789ABCDEF";
            const char escape[3] = {'%', HEX[c >> 4], HEX[c & 15]};
            text(std::string_view(escape, sizeof(escape)));
            run = i + 1;
        }
        return text(value.substr(run));
    }

    std::string& line_;
};

// Room for a usual record, so that building it allocates once.
constexpr size_t USUAL_LINE_SIZE = 512;

void append_native_line(std::string& line, const LogEntry& entry, long long elapsed_ms) {
    LineBuilder out(line);
    out.text('\n').start_time(entry.start_time).text(' ').signed_number(elapsed_ms).text(' ');
    out.unquoted(entry.client).text(' ').text(entry.cachecode());
    if (entry.aborted) out.text("_ABORTED");
    out.text('/').signed_number(entry.status).text(' ').number(entry.size).text(' ');
    out.unquoted(entry.method).text(' ').unquoted(entry.url).text(' ').unquoted(entry.username);
    out.text(' ').text(entry.peercode()).text('/').unquoted(entry.peer);
    out.text(' ').unquoted(mime_without_parameters(entry.mime.c_str()));
}

void append_extended_line(std::string& line, const LogEntry& entry, long long elapsed_ms, time_t now) {
    // Per thread: the date changes once a second.
    thread_local LocalSecondText date("[%d/%b/%Y:%H:%M:%S]");
    LineBuilder out(line);
    out.text("\n\"").start_time(entry.start_time).text('-').number(entry.client_id).text('-');
    out.quoted(entry.interface_ip).text('-').quoted(entry.interface_port);
    out.text("\" ").signed_number(elapsed_ms).text(' ').unquoted(entry.client);
    out.text(" \"").quoted(entry.username).text("\" \"").number(entry.client_id).text("\" ");
    out.text(date.of(now)).text(" \"").quoted(entry.method).text(' ').quoted(entry.url);
    out.text("\" ").signed_number(entry.status).text(' ').number(entry.size).text(" \"");
    out.quoted(entry.http_referer).text("\" \"").quoted(entry.useragent).text("\" ");
    out.unquoted(mime_without_parameters(entry.mime.c_str()));
    out.text(" \"").quoted(entry.filter_name).text(' ').quoted(entry.filtering_reason);
    out.text("\" \"").quoted(entry.profiles).text("\" \"").quoted(entry.interface_ip).text(':');
    out.quoted(entry.interface_port).text('"');
}

// The line buffer of the records a thread writes, kept between records.
std::string& reused_line() {
    thread_local std::string line;
    line.clear();
    if (line.capacity() < USUAL_LINE_SIZE) line.reserve(USUAL_LINE_SIZE);
    return line;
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
    end_time = wall_clock_now();
    std::string& line = reused_line();
    append_native_line(line, *this, elapsed_ms());
    native_access_log.Append(line);
}

void LogEntry::apache_Write() {
    if (elogfile[0] == '\0') return;
    end_time = wall_clock_now();
    std::string& line = reused_line();
    append_extended_line(line, *this, elapsed_ms(), end_time.tv_sec);
    extended_access_log.Append(line);
}

std::string accesslog_native_line(const LogEntry& entry, long long elapsed_ms) {
    std::string line;
    line.reserve(USUAL_LINE_SIZE);
    append_native_line(line, entry, elapsed_ms);
    return line;
}

std::string accesslog_extended_line(const LogEntry& entry, long long elapsed_ms, time_t now) {
    std::string line;
    line.reserve(USUAL_LINE_SIZE);
    append_extended_line(line, entry, elapsed_ms, now);
    return line;
}

void accesslog_request_rotation() {
    native_access_log.RequestRotation();
    extended_access_log.RequestRotation();
}
