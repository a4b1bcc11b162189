// The feature skeleton at work: a test-only feature of one folder, one row
// and its schema entries, whose one handler runs at its road point for each
// request of a kept-alive connection, with its request slot reset between
// the two.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <string>
#include <vector>

#include "app/features.h"
#include "config_test_support.h"
#include "core/mem.h"
#include "core/threads.h"
#include "engine/net/connection.h"
#include "engine/net/socket.h"
#include "engine/road/processors.h"
#include "engine/road/road.h"
#include "http_double.h"
#include "probe.h"
#include "test_support.h"

namespace {

// The rights a proxy request needs, as an access rule would give them.
int grant_proxy_rights(CONNECTION_T* connection, Filebuf*) {
    connection->access_flags = ACCESS_PROXY_REQUEST;
    return 0;
}

// The number of times `needle` occurs in `text`.
size_t occurrences(const std::string& text, const std::string& needle) {
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) count++;
    return count;
}

class ProbeFeature : public ::testing::Test {
protected:
    ProbeFeature() : schema(schema_text({probe_schema()})) {
        features_build(&PROBE_ROW, 1);
        processors.Add(grant_proxy_rights, PROCESS_AUTH);
    }
    ~ProbeFeature() override {
        processors.Remove(grant_proxy_rights);
        delete probe_section;
        probe_section = NULL;
    }

    // A client connection whose client is a socket pair: the far end is
    // returned in *peer.
    static CONNECTION_T* client_connection(int* peer) {
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) abort();
        CONNECTION_T* connection = connection_new();
        connection->client = new Socket(ends[0]);
        connection->client_ip = xstrdup("127.0.0.1");
        connection->interface_ip = xstrdup("127.0.0.1");
        connection->interface_port = 1;
        *peer = ends[1];
        return connection;
    }

    SchemaScope schema;
};

TEST_F(ProbeFeature, TheRowBuildsTheSectionThatAttachesItsHandler) {
    ASSERT_NE(nullptr, probe_section);
    EXPECT_TRUE(probe_section->registered());
    EXPECT_TRUE(probe_section->enabled());
    EXPECT_TRUE(road_attached(ROAD_LIMITS_CHECK));
    EXPECT_EQ((std::vector<std::string>{"enabled"}), probe_section->layout_get().global_names);
}

TEST_F(ProbeFeature, ItsHandlerRunsAtItsPointAndItsSlotIsResetBetweenRequests) {
    HttpDouble origin([](const HttpDouble::Request& request) {
        return http_answer(200, request.head.substr(0, request.head.find(" HTTP/")));
    });
    std::string base = "http://127.0.0.1:" + std::to_string(origin.port);
    std::string host = "Host: 127.0.0.1:" + std::to_string(origin.port) + "\r\n";
    int peer = -1;
    CONNECTION_T* connection = client_connection(&peer);
    // Both requests wait in the client socket: the worker serves the
    // second on the same connection, and closes it after (its client asks).
    send_all(peer, "GET " + base + "/one HTTP/1.1\r\n" + host + "\r\n" + "GET " + base + "/two HTTP/1.1\r\n" + host +
                       "Connection: close\r\n\r\n");
    ASSERT_GE(thread_create(process_entry, connection), 0);
    std::string answers = receive_all(peer);
    close(peer);

    EXPECT_EQ(2u, occurrences(answers, "HTTP/1.1 200 ")) << answers;
    EXPECT_EQ(2u, origin.requests().size());
    std::vector<ProbeVisit> visits = probe_section->visits_get();
    ASSERT_EQ(2u, visits.size());
    EXPECT_EQ(ROAD_LIMITS_CHECK, visits[0].point);
    EXPECT_EQ(base + "/one", visits[0].url);
    EXPECT_EQ(0, visits[0].runs_before);
    EXPECT_EQ(ROAD_LIMITS_CHECK, visits[1].point);
    EXPECT_EQ(base + "/two", visits[1].url);
    EXPECT_EQ(0, visits[1].runs_before) << "the slot kept the first request's count";
}

TEST_F(ProbeFeature, ASlotIsMadeOnFirstUseAndResetWithTheRequest) {
    int peer = -1;
    CONNECTION_T* connection = client_connection(&peer);
    request_slot<ProbeRequest>(connection).runs = 3;
    EXPECT_EQ(3, request_slot<ProbeRequest>(connection).runs) << "the same slot again";
    connection_request_end(connection);
    EXPECT_EQ(0, request_slot<ProbeRequest>(connection).runs);
    net_close(connection);
    close(peer);
}

}  // namespace
