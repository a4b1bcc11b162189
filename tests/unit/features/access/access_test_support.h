#pragma once
// The access tests run the section on the shipped schema, with a general
// section that names the realm and the built-in template pages, over a connection from 10.0.0.5 to the
// listener 127.0.0.1:8080.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "config/document.h"
#include "core/base64.h"
#include "core/filebuf.h"
#include "core/global.h"
#include "core/mem.h"
#include "core/options.h"
#include "engine/http/header.h"
#include "engine/net/connection.h"
#include "engine/pages/templates.h"
#include "engine/settings/general.h"
#include "features/access/access.h"
#include "features/access/password_cache.h"
#include "shipped_sections_support.h"

constexpr const char ALL_RIGHTS[] = "interface,proxy_request,origin_request,host_header,connect,bypass,url_commands";

const ElementTexts ACCESS_RULE_DEFAULTS = {{"enabled", "true"}, {"verbose", "false"}, {"rights", ALL_RIGHTS}};

inline std::string allow_rule(const ElementTexts& values) {
    return xml_element("allow", element_texts_merge(ACCESS_RULE_DEFAULTS, values));
}
inline std::string deny_rule(const ElementTexts& values) {
    return xml_element("deny", element_texts_merge(ACCESS_RULE_DEFAULTS, values));
}

// "Basic " and the base64 of "user:password".
inline std::string basic_credentials(const std::string& user_colon_password) {
    std::string encoded(4 * ((user_colon_password.size() + 2) / 3) + 1, '\0');
    to64frombits(reinterpret_cast<unsigned char*>(&encoded[0]),
                 reinterpret_cast<const unsigned char*>(user_colon_password.data()), user_colon_password.size());
    return "Basic " + std::string(encoded.c_str());
}

// A fresh process-wide credential cache of `size` buckets while it lives
// (none for a size below 1); the cache is consulted again afterwards.
class ScopedPasswordCache {
public:
    explicit ScopedPasswordCache(int size) : saved(global->password_cache) {
        global->password_cache = password_cache_create(size);
    }
    ~ScopedPasswordCache() {
        password_cache_destroy(global->password_cache);
        global->password_cache = saved;
        authflag = 0;
    }
    ScopedPasswordCache(const ScopedPasswordCache&) = delete;
    ScopedPasswordCache& operator=(const ScopedPasswordCache&) = delete;

private:
    PASSWORD_CACHE_TABLE* saved;
};

class AccessTest : public ::testing::Test {
protected:
    AccessTest() : connection(connection_new()) {
        auto doc = parse_xml(section_document("general", "<hostname>proxy.example.org</hostname>"));
        general.load(doc.get(), LOAD_REPLACE);
        general_section = &general;
        access_section = &access;
        template_section = &templates;
        connection->client_ip = xstrdup("10.0.0.5");
        connection->interface_ip = xstrdup("127.0.0.1");
        connection->interface_port = 8080;
        connection->body = new Filebuf;
        request("GET http://www.example.org/ HTTP/1.1\r\nHost: www.example.org\r\n\r\n");
    }
    ~AccessTest() override {
        access_section = NULL;
        template_section = NULL;
        general_section = NULL;
        forget_request();
        delete connection->body;
        connection_free(connection);
    }

    // The policy and the rules, given as allow and deny item elements.
    void rules(int policy, const std::string& items) {
        auto doc = parse_xml(section_document("access", "<policy>" + std::to_string(policy) + "</policy>" + items));
        ASSERT_EQ(0, access.load(doc.get(), LOAD_REPLACE));
    }

    // A new request on the connection, as the road begins one: no response
    // yet, no rights, no profiles.
    void request(const std::string& head) {
        forget_request();
        connection->request = http_header_parse_request(head.c_str());
        ASSERT_NE(nullptr, connection->request) << head;
        connection->access_flags = 0;
        connection->profiles.clear();
    }
    // A proxy request carrying Proxy-Authorization with this value.
    void request_with_credentials(const std::string& value) {
        request("GET http://www.example.org/ HTTP/1.1\r\nHost: www.example.org\r\nProxy-Authorization: " + value +
                "\r\n\r\n");
    }

    // A proxy request with Basic credentials, run through the stage.
    int attempt(const std::string& user_colon_password) {
        request_with_credentials(basic_credentials(user_colon_password));
        return access_auth(connection, nullptr);
    }

    // The response head as the client would receive it.
    std::string response_text() {
        Filebuf buf;
        header_send_filebuf(&buf, connection->response, connection, HEADER_SEND_CLIENT);
        return content(buf);
    }
    std::string label() const { return connection->username != NULL ? connection->username : ""; }

    ShippedSchema schema;
    GeneralSection general;
    TemplateSection templates;
    AccessSection access;
    CONNECTION_T* connection;

private:
    void forget_request() {
        http_header_free(connection->request);
        http_header_free(connection->response);
        connection->request = NULL;
        connection->response = NULL;
    }
};
