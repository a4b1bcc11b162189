#pragma once
// Shared by the template and URL-command tests: a connection whose client
// is one end of a socketpair, what the client received split into head and
// body, and the template section built from the shipped schema.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/http/header.h"
#include "engine/net/connection.h"
#include "engine/net/socket.h"
#include "engine/pages/templates.h"
#include "shipped_sections_support.h"

// A connection whose client socket is one end of a socketpair; the test
// reads what the proxy sent from the other end.
class ClientConnection {
public:
    ClientConnection() : connection(connection_new()) {
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) abort();
        connection->client = new Socket(ends[0]);
        peer = ends[1];
        connection->keepalive_client = 1;
    }
    ~ClientConnection() {
        delete connection->client;
        connection->client = NULL;
        if (connection->request != NULL) http_header_free(connection->request);
        connection_free(connection);
        close(peer);
    }
    ClientConnection(const ClientConnection&) = delete;
    ClientConnection& operator=(const ClientConnection&) = delete;

    // Every byte sent so far (the proxy flushes before it returns).
    std::string received() const {
        std::string bytes;
        char block[65536];
        ssize_t got;
        while ((got = recv(peer, block, sizeof(block), MSG_DONTWAIT)) > 0) bytes.append(block, static_cast<size_t>(got));
        return bytes;
    }

    CONNECTION_T* connection;
    int peer;
};

// An answer split at its blank line.
struct Answer {
    explicit Answer(const std::string& bytes) {
        size_t end = bytes.find("\r\n\r\n");
        head = end == std::string::npos ? bytes : bytes.substr(0, end + 4);
        body = end == std::string::npos ? "" : bytes.substr(end + 4);
    }
    // The value of the first head line of that name, "" when absent.
    std::string field(const std::string& name) const {
        size_t at = head.find("\r\n" + name + ": ");
        if (at == std::string::npos) return "";
        size_t start = at + name.size() + 4;
        return head.substr(start, head.find("\r\n", start) - start);
    }
    std::string status_line() const { return head.substr(0, head.find("\r\n")); }

    std::string head;
    std::string body;
};

// The template section from the shipped schema, set as the global section
// while it lives, loaded with a directory and rule elements.
class ShippedTemplates {
public:
    ShippedTemplates() : section(new TemplateSection), previous(template_section) {
        template_section = section.get();
    }
    ~ShippedTemplates() { template_section = previous; }

    // Loads the section; 0 flawed values expected.
    void load(const std::string& directory, const std::vector<std::string>& rules) {
        std::string content = "<directory>" + directory + "</directory>";
        for (const std::string& rule : rules) content += rule;
        std::string text = section_document("templates", content);
        auto document = parse_xml(text);
        ASSERT_EQ(0, section->load(document.get(), 1)) << text;
    }

private:
    ShippedSchema schema;
    std::unique_ptr<TemplateSection> section;
    TemplateSection* previous;
};

// One rule element of the section.
struct RuleSpec {
    std::string name;
    std::string file;
    std::string profiles = "";
    int code = -1;
    std::string type = "file";
    bool parse = true;
    std::string mimetype = "text/html";
    bool enabled = true;
};

inline std::string rule_element(const RuleSpec& rule) {
    return xml_element("template", {{"enabled", rule.enabled ? "true" : "false"},
                                    {"comment", ""},
                                    {"profiles", rule.profiles},
                                    {"name", rule.name},
                                    {"file", rule.file},
                                    {"mimetype", rule.mimetype},
                                    {"code", std::to_string(rule.code)},
                                    {"type", rule.type},
                                    {"parse", rule.parse ? "true" : "false"}});
}
