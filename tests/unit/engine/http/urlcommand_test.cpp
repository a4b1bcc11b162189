// URL commands: taken off host names, Host headers, path segments and
// Referers; the 302 that hands a Referer's commands to a GET; commands put
// back in front of links; the bypass letters; the "template" and
// "profiles" command pages.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/http/header.h"
#include "engine/http/urlcommand.h"
#include "engine/net/connection.h"
#include "engine/pages/command_pages.h"
#include "templates_test_support.h"
#include "test_support.h"

namespace {

// "name" or "name[options]" for each command, as a list.
std::vector<std::string> described(url_command_t** commands) {
    std::vector<std::string> list;
    for (url_command_t** command = commands; command != NULL && *command != NULL; command++)
        list.push_back(std::string((*command)->name) +
                       ((*command)->options != NULL ? std::string("[") + (*command)->options + "]" : ""));
    return list;
}

std::string repeated(const std::string& text, int times) {
    std::string all;
    for (int i = 0; i < times; i++) all += text;
    return all;
}

struct ParseCase {
    std::string text;
    std::vector<std::string> commands;
    std::string rest;
};

TEST(UrlCommandParse, TakesLeadingCommandsOffTheText) {
    const std::string long_name(3000, 'n');
    const std::vector<ParseCase> cases = {
        {"xx--cache.xx--template[blocked].example.com", {"cache", "template[blocked]"}, "example.com"},
        {"XX--Fresh.example.com", {"Fresh"}, "example.com"},
        {"xx--fresh", {}, "xx--fresh"},
        {"example.com", {}, "example.com"},
        {"www.xx--fresh.example.com", {}, "www.xx--fresh.example.com"},
        {"", {}, ""},
        {"xx--bypass[].example.com", {"bypass[]"}, "example.com"},
        {"xx--bypass[-f+k].example.com", {"bypass[-f+k]"}, "example.com"},
        {"xx--unheard[of].example.com", {"unheard[of]"}, "example.com"},
        {"xx--template[a.b].example.com", {"template[a.b]"}, "example.com"},
        {"xx--template[a.b", {"template"}, "b"},
        {"xx--template[a.b]", {}, "xx--template[a.b]"},
        {"xx--name]x[opt.example.com", {"name]x"}, "example.com"},
        {"xx--.example.com", {""}, "example.com"},
        {"xx--fresh.xx--raw", {"fresh"}, "xx--raw"},
        {"xx--fresh.", {"fresh"}, ""},
        {repeated("xx--a.", URL_COMMAND_MAX + 8) + "h", std::vector<std::string>(URL_COMMAND_MAX, "a"),
         repeated("xx--a.", 8) + "h"},
        {"xx--" + long_name + ".h", {long_name}, "h"},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 80));
        char* text = strdup(c.text.c_str());
        url_command_t** commands = url_command_parse(text);
        EXPECT_EQ(c.commands, described(commands));
        EXPECT_EQ(c.commands.empty(), commands == NULL);
        EXPECT_EQ(c.rest, text);
        url_command_free(commands);
        free(text);
    }
    EXPECT_EQ(nullptr, url_command_parse(NULL));
}

TEST(UrlCommandParse, CreateFindAndLog) {
    char text[] = "xx--cache.XX--Template[blocked].example.com";
    url_command_t** commands = url_command_parse(text);
    char* created = url_command_create(commands);
    EXPECT_STREQ("xx--cache.xx--Template[blocked].", created);
    free(created);

    ASSERT_NE(nullptr, url_command_find(commands, "TEMPLATE"));
    EXPECT_STREQ("blocked", url_command_find(commands, "template")->options);
    EXPECT_EQ(nullptr, url_command_find(commands, "fresh"));
    EXPECT_EQ(nullptr, url_command_find(NULL, "fresh"));
    created = url_command_create(NULL);
    EXPECT_STREQ("", created);
    free(created);

    LogCapture log;
    url_command_log(commands);
    EXPECT_EQ(1, log.count("command: cache"));
    EXPECT_EQ(1, log.count("command: Template, options: blocked"));
    url_command_free(commands);
    url_command_free(NULL);
}

struct ExtractCase {
    const char* title;
    std::string request;
    std::vector<std::string> commands;
    // Fields of the request afterwards; NULL for "absent".
    const char* host;
    const char* url;
    const char* file;
    const char* host_header;
    const char* referer;
    int result;
    const char* location;  // of the 302, when the result is 0
};

std::string request_text(const std::string& first_line, const std::vector<std::string>& lines) {
    std::string text = first_line + "\r\n";
    for (const std::string& line : lines) text += line + "\r\n";
    return text + "\r\n";
}

void expect_field(const char* expected, const char* actual, const char* what) {
    if (expected == NULL)
        EXPECT_EQ(nullptr, actual) << what;
    else
        EXPECT_STREQ(expected, actual) << what;
}

TEST(UrlCommandExtract, FromHostsPathsAndReferers) {
    const std::string commanded_referer = "Referer: http://xx--fresh.example.com:8080/p?q=1&r=a_b";
    const char* cleaned_referer = "http://example.com:8080/p?q=1&r=a_b";
    const std::vector<ExtractCase> cases = {
        {"absolute URL", request_text("GET http://xx--fresh.xx--template[blocked].example.com/a HTTP/1.1", {}),
         {"fresh", "template[blocked]"}, "example.com", "http://example.com:80/a", "/a", NULL, NULL, 1, NULL},
        {"CONNECT", request_text("CONNECT xx--https.example.com:443 HTTP/1.1", {}), {"https"}, "example.com",
         "connect://example.com:443/", "/", NULL, NULL, 1, NULL},
        {"Host header", request_text("GET /a HTTP/1.1", {"Host: xx--fresh.example.com"}), {"fresh"}, NULL, NULL, "/a",
         "example.com", NULL, 1, NULL},
        {"first path segment", request_text("GET /xx--fresh.xx--raw./a/b HTTP/1.1", {}), {"fresh", "raw"}, NULL,
         NULL, "/a/b", NULL, NULL, 1, NULL},
        {"encoded path segment", request_text("GET /xx--fresh%2E/a HTTP/1.1", {}), {"fresh"}, NULL, NULL, "/a", NULL,
         NULL, 1, NULL},
        {"path with one segment only", request_text("GET /xx--fresh. HTTP/1.1", {}), {}, NULL, NULL, "/xx--fresh.",
         NULL, NULL, 1, NULL},
        {"path segment beside a Host header", request_text("GET /xx--fresh./a HTTP/1.1", {"Host: example.com"}), {},
         NULL, NULL, "/xx--fresh./a", "example.com", NULL, 1, NULL},
        {"no commands", request_text("GET http://example.com/a HTTP/1.1", {"Referer: http://example.com/r"}), {},
         "example.com", "http://example.com:80/a", "/a", NULL, "http://example.com/r", 1, NULL},
        {"GET without commands of its own follows its Referer",
         request_text("GET http://example.com/x HTTP/1.1", {commanded_referer}), {}, "example.com",
         "http://example.com:80/x", "/x", NULL, cleaned_referer, 0, "http://xx--fresh.example.com:80/x"},
        {"GET by Host header keeps the Host header's port",
         request_text("GET /x HTTP/1.1", {"Host: example.com:8080", commanded_referer}), {}, NULL, NULL, "/x",
         "example.com:8080", cleaned_referer, 0, "http://xx--fresh.example.com:8080/x"},
        {"POST adopts the Referer's commands",
         request_text("POST http://example.com/x HTTP/1.1", {commanded_referer, "Content-Length: 0"}), {"fresh"},
         "example.com", "http://example.com:80/x", "/x", NULL, cleaned_referer, 1, NULL},
        {"GET without any host adopts them", request_text("GET /x HTTP/1.1", {commanded_referer}), {"fresh"}, NULL,
         NULL, "/x", NULL, cleaned_referer, 1, NULL},
        {"own commands win", request_text("GET http://xx--raw.example.com/x HTTP/1.1", {commanded_referer}), {"raw"},
         "example.com", "http://example.com:80/x", "/x", NULL, cleaned_referer, 1, NULL},
        {"encoded commands in the Referer",
         request_text("POST http://example.com/x HTTP/1.1", {"Referer: http://xx--fresh%2Eexample.com/a%20b"}),
         {"fresh"}, "example.com", "http://example.com:80/x", "/x", NULL, "http://example.com/a%20b", 1, NULL},
    };
    for (const ExtractCase& c : cases) {
        SCOPED_TRACE(c.title);
        ClientConnection client;
        client.connection->request = http_header_parse_request(c.request.c_str());
        ASSERT_NE(nullptr, client.connection->request);
        EXPECT_EQ(c.result, url_command_extract(client.connection));
        EXPECT_EQ(c.commands, described(client.connection->url_commands));
        const HEADER* request = client.connection->request;
        expect_field(c.host, request->host, "host");
        expect_field(c.url, request->url, "url");
        expect_field(c.file, request->file, "file");
        expect_field(c.host_header, request->host_header, "Host header");
        expect_field(c.referer, request->referer, "Referer");
        std::string sent = client.received();
        if (c.location == NULL) {
            EXPECT_EQ("", sent);
        } else {
            EXPECT_EQ(std::string("HTTP/1.1 302 Found\r\n"
                                  "Content-Length: 0\r\n"
                                  "Location: ") +
                          c.location +
                          "\r\n"
                          "Connection: keep-alive\r\n"
                          "Proxy-Connection: keep-alive\r\n\r\n",
                      sent);
        }
        url_command_free(client.connection->url_commands);
        client.connection->url_commands = NULL;
    }
}

// The redirect leaves an unread body behind: the client connection must
// not carry another request after it.
TEST(UrlCommandExtract, RedirectOverAnUnreadBodyClosesTheConnection) {
    ClientConnection client;
    client.connection->request = http_header_parse_request(
        request_text("GET http://example.com/x HTTP/1.1", {"Referer: http://xx--fresh.example.com/", "Content-Length: 5"})
            .c_str());
    ASSERT_NE(nullptr, client.connection->request);
    EXPECT_EQ(0, url_command_extract(client.connection));
    EXPECT_EQ(0, client.connection->keepalive_client);
    Answer answer(client.received());
    EXPECT_EQ("close", answer.field("Connection"));
}

TEST(UrlCommandExtract, DropsTheCommandsOfTheRequestBefore) {
    ClientConnection client;
    char text[] = "xx--fresh.";
    client.connection->url_commands = url_command_parse(text);
    client.connection->request = http_header_parse_request(request_text("GET http://example.com/ HTTP/1.1", {}).c_str());
    EXPECT_EQ(1, url_command_extract(client.connection));
    EXPECT_EQ(nullptr, client.connection->url_commands);
}

TEST(UrlCommandAdd, PutsTheCommandsInFrontOfTheLinksHost) {
    ClientConnection client;
    client.connection->request =
        http_header_parse_request(request_text("GET http://example.com:8080/dir/page.html?x=1 HTTP/1.1", {}).c_str());
    char text[] = "xx--fresh.xx--bypass[k].";
    client.connection->url_commands = url_command_parse(text);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"http://other.org/a", "http://xx--fresh.xx--bypass[k].other.org/a"},
        {"/b/c", "http://xx--fresh.xx--bypass[k].example.com:8080/b/c"},
        {"d.html", "http://xx--fresh.xx--bypass[k].example.com:8080/dir/d.html"},
    };
    for (const auto& c : cases) {
        char* link = url_command_add(client.connection, c.first.c_str());
        EXPECT_STREQ(c.second.c_str(), link);
        free(link);
    }
    char* link = url_command_add(client.connection, ("/" + std::string(5000, 'a')).c_str());
    EXPECT_EQ(URL_COMMAND_LINK_MAX, strlen(link));
    free(link);
    url_command_free(client.connection->url_commands);
    client.connection->url_commands = NULL;
}

TEST(BypassOptions, SetAndClearByLetter) {
    const unsigned every_letter = BYPASS_ANTIVIRUS | BYPASS_COOKIEFILTER | BYPASS_DNSBL | BYPASS_EXTERNAL |
                                  BYPASS_URLFILTER | BYPASS_HEADER | BYPASS_ICAP | BYPASS_KEYWORDFILTER |
                                  BYPASS_MIMEFILTER | BYPASS_FORWARDING | BYPASS_REDIRECT | BYPASS_REWRITE;
    struct Case {
        unsigned before;
        const char* options;
        unsigned after;
    };
    const Case cases[] = {
        {BYPASS_URLFILTER, "-f+k", BYPASS_KEYWORDFILTER},
        {BYPASS_LIMITS, "", BYPASS_LIMITS},
        {0, "acdefhikmprw", every_letter},
        {BYPASS_ALL, "-acdefhikmprw", BYPASS_LIMITS | BYPASS_URLBLACKLIST | ~0x3fffu},
        {0, "xyzF+-", 0},
        {0, NULL, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options != NULL ? c.options : "(none)");
        EXPECT_EQ(c.after, bypass_options_apply(c.before, c.options));
    }
    EXPECT_EQ(BYPASS_ICAP, bypass_letter_bit('i'));
    EXPECT_EQ(0u, bypass_letter_bit('z'));
    EXPECT_EQ(0xffffffffu, BYPASS_ALL);
}

TEST(CommandPages, TemplateCommandAnswersWithTheNamedTemplate) {
    ShippedTemplates section;
    struct Case {
        const char* host;
        int result;
        const char* title;
    };
    const Case cases[] = {
        {"xx--template[blocked].example.com", 1, "<title>Page Blocked</title>"},
        {"xx--template.example.com", 1, "<title>Error</title>"},
        {"xx--fresh.example.com", 0, NULL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        ClientConnection client;
        client.connection->request =
            http_header_parse_request(request_text(std::string("GET http://") + c.host + "/ HTTP/1.1", {}).c_str());
        ASSERT_EQ(1, url_command_extract(client.connection));
        EXPECT_EQ(c.result, url_command_template_send(client.connection));
        Answer answer(client.received());
        if (c.title == NULL) {
            EXPECT_EQ("", answer.head);
        } else {
            EXPECT_EQ("HTTP/1.1 200 OK", answer.status_line());
            EXPECT_NE(std::string::npos, answer.body.find(c.title));
        }
        url_command_free(client.connection->url_commands);
        client.connection->url_commands = NULL;
    }
}

TEST(CommandPages, ProfilesPageListsTheProfilesEscaped) {
    ShippedTemplates section;
    ClientConnection client;
    client.connection->request =
        http_header_parse_request(request_text("GET http://example.com/a&b HTTP/1.1", {}).c_str());
    client.connection->profiles.push_back("staff");
    client.connection->profiles.push_back("<i>x</i>");
    show_profiles(client.connection);
    Answer answer(client.received());
    EXPECT_EQ("HTTP/1.1 200 OK", answer.status_line());
    EXPECT_EQ("text/html", answer.field("Content-Type"));
    EXPECT_EQ("no-cache", answer.field("Cache-Control"));
    EXPECT_EQ(std::to_string(answer.body.size()), answer.field("Content-Length"));
    // The document type first and the style sheet in the head: standards mode.
    EXPECT_EQ(0u, answer.body.find("<!DOCTYPE html>\n<html>\n<head>\n"
                                   "<title>Active profiles for example.com/a&amp;b</title>\n<style type=\"text/css\">"));
    EXPECT_NE(std::string::npos, answer.body.find("</style>\n</head>\n<body>\n"));
    EXPECT_NE(std::string::npos,
              answer.body.find("<table class=\"list\">\n<tr><td>staff</td></tr>\n<tr><td>&lt;i&gt;x&lt;/i&gt;</td></tr>\n"));
    EXPECT_EQ(std::string::npos, answer.body.find("No profile is active"));
    EXPECT_EQ(200, client.connection->logentry.status);
    EXPECT_EQ("text/html", client.connection->logentry.mime);
}

TEST(CommandPages, ProfilesPageSaysWhenNoProfileIsActive) {
    ShippedTemplates section;
    ClientConnection client;
    client.connection->request = http_header_parse_request(request_text("GET http://example.com/ HTTP/1.1", {}).c_str());
    show_profiles(client.connection);
    Answer answer(client.received());
    EXPECT_EQ("HTTP/1.1 200 OK", answer.status_line());
    EXPECT_NE(std::string::npos, answer.body.find("<table class=\"list\">\n<tr><td>No profile is active</td></tr>\n"));
}

}  // namespace
