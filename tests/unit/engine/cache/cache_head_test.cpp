// What the header model keeps of repeated and hop-by-hop lines, and what
// the cache keeps of a head: the stored head, its age, the update a
// confirming answer brings, and the conditions of revalidations and of a
// client's own conditional requests. The tables with dates run under
// several time zones.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cache_test_support.h"
#include "core/filebuf.h"
#include "core/global.h"
#include "engine/cache/cache_head.h"
#include "engine/http/header.h"
#include "engine/http/http_date.h"
#include "engine/net/connection.h"
#include "test_support.h"

namespace {

std::string lines(const std::vector<std::string>& all) {
    std::string text;
    for (const std::string& line : all) text += line + "\r\n";
    return text + "\r\n";
}

std::string serialised(const HEADER* head, int mode) {
    CONNECTION_T* connection = connection_new();
    connection->keepalive_client = 1;
    Filebuf buf;
    header_send_filebuf(&buf, head, connection, mode);
    connection_free(connection);
    return std::string(buf.data, static_cast<size_t>(buf.size));
}

// ---- repeated lines ----

struct ListRow {
    const char* lines;
    char* HEADER::*field;
    const char* value;  // NULL: absent
};

const ListRow LIST_ROWS[] = {
    {"Cache-Control: max-age=3600\r\nCache-Control: no-store\r\n", &HEADER::cache_control, "max-age=3600, no-store"},
    {"Cache-Control: no-store\r\nCache-Control: max-age=3600\r\n", &HEADER::cache_control, "no-store, max-age=3600"},
    {"Cache-Control: private\r\nX-A: 1\r\nCache-Control: max-age=60 \r\n", &HEADER::cache_control,
     "private, max-age=60"},
    {"Accept-Encoding: gzip\r\nAccept-Encoding: br\r\n", &HEADER::accept_encoding, "gzip, br"},
    {"Via: 1.1 a\r\nVia: 1.1 b\r\n", &HEADER::via, "1.1 a, 1.1 b"},
    {"Content-Encoding: gzip\r\nContent-Encoding: br\r\n", &HEADER::content_encoding, "gzip, br"},
    {"X-Forwarded-For: 10.0.0.1\r\nX-Forwarded-For: 10.0.0.2\r\n", &HEADER::x_forwarded_for, "10.0.0.1, 10.0.0.2"},
    // A single value field keeps the later line, as before.
    {"Location: /a\r\nLocation: /b\r\n", &HEADER::location, "/b"},
};

TEST(RepeatedLines, ListFieldsAreOneList) {
    for (const ListRow& row : LIST_ROWS) {
        Head head = response_head(row.lines);
        ASSERT_NE(nullptr, head.get()) << row.lines;
        EXPECT_STREQ(row.value, head.get()->*(row.field)) << row.lines;
    }
}

TEST(RepeatedLines, BothCacheControlValuesReachTheClient) {
    Head head = response_head("Cache-Control: no-store\r\nCache-Control: max-age=3600\r\nContent-Length: 0\r\n");
    ASSERT_NE(nullptr, head.get());
    std::string written = serialised(head.get(), HEADER_SEND_CLIENT);
    EXPECT_NE(std::string::npos, written.find("\r\nCache-Control: no-store, max-age=3600\r\n")) << written;
}

// ---- hop-by-hop lines ----

struct HopRow {
    const char* lines;
    std::vector<const char*> kept;     // lines written again
    std::vector<const char*> dropped;  // names never written again
};

const HopRow HOP_ROWS[] = {
    {"Connection: a, b\r\nA: 1\r\nB: 2\r\nC: 3\r\n", {"C: 3"}, {"A:", "B:"}},
    {"Connection: close\r\nConnection: X-Secret\r\nX-Secret: s\r\nX-Other: o\r\n", {"X-Other: o"}, {"X-Secret:"}},
    {"Keep-Alive: timeout=5\r\nTE: trailers\r\nTrailer: X-Sum\r\nUpgrade: h2c\r\nX-Other: o\r\n", {"X-Other: o"},
     {"Keep-Alive:", "TE:", "Trailer:", "Upgrade:"}},
    // A field the proxy writes from its own record goes too when named.
    {"Connection: Referer\r\nReferer: http://r/\r\n", {}, {"Referer:"}},
    // Naming the framing does not drop it: both ends must frame alike.
    {"Connection: Content-Length\r\nContent-Length: 5\r\n", {"Content-Length: 5"}, {}},
};

TEST(HopByHopLines, AreNotPassedOnInEitherDirection) {
    for (const HopRow& row : HOP_ROWS) {
        std::string request_text = std::string("GET http://h/ HTTP/1.1\r\n") + row.lines + "\r\n";
        HEADER* request = http_header_parse_request(request_text.c_str());
        ASSERT_NE(nullptr, request) << row.lines;
        Head response = response_head(row.lines);
        ASSERT_NE(nullptr, response.get()) << row.lines;
        struct Side {
            const HEADER* head;
            int mode;
        } sides[] = {{request, HEADER_SEND_ORIGIN}, {request, HEADER_SEND_PROXY}, {response.get(), HEADER_SEND_CLIENT}};
        for (const Side& side : sides) {
            std::string written = serialised(side.head, side.mode);
            for (const char* kept : row.kept)
                EXPECT_NE(std::string::npos, written.find(std::string("\r\n") + kept + "\r\n")) << written;
            for (const char* dropped : row.dropped)
                EXPECT_EQ(std::string::npos, written.find(std::string("\r\n") + dropped)) << written;
        }
        http_header_free(request);
    }
}

// ---- ages ----

struct AgeRow {
    const char* value;
    int64_t seconds;
};

const AgeRow AGE_ROWS[] = {
    {"7200", 7200}, {" 7200 ", 7200}, {"0", 0}, {"100, 200", 100}, {"-5", -1}, {"", -1},
    {"abc", -1},    {"1.5", -1},      {"99999999999999999999", AGE_CEILING},
};

TEST(StoredAge, ValuesReadAsACacheMust) {
    for (const AgeRow& row : AGE_ROWS) EXPECT_EQ(row.seconds, age_value_parse(row.value)) << row.value;
    EXPECT_EQ(-1, age_value_parse(NULL));
}

struct ArrivalRow {
    const char* lines;
    int64_t date_before_arrival;  // -1: no Date line
    int64_t under_way;            // seconds between request and arrival
    int64_t age;
};

const ArrivalRow ARRIVAL_ROWS[] = {
    {"Age: 7200\r\n", -1, 0, 7200},
    {"Age: 7200\r\n", -1, 3, 7203},
    {"", -1, 2, 2},
    // A Date further back than Age says: the Date counts.
    {"Age: 10\r\n", 100, 0, 100},
    {"Age: 10\r\n", 5, 1, 11},
    // A Date ahead of the proxy's clock makes nothing younger than zero.
    {"", -50, 0, 0},
};

TEST(StoredAge, AnAnswersAgeOnArrival) {
    for (const char* zone : TEST_TIME_ZONES) {
        TimeZoneScope scope(zone);
        time_t arrived = 1700000000 + gmtoffset;
        for (const ArrivalRow& row : ARRIVAL_ROWS) {
            std::string text = row.lines;
            if (row.date_before_arrival != -1)
                text += "Date: " + http_date_format(arrived - row.date_before_arrival) + "\r\n";
            Head head = response_head(text);
            ASSERT_NE(nullptr, head.get()) << text;
            EXPECT_EQ(row.age, age_on_arrival(head.get(), arrived - row.under_way, arrived)) << zone << ": " << text;
        }
    }
}

// ---- the stored head ----

TEST(StoredHead, KeepsTheEndToEndLinesWithItsDateAndAge) {
    for (const char* zone : TEST_TIME_ZONES) {
        TimeZoneScope scope(zone);
        time_t arrived = 1700000000 + gmtoffset;
        Head response(http_header_parse_response(lines({"HTTP/1.1 200 Fine", "Connection: keep-alive, X-Hop",
                                                        "X-Hop: 1", "Keep-Alive: timeout=5", "Content-Length: 3",
                                                        "Age: 50", "ETag: \"v1\"", "Cache-Control: max-age=60"})
                                                     .c_str()),
                      http_header_free);
        ASSERT_NE(nullptr, response.get());
        // No Date from the server: the moment it arrived.
        EXPECT_EQ(lines({"HTTP/1.1 200 Fine", "Content-Length: 3", "ETag: \"v1\"", "Cache-Control: max-age=60",
                         "Date: " + http_date_format(arrived), "Age: 52"}),
                  stored_head_text(response.get(), 52, arrived))
            << zone;
    }
    // The server's own Date stays; one that is no date is replaced.
    Head dated = response_head("Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n");
    EXPECT_EQ(lines({"HTTP/1.1 200 OK", "Date: Sun, 06 Nov 1994 08:49:37 GMT", "Age: 0"}),
              stored_head_text(dated.get(), 0, 1700000000));
    Head undated = response_head("Date: yesterday\r\n");
    EXPECT_EQ(lines({"HTTP/1.1 200 OK", "Date: " + http_date_format(1700000000), "Age: 0"}),
              stored_head_text(undated.get(), 0, 1700000000));
}

TEST(StoredHead, UpdatedByTheAnswerThatConfirmedIt) {
    std::string stored = lines({"HTTP/1.1 200 OK", "Content-Type: text/plain", "Content-Length: 10",
                                "Cache-Control: max-age=1", "ETag: \"v1\"", "X-Old: kept",
                                "Date: Sun, 06 Nov 1994 08:49:37 GMT", "Age: 30"});
    Head confirming(http_header_parse_response(lines({"HTTP/1.1 304 Not Modified", "Cache-Control: max-age=600",
                                                      "Expires: Sun, 06 Nov 1994 09:49:37 GMT",
                                                      "Date: Sun, 06 Nov 1994 09:00:00 GMT", "Content-Length: 0",
                                                      "Connection: X-Hop", "X-Hop: 1", "Age: 3"})
                                                   .c_str()),
                    http_header_free);
    ASSERT_NE(nullptr, confirming.get());
    EXPECT_EQ(lines({"HTTP/1.1 200 OK", "Content-Type: text/plain", "Content-Length: 10", "ETag: \"v1\"",
                     "X-Old: kept", "Cache-Control: max-age=600", "Expires: Sun, 06 Nov 1994 09:49:37 GMT",
                     "Date: Sun, 06 Nov 1994 09:00:00 GMT", "Age: 4"}),
              stored_head_updated(stored, confirming.get(), 4, 1700000000));
    EXPECT_EQ("", stored_head_updated("garbage", confirming.get(), 4, 1700000000));
}

// ---- revalidation and the client's own conditions ----

struct RevalidationRow {
    const char* stored_lines;
    const char* if_modified_since;  // NULL: none sent
    const char* if_none_match;      // NULL: none sent
};

const RevalidationRow REVALIDATION_ROWS[] = {
    {"Last-Modified: Mon, 01 Jan 2018 10:00:00 GMT\r\nDate: Tue, 02 Jan 2018 10:00:00 GMT\r\n",
     "Mon, 01 Jan 2018 10:00:00 GMT", NULL},
    {"Date: Tue, 02 Jan 2018 10:00:00 GMT\r\n", "Tue, 02 Jan 2018 10:00:00 GMT", NULL},
    {"ETag: W/\"v1\"\r\nLast-Modified: Mon, 01 Jan 2018 10:00:00 GMT\r\n", "Mon, 01 Jan 2018 10:00:00 GMT",
     "W/\"v1\""},
    {"ETag: \"v1\"\r\n", NULL, "\"v1\""},
    {"Last-Modified: last week\r\n", NULL, NULL},
};

TEST(Revalidation, AsksWithTheStoredValidators) {
    for (const RevalidationRow& row : REVALIDATION_ROWS) {
        Head stored = response_head(row.stored_lines);
        Head request = request_head("GET http://h/a HTTP/1.1",
                                    "If-None-Match: \"client\"\r\nIf-Modified-Since: Sat, 01 Jan 2000 00:00:00 GMT\r\n");
        ASSERT_NE(nullptr, stored.get());
        ASSERT_NE(nullptr, request.get());
        bool asked = revalidation_conditions(request.get(), stored.get());
        EXPECT_EQ(row.if_modified_since != NULL || row.if_none_match != NULL, asked) << row.stored_lines;
        EXPECT_STREQ(row.if_modified_since, request->if_modified_since) << row.stored_lines;
        EXPECT_STREQ(row.if_none_match, header_line_value(request.get(), "If-None-Match")) << row.stored_lines;
        EXPECT_EQ(row.if_none_match != NULL ? 1 : 0, header_line_count(request.get(), "If-None-Match"))
            << row.stored_lines;
    }
}

struct ConditionRow {
    const char* request_lines;
    const char* stored_lines;
    bool not_modified;
};

const ConditionRow CONDITION_ROWS[] = {
    {"If-None-Match: \"v1\"\r\n", "ETag: \"v1\"\r\n", true},
    {"If-None-Match: \"v0\", \"v1\"\r\n", "ETag: \"v1\"\r\n", true},
    {"If-None-Match: \"v0\"\r\nIf-None-Match: W/\"v1\"\r\n", "ETag: \"v1\"\r\n", true},
    {"If-None-Match: \"v1\"\r\n", "ETag: W/\"v1\"\r\n", true},
    {"If-None-Match: *\r\n", "ETag: \"v1\"\r\n", true},
    {"If-None-Match: \"v2\"\r\n", "ETag: \"v1\"\r\n", false},
    {"If-None-Match: \"a,b\"\r\n", "ETag: \"a,b\"\r\n", true},
    {"If-None-Match: \"v1\"\r\n", "", false},
    // If-None-Match decides alone when it is there.
    {"If-None-Match: \"v2\"\r\nIf-Modified-Since: Tue, 02 Jan 2018 10:00:00 GMT\r\n",
     "ETag: \"v1\"\r\nLast-Modified: Mon, 01 Jan 2018 10:00:00 GMT\r\n", false},
    {"If-Modified-Since: Mon, 01 Jan 2018 10:00:00 GMT\r\n", "Last-Modified: Mon, 01 Jan 2018 10:00:00 GMT\r\n", true},
    {"If-Modified-Since: Mon, 01 Jan 2018 09:59:59 GMT\r\n", "Last-Modified: Mon, 01 Jan 2018 10:00:00 GMT\r\n",
     false},
    {"If-Modified-Since: Tue, 02 Jan 2018 10:00:00 GMT\r\n", "Date: Mon, 01 Jan 2018 10:00:00 GMT\r\n", true},
    {"If-Modified-Since: not a date\r\n", "Last-Modified: Mon, 01 Jan 2018 10:00:00 GMT\r\n", false},
    {"", "ETag: \"v1\"\r\nLast-Modified: Mon, 01 Jan 2018 10:00:00 GMT\r\n", false},
};

TEST(ClientConditions, MetByTheStoredAnswer) {
    for (const char* zone : TEST_TIME_ZONES) {
        TimeZoneScope scope(zone);
        for (const ConditionRow& row : CONDITION_ROWS) {
            Head request = request_head("GET http://h/a HTTP/1.1", row.request_lines);
            Head stored = response_head(row.stored_lines);
            ASSERT_NE(nullptr, request.get());
            ASSERT_NE(nullptr, stored.get());
            EXPECT_EQ(row.not_modified, not_modified_for(request.get(), stored.get()))
                << zone << ": " << row.request_lines << " / " << row.stored_lines;
        }
    }
}

}  // namespace
