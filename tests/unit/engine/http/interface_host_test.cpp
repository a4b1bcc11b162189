#include "engine/http/interface_host.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "engine/http/header.h"

namespace {

TEST(InterfaceNaming, Table) {
    const struct {
        const char* head;
        InterfaceNaming expected;
    } cases[] = {
        {"GET http://corvadine.lan/config HTTP/1.1\r\n\r\n", INTERFACE_BY_HOST},
        {"GET http://CORVADINE.LAN/ HTTP/1.1\r\n\r\n", INTERFACE_BY_HOST},
        {"GET http://corvadine.lan.example/ HTTP/1.1\r\n\r\n", INTERFACE_NOT_NAMED},
        {"GET http://example.org/corvadine.lan/ HTTP/1.1\r\n\r\n", INTERFACE_NOT_NAMED},
        {"GET /corvadine.lan HTTP/1.1\r\nHost: example.org\r\n\r\n", INTERFACE_BY_PATH},
        {"GET /Corvadine.Lan/config HTTP/1.1\r\n\r\n", INTERFACE_BY_PATH},
        {"GET /corvadine.lanx/stats HTTP/1.1\r\n\r\n", INTERFACE_BY_PATH},
        {"GET /corvadine.la HTTP/1.1\r\n\r\n", INTERFACE_NOT_NAMED},
        {"GET /stats HTTP/1.1\r\nHost: corvadine.lan\r\n\r\n", INTERFACE_BY_HOST_HEADER},
        {"GET /stats HTTP/1.1\r\nHost: Corvadine.LAN\r\n\r\n", INTERFACE_BY_HOST_HEADER},
        {"GET /stats HTTP/1.1\r\nHost: corvadine.lan:80\r\n\r\n", INTERFACE_NOT_NAMED},
        {"GET /stats HTTP/1.1\r\nHost: example.org\r\n\r\n", INTERFACE_NOT_NAMED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head);
        HEADER* request = http_header_parse_request(c.head);
        ASSERT_NE(nullptr, request);
        EXPECT_EQ(c.expected, interface_naming(request));
        http_header_free(request);
    }
    EXPECT_EQ(INTERFACE_NOT_NAMED, interface_naming(NULL));
}

}  // namespace
