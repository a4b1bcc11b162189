#include "core/accesslog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <csignal>
#include <functional>
#include <regex>
#include <thread>
#include <vector>

#include "core/options.h"
#include "core/signals.h"
#include "test_support.h"

namespace {

void set_start(LogEntry& entry, time_t seconds, long microseconds) {
    entry.start_time.tv_sec = seconds;
    entry.start_time.tv_usec = microseconds;
}

void relayed_request(LogEntry& entry) {
    set_start(entry, 1700000000, 45123);
    entry.set_client_address("192.168.1.10");
    entry.set_cachecode(TCP_MISS).set_peercode(DIRECT);
    entry.status = 200;
    entry.size = 5120;
    entry.method = "GET";
    entry.url = "http://example.com/index.html";
    entry.username = "alice@192.168.1.10";
    entry.peer = "example.com";
    entry.mime = "text/html; charset=utf-8";
    entry.useragent = "Mozilla/5.0 (X11; Linux x86_64)";
    entry.http_referer = "http://example.com/";
    entry.profiles = "default,staff";
    entry.interface_ip = "10.0.0.1";
    entry.interface_port = "8080";
    entry.client_id = 42;
}

// A tunnel that stayed open two hours and passed more than 4 GiB.
void connect_tunnel(LogEntry& entry) {
    set_start(entry, 1700003600, 999999);
    entry.set_client_address("10.1.2.3");
    entry.set_cachecode(TCP_MISS).set_peercode(DIRECT);
    entry.status = 200;
    entry.size = 5000000000ULL;
    entry.method = "CONNECT";
    entry.url = "mail.example.org:443";
    entry.peer = "mail.example.org";
    entry.interface_ip = "10.0.0.1";
    entry.interface_port = "3128";
    entry.client_id = 7;
}

void denied_request(LogEntry& entry) {
    set_start(entry, 1700000000, 500);
    entry.set_client_address("192.168.1.20");
    entry.set_cachecode(TCP_DENIED).set_peercode(PEER_NONE);
    entry.status = 403;
    entry.size = 1432;
    entry.method = "GET";
    entry.url = "http://ads.example.net/banner.gif";
    entry.username = "bob@192.168.1.20";
    entry.peer = "corvadine";
    entry.mime = "text/html";
    entry.useragent = "curl/8.0";
    entry.filter_name = "urlfilter";
    entry.filtering_reason = "ads.example.net";
    entry.profiles = "default";
    entry.interface_ip = "127.0.0.1";
    entry.interface_port = "8080";
    entry.client_id = 3;
}

struct GoldenCase {
    const char* name;
    std::function<void(LogEntry&)> fill;
    long long elapsed_ms;
    time_t written_at;
    std::string native;
    // The extended line's date, in each of test_time_zones().
    std::vector<std::string> dates;
    // The extended line with "DATE" standing for the date.
    std::string extended;
};

std::vector<GoldenCase> golden_cases() {
    return {
        {"relayed request", relayed_request, 1234, 1700000001,
         "\n1700000000.045 1234 192.168.1.10 TCP_MISS/200 5120 GET http://example.com/index.html alice@192.168.1.10 "
         "DIRECT/example.com text/html",
         {"[14/Nov/2023:22:13:21]", "[14/Nov/2023:23:13:21]", "[14/Nov/2023:17:13:21]"},
         "\n\"1700000000.045-42-10.0.0.1-8080\" 1234 192.168.1.10 \"alice@192.168.1.10\" \"42\" DATE \"GET "
         "http://example.com/index.html\" 200 5120 \"http://example.com/\" \"Mozilla/5.0 (X11; Linux x86_64)\" "
         "text/html \"- -\" \"default,staff\" \"10.0.0.1:8080\""},
        {"CONNECT tunnel", connect_tunnel, 7200000, 1700010800,
         "\n1700003600.999 7200000 10.1.2.3 TCP_MISS/200 5000000000 CONNECT mail.example.org:443 - "
         "DIRECT/mail.example.org -",
         {"[15/Nov/2023:01:13:20]", "[15/Nov/2023:02:13:20]", "[14/Nov/2023:20:13:20]"},
         "\n\"1700003600.999-7-10.0.0.1-3128\" 7200000 10.1.2.3 \"-\" \"7\" DATE \"CONNECT mail.example.org:443\" 200 "
         "5000000000 \"-\" \"-\" - \"- -\" \"-\" \"10.0.0.1:3128\""},
        {"denied request", denied_request, 3, 1700000000,
         "\n1700000000.000 3 192.168.1.20 TCP_DENIED/403 1432 GET http://ads.example.net/banner.gif bob@192.168.1.20 "
         "NONE/corvadine text/html",
         {"[14/Nov/2023:22:13:20]", "[14/Nov/2023:23:13:20]", "[14/Nov/2023:17:13:20]"},
         "\n\"1700000000.000-3-127.0.0.1-8080\" 3 192.168.1.20 \"bob@192.168.1.20\" \"3\" DATE \"GET "
         "http://ads.example.net/banner.gif\" 403 1432 \"-\" \"curl/8.0\" text/html \"urlfilter ads.example.net\" "
         "\"default\" \"127.0.0.1:8080\""},
    };
}

TEST(AccessLogLine, NativeAndExtendedLinesAreByteForByte) {
    for (const GoldenCase& golden : golden_cases()) {
        for (size_t zone = 0; zone < test_time_zones().size(); zone++) {
            ScopedTimeZone tz(test_time_zones()[zone]);
            LogEntry entry;
            golden.fill(entry);
            std::string extended = golden.extended;
            extended.replace(extended.find("DATE"), 4, golden.dates[zone]);
            SCOPED_TRACE(std::string(golden.name) + " in " + test_time_zones()[zone]);
            EXPECT_EQ(accesslog_native_line(entry, golden.elapsed_ms), golden.native);
            EXPECT_EQ(accesslog_extended_line(entry, golden.elapsed_ms, golden.written_at), extended);
        }
    }
}

TEST(AccessLogLine, Legends) {
    EXPECT_STREQ(access_legend,
                 "#start_time_in_seconds.milliseconds elapsed_time client cachecode/status size method url username "
                 "peercode/peer mime\n");
    // The last field of the extended legend has no closing quote.
    EXPECT_STREQ(apache_legend,
                 "#\"record_id\" elapsed_time client \"username\" \"client_id\" [date] \"HTTP_method proto://url\" "
                 "status size \"http_referer\" \"useragent\" mime \"filter_name filtering_reason\" "
                 "\"comma_separated_list_of_applied_profiles\" \"interface_ip:interface_port\n");
}

TEST(AccessLogLine, FreshRecordHasTheEmptyValues) {
    LogEntry entry;
    EXPECT_STREQ(entry.cachecode(), "UNSPECIFIED");
    EXPECT_STREQ(entry.peercode(), "NONE");
    std::string line = entry.Build();
    ASSERT_EQ(line[0], '\n');
    // An empty method still takes its column.
    EXPECT_NE(line.find(" - UNSPECIFIED/0 0 - - - NONE/- -"), std::string::npos) << line;
    EXPECT_EQ(line.back(), '-');
}

TEST(AccessLogLine, UnknownCodesGiveTheDefaultWords) {
    LogEntry entry;
    for (int code : {-1, 15, 20, 1000}) {
        entry.set_cachecode(code).set_peercode(code == 15 ? 20 : code);
        EXPECT_STREQ(entry.cachecode(), "UNSPECIFIED");
        EXPECT_STREQ(entry.peercode(), "NONE");
    }
    entry.set_cachecode(UDP_INVALID).set_peercode(CLOEST_DIRECT);
    EXPECT_STREQ(entry.cachecode(), "UDP_INVALID");
    EXPECT_STREQ(entry.peercode(), "CLOEST_DIRECT");
}

// Text from clients and servers can neither start a new line nor move the
// columns after it.
TEST(AccessLogLine, HostileFieldsStayInTheirColumns) {
    LogEntry entry;
    relayed_request(entry);
    entry.client = "1.2.3.4, 5.6.7.8";  // an X-Forwarded-For list
    entry.url = "http://x/a b\r\n1700000000.000 0 6.6.6.6 TCP_HIT/200";
    entry.username = "eve smith";
    entry.useragent = "Evil\" agent\n";
    entry.http_referer = "http://r/\"";
    entry.mime = "text/html ;\tcharset=\"x\"";
    entry.filtering_reason = "bad\x1b[0m";

    std::string native = accesslog_native_line(entry, 5);
    EXPECT_EQ(std::count(native.begin(), native.end(), '\n'), 1);
    EXPECT_EQ(native,
              "\n1700000000.045 5 1.2.3.4,%205.6.7.8 TCP_MISS/200 5120 GET "
              "http://x/a%20b%0D%0A1700000000.000%200%206.6.6.6%20TCP_HIT/200 eve%20smith DIRECT/example.com "
              "text/html");

    std::string extended = accesslog_extended_line(entry, 5, 1700000001);
    EXPECT_EQ(std::count(extended.begin(), extended.end(), '\n'), 1);
    EXPECT_NE(extended.find(" 1.2.3.4,%205.6.7.8 \"eve smith\" "), std::string::npos) << extended;
    EXPECT_NE(extended.find("\"GET http://x/a b%0D%0A1700000000.000 0 6.6.6.6 TCP_HIT/200\""), std::string::npos);
    EXPECT_NE(extended.find("\"http://r/%22\" \"Evil%22 agent%0A\" text/html \"- bad%1B[0m\""), std::string::npos)
        << extended;
}

// Empty values, control bytes, a NUL inside a value, the field enders and the
// extremes of every number, as the lines have always had them.
TEST(AccessLogLine, EdgeValuesKeepTheirBytes) {
    ScopedTimeZone tz("UTC0");
    LogEntry entry;
    set_start(entry, 1700000000, 7999);
    entry.client = "";
    entry.set_cachecode(TCP_HIT).set_peercode(DIRECT);
    entry.aborted = true;
    entry.status = -1;
    entry.method = "";
    entry.url = std::string("a\x7f" "b\0c \"q\"", 9);
    entry.username = "u%";
    entry.peer = "p";
    entry.mime = "";
    entry.useragent = std::string("\0", 1);
    entry.http_referer = "";
    entry.filter_name = "";
    entry.filtering_reason = "r\tx";
    entry.profiles = "";
    entry.interface_ip = "";
    entry.interface_port = "8\"0";
    entry.client_id = 4294967295u;

    EXPECT_EQ(accesslog_native_line(entry, -3),
              "\n1700000000.007 -3 - TCP_HIT_ABORTED/-1 0 - a%7Fb%00c%20\"q\" u% DIRECT/p -");
    EXPECT_EQ(accesslog_extended_line(entry, INT64_MIN, 0),
              "\n\"1700000000.007-4294967295--8%220\" -9223372036854775808 - \"u%\" \"4294967295\" "
              "[01/Jan/1970:00:00:00] \" a%7Fb%00c %22q%22\" -1 0 \"\" \"%00\" - \" r%09x\" \"\" \":8%220\"");
    entry.size = UINT64_MAX;
    entry.aborted = false;
    EXPECT_NE(accesslog_native_line(entry, LLONG_MAX).find(" 9223372036854775807 - TCP_HIT/-1 18446744073709551615 "),
              std::string::npos);
}

// What a write may have appended: its line built with each elapsed time
// between a reading just before the write and one just after it, since the
// clock runs on meanwhile.
template <typename Build>
std::vector<std::string> lines_between(long long from, long long to, Build build) {
    std::vector<std::string> lines;
    for (long long elapsed = from; elapsed <= to; elapsed++) lines.push_back(build(elapsed));
    return lines;
}

bool is_one_of(const std::string& text, const std::string& head, const std::vector<std::string>& firsts,
               const std::vector<std::string>& seconds = {""}) {
    for (const std::string& first : firsts)
        for (const std::string& second : seconds)
            if (text == head + first + second) return true;
    return false;
}

// The record a connection writes is the line its Build gives, whatever the
// thread wrote before.
TEST(AccessLogEntry, WriteAppendsTheBuiltLines) {
    ScratchDir dir;
    std::string native = dir.file("native.log");
    std::string extended = dir.file("extended.log");
    snprintf(slogfile, sizeof(slogfile), "%s", native.c_str());
    snprintf(elogfile, sizeof(elogfile), "%s", extended.c_str());
    LogEntry entry;
    relayed_request(entry);
    auto native_line = [&](long long elapsed) { return accesslog_native_line(entry, elapsed); };
    long long from = entry.elapsed_ms();
    entry.Write();
    std::vector<std::string> first_native = lines_between(from, entry.elapsed_ms(), native_line);
    entry.url = "http://b/";
    from = entry.elapsed_ms();
    entry.Write();
    std::vector<std::string> second_native = lines_between(from, entry.elapsed_ms(), native_line);
    from = entry.elapsed_ms();
    entry.apache_Write();
    std::vector<std::string> second_extended = lines_between(from, entry.elapsed_ms(), [&](long long elapsed) {
        return accesslog_extended_line(entry, elapsed, entry.end_time.tv_sec);
    });
    native_access_log.Close();
    extended_access_log.Close();
    slogfile[0] = elogfile[0] = '\0';
    std::string written_native = read_file(native);
    std::string written_extended = read_file(extended);
    EXPECT_TRUE(is_one_of(written_native, access_legend, first_native, second_native)) << written_native;
    EXPECT_TRUE(is_one_of(written_extended, apache_legend, second_extended)) << written_extended;
}

TEST(AccessLogEntry, ResetStartsTheNextRequestClean) {
    LogEntry entry;
    relayed_request(entry);
    entry.client = "172.16.0.9";  // taken from X-Forwarded-For
    entry.filter_name = "rewrite";
    entry.Reset();

    EXPECT_EQ(entry.client, "192.168.1.10");
    EXPECT_EQ(entry.useragent, "-");
    EXPECT_EQ(entry.http_referer, "-");
    EXPECT_EQ(entry.url, "-");
    EXPECT_EQ(entry.peer, "-");
    EXPECT_EQ(entry.mime, "-");
    EXPECT_EQ(entry.filter_name, "-");
    EXPECT_EQ(entry.filtering_reason, "-");
    EXPECT_EQ(entry.profiles, "-");
    EXPECT_EQ(entry.status, 0);
    EXPECT_EQ(entry.size, 0u);
    EXPECT_STREQ(entry.cachecode(), "UNSPECIFIED");
    EXPECT_STREQ(entry.peercode(), "NONE");
    // The connection's own values stay.
    EXPECT_EQ(entry.username, "alice@192.168.1.10");
    EXPECT_EQ(entry.method, "GET");
    EXPECT_EQ(entry.client_id, 42u);
    EXPECT_EQ(entry.interface_ip, "10.0.0.1");
}

TEST(AccessLogEntry, BuildMeasuresFromTheStart) {
    LogEntry entry;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    std::string line = entry.Build();
    long long elapsed = std::stoll(line.substr(line.find(' ') + 1));
    EXPECT_GE(elapsed, 30);
    EXPECT_LT(elapsed, 30000);
    EXPECT_GE(entry.end_time.tv_sec, entry.start_time.tv_sec);
}

class AccessLogFileTest : public ::testing::Test {
protected:
    ScratchDir dir;
};

std::string legend_and(const char* legend, const std::vector<std::string>& lines) {
    std::string text = legend;
    for (const std::string& line : lines) text += line;
    return text;
}

// Entries matching "<14 digits>-<name>" followed by an optional ".N".
std::vector<std::string> rotated_names(const ScratchDir& dir, const std::string& name) {
    std::vector<std::string> found;
    std::regex pattern("[0-9]{14}-" + std::regex_replace(name, std::regex("\\."), "\\.") + "(\\.[0-9]+)?");
    for (const std::string& entry : dir.entries())
        if (std::regex_match(entry, pattern)) found.push_back(entry);
    return found;
}

TEST_F(AccessLogFileTest, LegendOnlyAtTheStartOfANewFile) {
    std::string path = dir.file("native.log");
    {
        AccessLogFile file(path.c_str(), access_legend);
        file.Append("\nfirst");
        file.Append("\nsecond");
        file.Close();
    }
    EXPECT_EQ(read_file(path), legend_and(access_legend, {"\nfirst", "\nsecond"}));
    {
        // A restart appends to the non-empty file without a second legend.
        AccessLogFile file(path.c_str(), access_legend);
        file.Append("\nthird");
        file.Close();
    }
    EXPECT_EQ(read_file(path), legend_and(access_legend, {"\nfirst", "\nsecond", "\nthird"}));

    std::string empty = dir.file("empty.log");
    write_file(empty, "");
    AccessLogFile file(empty.c_str(), apache_legend);
    file.Append("\nline");
    file.Close();
    EXPECT_EQ(read_file(empty), legend_and(apache_legend, {"\nline"}));
}

TEST_F(AccessLogFileTest, NoPathWritesNothing) {
    char none[1] = "";
    AccessLogFile file(none, access_legend);
    file.Append("\nline");
    file.Close();
    EXPECT_TRUE(dir.entries().empty());
}

TEST_F(AccessLogFileTest, RotationMovesTheFileAsideUnderItsTime) {
    for (const std::string& zone : test_time_zones()) {
        ScopedTimeZone tz(zone);
        ScratchDir scratch;
        std::string path = scratch.file("access.log");
        AccessLogFile file(path.c_str(), access_legend);
        file.Append("\nbefore");
        time_t before = time(NULL);
        file.RequestRotation();
        file.Append("\nafter");
        time_t after = time(NULL);
        file.Close();

        std::vector<std::string> rotated = rotated_names(scratch, "access.log");
        ASSERT_EQ(rotated.size(), 1u) << zone;
        std::string stamp = rotated[0].substr(0, 14);
        EXPECT_TRUE(stamp == local_stamp(before, "%Y%m%d%H%M%S") || stamp == local_stamp(after, "%Y%m%d%H%M%S"))
            << zone << ": " << stamp;
        EXPECT_EQ(read_file(scratch.file(rotated[0])), legend_and(access_legend, {"\nbefore"}));
        EXPECT_EQ(read_file(path), legend_and(access_legend, {"\nafter"}));
    }
}

TEST_F(AccessLogFileTest, RotationsWithinOneSecondKeepEveryFile) {
    std::string path = dir.file("access.log");
    AccessLogFile file(path.c_str(), access_legend);
    for (int i = 0; i < 4; i++) {
        file.Append("\nline " + std::to_string(i));
        file.RequestRotation();
    }
    file.Append("\nlast");
    file.Close();

    std::vector<std::string> rotated = rotated_names(dir, "access.log");
    ASSERT_EQ(rotated.size(), 4u);
    std::string all;
    for (const std::string& name : rotated) all += read_file(dir.file(name));
    for (int i = 0; i < 4; i++) EXPECT_NE(all.find("\nline " + std::to_string(i)), std::string::npos);
}

TEST_F(AccessLogFileTest, RequestWhileClosedWaitsForTheFollowingWrite) {
    std::string path = dir.file("access.log");
    AccessLogFile file(path.c_str(), access_legend);
    file.RequestRotation();
    file.Append("\nopens");
    EXPECT_TRUE(rotated_names(dir, "access.log").empty());
    file.Append("\nrotates");
    file.Close();
    EXPECT_EQ(rotated_names(dir, "access.log").size(), 1u);
    EXPECT_EQ(read_file(path), legend_and(access_legend, {"\nrotates"}));
}

TEST_F(AccessLogFileTest, PathWithoutDirectoryIsNeverRotated) {
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof(previous)), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    char name[] = "plain.log";
    AccessLogFile file(name, access_legend);
    file.Append("\none");
    file.RequestRotation();
    file.Append("\ntwo");
    file.Close();
    ASSERT_EQ(chdir(previous), 0);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"plain.log"});
    EXPECT_EQ(read_file(dir.file("plain.log")), legend_and(access_legend, {"\none", "\ntwo"}));
}

// The daemon's wiring: SIGUSR1 reaches both access logs through the signal
// service, and each is rotated at its next record.
TEST_F(AccessLogFileTest, SigusrOneRotatesBothAccessLogs) {
    std::string native = dir.file("native.log");
    std::string extended = dir.file("extended.log");
    snprintf(slogfile, sizeof(slogfile), "%s", native.c_str());
    snprintf(elogfile, sizeof(elogfile), "%s", extended.c_str());
    signal_on_rotation(accesslog_request_rotation);
    signal_setup();

    LogEntry entry;
    relayed_request(entry);
    entry.Write();
    entry.apache_Write();
    raise(SIGUSR1);
    bool rotated = false;
    for (int attempt = 0; attempt < 500 && !rotated; attempt++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        entry.Write();
        entry.apache_Write();
        rotated = rotated_names(dir, "native.log").size() == 1 && rotated_names(dir, "extended.log").size() == 1;
    }
    native_access_log.Close();
    extended_access_log.Close();
    slogfile[0] = elogfile[0] = '\0';
    ASSERT_TRUE(rotated);
    EXPECT_EQ(read_file(native).rfind(access_legend, 0), 0u);
    EXPECT_EQ(read_file(extended).rfind(apache_legend, 0), 0u);
}

}  // namespace
