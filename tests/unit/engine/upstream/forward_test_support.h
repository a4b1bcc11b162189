#pragma once
// The forwarding tests' pieces: the section on the shipped schema with the
// general section naming the proxy "proxy.test", upstream entries written
// with only the fields a case is about, and connections carrying one parsed
// request.

#include <memory>
#include <string>

#include "config/document.h"
#include "core/mem.h"
#include "engine/http/header.h"
#include "engine/net/connection.h"
#include "engine/settings/general.h"
#include "engine/upstream/forward.h"
#include "engine/upstream/route.h"
#include "shipped_sections_support.h"

// Every field an entry needs to load without a flaw: an enabled HTTP
// upstream without ICP for every request kind and profile, on port -1.
inline const ElementTexts& upstream_defaults() {
    static const ElementTexts defaults = {
        {"enabled", "true"}, {"comment", ""},   {"profiles", ""}, {"host", ""},
        {"username", ""},    {"password", ""},  {"domain", ""},   {"port", "-1"},
        {"icp", "none"},     {"icpport", "0"},  {"type", "http"}, {"protocols", "http,ftp,connect"},
    };
    return defaults;
}

inline std::string upstream(const ElementTexts& values) {
    return xml_element("upstream", element_texts_merge(upstream_defaults(), values));
}

// The section element: forwarding on, CARP as asked, then the entries.
inline std::string forward_document(const std::string& entries, bool carp = false, unsigned modulus = 0) {
    return section_document("forward", std::string("<enabled>true</enabled><carp>") + (carp ? "true" : "false") +
                                           "</carp><carp_modulus>" + std::to_string(modulus) + "</carp_modulus>" +
                                           entries);
}

// A connection from 127.0.0.1 through 127.0.0.1 carrying the request (the
// head's text without its blank line).
class RequestConnection {
public:
    explicit RequestConnection(const std::string& request_line, const std::string& profiles = "")
        : connection(connection_new()) {
        connection->client_ip = xstrdup("127.0.0.1");
        connection->interface_ip = xstrdup("127.0.0.1");
        connection->profiles = StringList(profiles, ',');
        connection->request = http_header_parse_request((request_line + "\r\n\r\n").c_str());
        EXPECT_NE(nullptr, connection->request) << request_line;
    }
    ~RequestConnection() {
        http_header_free(connection->request);
        connection_free(connection);
    }
    RequestConnection(const RequestConnection&) = delete;
    RequestConnection& operator=(const RequestConnection&) = delete;

    CONNECTION_T* get() const { return connection; }
    CONNECTION_T* operator->() const { return connection; }

private:
    CONNECTION_T* connection;
};

class ForwardTest : public ::testing::Test {
protected:
    ForwardTest() {
        auto doc = parse_xml(section_document("general", "<hostname>proxy.test</hostname>"));
        general.load(doc.get(), LOAD_REPLACE);
        general_section = &general;
        forward_section = &forward;
    }
    ~ForwardTest() override {
        forward_section = NULL;
        general_section = NULL;
    }

    void load(const std::string& document) {
        auto doc = parse_xml(document);
        ASSERT_EQ(0, forward.load(doc.get(), LOAD_REPLACE)) << document;
    }

    // The host the road's decision named, or "direct".
    std::string decide(const RequestConnection& connection) {
        route_choose(connection.get());
        if (connection->forward_type == FORWARD_DIRECT) return "direct";
        return connection->proxy_host != NULL ? connection->proxy_host : "(no host)";
    }

    ShippedSchema schema;
    GeneralSection general;
    ForwardSection forward;
};
