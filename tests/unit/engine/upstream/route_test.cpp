// The forwarding decision: a fresh direct route for every attempt, the
// upstream and its credentials of an earlier decision forgotten, and the
// registered chooser's word taken.
#include <gtest/gtest.h>

#include <cstring>

#include "core/mem.h"
#include "engine/net/connection.h"
#include "engine/upstream/route.h"

namespace {

void choose_socks5(CONNECTION_T* connection) {
    connection->forward_type = FORWARD_SOCKS5;
    connection->proxy_host = xstrdup("socks.test");
    connection->proxy_port = 1080;
    connection->proxy_user = xstrdup("bob");
}

struct ChooserScope {
    explicit ChooserScope(route_chooser_t chooser) { route_chooser_set(chooser); }
    ~ChooserScope() { route_chooser_set(NULL); }
};

TEST(Route, AnEarlierUpstreamAndItsCredentialsAreForgotten) {
    CONNECTION_T* connection = connection_new();
    connection->forward_type = FORWARD_HTTP;
    connection->proxy_host = xstrdup("first.test");
    connection->proxy_port = 3128;
    connection->proxy_user = xstrdup("alice");
    connection->proxy_password = xstrdup("secret");
    connection->proxy_domain = xstrdup("CORP");
    connection->proxy_authorization = xstrdup("Basic YWxpY2U6c2VjcmV0");
    {
        ChooserScope scope(choose_socks5);
        route_choose(connection);
    }
    EXPECT_EQ(FORWARD_SOCKS5, connection->forward_type);
    EXPECT_STREQ("socks.test", connection->proxy_host);
    EXPECT_EQ(1080, connection->proxy_port);
    EXPECT_STREQ("bob", connection->proxy_user);
    EXPECT_EQ(nullptr, connection->proxy_password);
    EXPECT_EQ(nullptr, connection->proxy_domain);
    EXPECT_EQ(nullptr, connection->proxy_authorization);

    route_choose(connection);  // no chooser: direct, nothing kept
    EXPECT_EQ(FORWARD_DIRECT, connection->forward_type);
    EXPECT_EQ(nullptr, connection->proxy_host);
    EXPECT_EQ(nullptr, connection->proxy_user);
    connection_free(connection);
}

}  // namespace
