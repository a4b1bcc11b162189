// Template pages: which page a name gives (rule by profile, file, built-in,
// the plain page in place of a missing one, whose status counts), how
// placeholders are filled and escaped, and the exact answer a client gets.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "config/document.h"
#include "core/filebuf.h"
#include "engine/net/connection.h"
#include "engine/pages/templates.h"
#include "templates_test_support.h"
#include "test_support.h"

namespace {

// A scratch directory with the template files the rules name.
class TemplateFiles {
public:
    TemplateFiles() {
        write_file(dir.file("staff.html"), "<p>staff page for @URL@</p>");
        write_file(dir.file("abs.html"), "<p>absolute</p>");
        write_file(dir.file("fill.txt"), "[@URL@] [@@] [@MISSING@]");
        write_file(dir.file("sheet.css"), "@media screen { b { color: red } }\n");
    }
    std::string path() const { return dir.path(); }
    std::string file(const std::string& name) const { return dir.file(name); }

private:
    ScratchDir dir;
};

struct SelectionCase {
    const char* title;
    std::vector<RuleSpec> rules;
    std::vector<std::string> profiles;
    const char* name;
    int caller_status;
    int status;
    const char* content_type;
    const char* body_fragment;
};

std::vector<SelectionCase> selection_cases(const TemplateFiles& files) {
    std::string too_long(TEMPLATE_PATH_MAX, 'x');
    return {
        {"built-in page", {}, {}, "blocked", 404, 404, "text/html", "Page Blocked"},
        {"rule for the carried profile", {{"blocked", "staff.html", "staff"}}, {"staff"}, "blocked", 404, 404,
         "text/html", "staff page for "},
        {"rule for a profile not carried", {{"blocked", "staff.html", "staff"}}, {"guest"}, "blocked", 404, 404,
         "text/html", "Page Blocked"},
        {"negated profile carried", {{"blocked", "staff.html", "!guest"}}, {"guest"}, "blocked", 200, 200,
         "text/html", "Page Blocked"},
        {"negated profile not carried", {{"blocked", "staff.html", "!guest"}}, {"staff"}, "blocked", 200, 200,
         "text/html", "staff page for "},
        {"name in another letter case", {{"BLOCKED", "staff.html"}}, {}, "Blocked", 200, 200, "text/html",
         "staff page for "},
        {"first matching rule wins",
         {{"blocked", "abs.html", "other"}, {"blocked", "staff.html"}, {"blocked", "abs.html"}},
         {},
         "blocked",
         200,
         200,
         "text/html",
         "staff page for "},
        {"disabled rule", {{"blocked", "staff.html", "", -1, "file", true, "text/html", false}}, {}, "blocked", 404,
         404, "text/html", "Page Blocked"},
        {"rule without name", {{"", "staff.html"}}, {}, "blocked", 404, 404, "text/html", "Page Blocked"},
        {"empty file keeps the built-in page with the rule's status", {{"blocked", "", "", 403}}, {}, "blocked", 200,
         403, "text/html", "Page Blocked"},
        {"rule's own status wins", {{"blocked", "staff.html", "", 451}}, {}, "blocked", 200, 451, "text/html",
         "staff page for "},
        {"absolute file name", {{"blocked", files.file("abs.html")}}, {}, "blocked", 200, 200, "text/html",
         "<p>absolute</p>"},
        {"empty MIME type", {{"blocked", "abs.html", "", -1, "file", true, ""}}, {}, "blocked", 200, 200,
         "text/plain", "<p>absolute</p>"},
        {"name nothing knows", {}, {}, "nosuchpage", 404, 404, "text/html", "&quot;nosuchpage&quot;"},
        {"the error template", {}, {}, "error", 404, 404, "text/html", "&quot;error&quot;"},
        {"missing file, rule's status", {{"nofile", "gone.html", "", 410}}, {}, "nofile", 404, 410, "text/html",
         "&quot;nofile&quot;"},
        {"path too long", {{"nofile", too_long}}, {}, "nofile", 404, 404, "text/html", "&quot;nofile&quot;"},
        {"program template", {{"noaccess", "/bin/echo hello", "", 403, "program"}}, {}, "noaccess", 404, 403,
         "text/html", "&quot;noaccess&quot;"},
        {"status no status line can carry", {{"blocked", "staff.html", "", 99}}, {}, "blocked", 404, 404,
         "text/html", "staff page for "},
    };
}

TEST(TemplateSelection, ChoosesThePageAndItsStatus) {
    TemplateFiles files;
    for (const SelectionCase& c : selection_cases(files)) {
        SCOPED_TRACE(c.title);
        ShippedTemplates section;
        std::vector<std::string> rules;
        for (const RuleSpec& rule : c.rules) rules.push_back(rule_element(rule));
        section.load(files.path(), rules);
        ClientConnection client;
        for (const std::string& profile : c.profiles) client.connection->profiles.push_back(profile);

        ASSERT_EQ(1, template_section->send(c.name, client.connection, c.caller_status));
        Answer answer(client.received());
        EXPECT_EQ("HTTP/1.1 " + std::to_string(c.status), answer.status_line().substr(0, 12));
        EXPECT_EQ(c.content_type, answer.field("Content-Type"));
        EXPECT_NE(std::string::npos, answer.body.find(c.body_fragment)) << answer.body;
        EXPECT_EQ(std::to_string(answer.body.size()), answer.field("Content-Length"));
    }
}

// get names the rule's status; a missing page is NULL, also when a rule
// matched, so that the caller can still answer with the rule's status.
TEST(TemplateSelection, GetHandsBackTheRulesStatus) {
    TemplateFiles files;
    ShippedTemplates section;
    section.load(files.path(), {rule_element({"blocked", "", "", 403}), rule_element({"nofile", "gone.html", "", 410})});
    CONNECTION_T* connection = connection_new();

    int code = -1;
    Filebuf* page = template_section->get(connection, "blocked", &code);
    ASSERT_NE(nullptr, page);
    EXPECT_EQ(403, code);
    EXPECT_STREQ("text/html", page->mimetype);
    delete page;

    code = -1;
    EXPECT_EQ(nullptr, template_section->get(connection, "nofile", &code));
    EXPECT_EQ(410, code);

    code = -1;
    page = template_section->get(connection, "tinygif", &code);
    ASSERT_NE(nullptr, page);
    EXPECT_EQ(-1, code);
    EXPECT_EQ(43, page->size);
    delete page;
    EXPECT_EQ(nullptr, template_section->get(connection, "nosuchpage", NULL));
    connection_free(connection);
}

struct FillCase {
    const char* title;
    RuleSpec rule;
    const char* url;
    const char* expected;
};

TEST(TemplatePlaceholders, AreFilledAndEscapedInHtmlOnly) {
    const char* hostile = "http://a/?q=<script>alert(\"x\")</script>&y='z'";
    std::vector<FillCase> cases = {
        {"HTML page", {"page", "fill.txt"}, hostile,
         "[http://a/?q=&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;&amp;y=&#39;z&#39;] [@] []"},
        {"plain text page", {"page", "fill.txt", "", -1, "file", true, "text/plain"}, hostile,
         "[http://a/?q=<script>alert(\"x\")</script>&y='z'] [@] []"},
        {"no placeholders", {"page", "fill.txt", "", -1, "file", false}, hostile, "[@URL@] [@@] [@MISSING@]"},
    };
    TemplateFiles files;
    for (const FillCase& c : cases) {
        SCOPED_TRACE(c.title);
        ShippedTemplates section;
        section.load(files.path(), {rule_element(c.rule)});
        CONNECTION_T* connection = connection_new();
        connection->variables.Set("URL", c.url);
        Filebuf* page = template_section->get(connection, "page", NULL);
        ASSERT_NE(nullptr, page);
        EXPECT_EQ(c.expected, content(*page));
        delete page;
        connection_free(connection);
    }
}

TEST(TemplatePlaceholders, BuiltInPagesEscapeClientText) {
    ShippedTemplates section;
    CONNECTION_T* connection = connection_new();
    connection->variables.Set("URL", "http://x/<img src=y onerror=alert(1)>");
    connection->variables.Set("VERSION", "ntlm.RC1.0");
    Filebuf* page = template_section->get(connection, "blocked", NULL);
    ASSERT_NE(nullptr, page);
    std::string text = content(*page);
    EXPECT_NE(std::string::npos, text.find("http://x/&lt;img src=y onerror=alert(1)&gt; is blocked"));
    EXPECT_EQ(std::string::npos, text.find("<img src=y"));
    EXPECT_NE(std::string::npos, text.find("Corvadine ntlm.RC1.0"));
    delete page;
    connection_free(connection);
}

// A client that reached the proxy on one of its addresses and port 3128
// is told to use exactly that address and port.
TEST(TemplatePlaceholders, ProxyAutoConfigurationNamesTheAddressReached) {
    ShippedTemplates section;
    ClientConnection client;
    client.connection->variables.Set("INTERFACE", "127.0.0.1");
    client.connection->variables.Set("PORT", "3128");
    ASSERT_EQ(1, template_section->send("proxy.pac", client.connection, 200));
    Answer answer(client.received());
    EXPECT_EQ("application/x-ns-proxy-autoconfig", answer.field("Content-Type"));
    EXPECT_EQ("function FindProxyForURL(url, host) {\n   return \"PROXY 127.0.0.1:3128;DIRECT\"\n}\n", answer.body);
}

// Every built-in HTML page carries the style sheet at the end of its head,
// after the document type, so that browsers render it in standards mode;
// the banner, a fragment without a head, has it in front. A style sheet's
// own "@" rules are never read as placeholders.
TEST(TemplatePlaceholders, StyleSheetEndsTheHeadOfBuiltInPagesUnparsed) {
    TemplateFiles files;
    ShippedTemplates section;
    section.load(files.path(), {rule_element({"interface.css", "sheet.css", "", -1, "file", false, "text/plain"})});
    CONNECTION_T* connection = connection_new();
    for (const PAGE* row = PAGES; row->name != NULL; row++) {
        if (row->title == NULL) continue;
        SCOPED_TRACE(row->name);
        Filebuf* page = template_section->get(connection, row->name, NULL);
        ASSERT_NE(nullptr, page);
        std::string text = content(*page);
        EXPECT_EQ(0u, text.find("<!DOCTYPE html>\n<html>\n<head>\n"));
        EXPECT_NE(std::string::npos, text.find("\n@media screen { b { color: red } }\n</head>\n<body>\n"));
        EXPECT_EQ(text.find("@media screen"), text.rfind("@media screen")) << "the style sheet once";
        delete page;
    }
    Filebuf* page = template_section->get(connection, "interfacehead", NULL);
    ASSERT_NE(nullptr, page);
    EXPECT_EQ(0u, content(*page).find("@media screen { b { color: red } }\n<table class=\"header\""));
    delete page;

    page = template_section->get(connection, "tinygif", NULL);
    ASSERT_NE(nullptr, page);
    EXPECT_EQ(0u, content(*page).find("GIF89a"));
    delete page;
    connection_free(connection);
}

TEST(TemplateSend, WritesTheExactHeadAndFillsTheLogRecord) {
    ShippedTemplates section;
    ClientConnection client;
    HEADER* response = header_new();
    client.connection->response = response;
    LogCapture log;

    ASSERT_EQ(1, template_section->send("nofile", client.connection, 404));
    Answer answer(client.received());
    ASSERT_FALSE(answer.body.empty());
    EXPECT_EQ(
        "HTTP/1.1 404 Not Found\r\n"
        "Content-Type: text/html\r\n"
        "Content-Length: " + std::to_string(answer.body.size()) + "\r\n"
        "Cache-Control: no-cache\r\n"
        "Connection: keep-alive\r\n"
        "Proxy-Connection: keep-alive\r\n\r\n",
        answer.head);
    EXPECT_EQ(response, client.connection->response);
    EXPECT_TRUE(log.contains("sent nofile"));

    const LogEntry& entry = client.connection->logentry;
    EXPECT_STREQ("TCP_MISS", entry.cachecode());
    EXPECT_STREQ("DIRECT", entry.peercode());
    EXPECT_EQ("corvadine", entry.peer);
    EXPECT_EQ(answer.body.size(), entry.size);
    EXPECT_EQ(404, entry.status);
    EXPECT_EQ("text/html", entry.mime);
    client.connection->response = NULL;
    http_header_free(response);
}

TEST(TemplateSend, HeadRequestGetsTheHeadOnly) {
    ShippedTemplates section;
    ClientConnection client;
    client.connection->flags |= CONN_HEAD;
    client.connection->keepalive_client = 0;
    ASSERT_EQ(1, template_section->send("tinygif", client.connection, 200));
    EXPECT_EQ(
        "HTTP/1.1 200 OK\r\n"
        "Content-Type: image/gif\r\n"
        "Content-Length: 43\r\n"
        "Cache-Control: no-cache\r\n"
        "Connection: close\r\n"
        "Proxy-Connection: close\r\n\r\n",
        client.received());
}

TEST(TemplateSend, EmptyPageHasLengthZero) {
    ShippedTemplates section;
    ClientConnection client;
    ASSERT_EQ(1, template_section->send("empty", client.connection, 200));
    Answer answer(client.received());
    EXPECT_EQ("0", answer.field("Content-Length"));
    EXPECT_EQ("text/plain", answer.field("Content-Type"));
    EXPECT_EQ("", answer.body);
}

TEST(TemplateSend, NothingGoesOutWithoutClientOrWhenOnlyAnExistingPageIsWanted) {
    ShippedTemplates section;
    ClientConnection client;
    client.connection->flags |= CONN_NO_CLIENT;
    EXPECT_EQ(0, template_section->send("blocked", client.connection, 404));
    EXPECT_EQ(0, client.connection->logentry.status);
    client.connection->flags = 0;

    EXPECT_EQ(0, template_section->send("404", client.connection, 404, TEMPLATE_NOTHING));
    EXPECT_EQ("", client.received());
    EXPECT_EQ(1, template_section->send("blocked", client.connection, 404, TEMPLATE_NOTHING));
    EXPECT_EQ("HTTP/1.1 404", client.received().substr(0, 12));
}

// The plain page: a client name lands escaped, and nothing of it is
// taken for markup.
TEST(TemplateSend, FallbackPageEscapesTheName) {
    ShippedTemplates section;
    ClientConnection client;
    LogCapture log;
    ASSERT_EQ(1, template_section->send("<b>x</b>", client.connection, 403));
    Answer answer(client.received());
    EXPECT_EQ("HTTP/1.1 403 Forbidden", answer.status_line());
    EXPECT_EQ(0u, answer.body.find("<!DOCTYPE html>\n"));
    EXPECT_NE(std::string::npos, answer.body.find("&lt;b&gt;x&lt;/b&gt;"));
    EXPECT_EQ(std::string::npos, answer.body.find("<b>x"));
    EXPECT_TRUE(log.contains("not found, sending a plain page with status 403"));
}

TEST(TemplateInsert, AppendsTheNamedPage) {
    ShippedTemplates section;
    CONNECTION_T* connection = connection_new();
    Filebuf page;
    fill(page, "<p>");
    EXPECT_EQ(1, template_section->insert(connection, &page, "tooltip"));
    EXPECT_EQ(0u, content(page).find("<p><script"));
    int64_t size = page.size;
    EXPECT_EQ(0, template_section->insert(connection, &page, "nosuchpage"));
    EXPECT_EQ(size, page.size);
    connection_free(connection);
}

// The table as the rest of the proxy knows it: every name, its type and
// whether placeholders are filled.
TEST(BuiltInPages, TableNamesEveryPage) {
    struct Row {
        const char* name;
        const char* mimetype;
        int parse;
    };
    const Row expected[] = {
        {"unknown", "text/html", 1},         {"badrequest", "text/html", 1},     {"badresponse", "text/html", 1},
        {"nodns", "text/html", 1},           {"nofile", "text/html", 1},         {"nocache", "text/html", 1},
        {"noconnect", "text/html", 1},       {"blocked", "text/html", 1},        {"blacklisted", "text/html", 1},
        {"virus", "text/html", 1},           {"badprotocol", "text/html", 1},    {"noaccess", "text/html", 1},
        {"badauth", "text/html", 1},         {"downloadlimit", "text/html", 1},  {"uploadlimit", "text/html", 1},
        {"maxrequests", "text/html", 1},     {"imgfilter", "text/html", 1},      {"downloading", "text/html", 1},
        {"proxy.pac", "application/x-ns-proxy-autoconfig", 1},                   {"interfacehead", "text/html", 1},
        {"tinygif", "image/gif", 0},         {"logo1", "image/gif", 0},          {"logo", "image/gif", 0},
        {"checkeredgif", "image/gif", 0},    {"tinyswf", "application/x-shockwave", 0},
        {"empty", "text/plain", 0},          {"uparrow", "image/gif", 0},        {"downarrow", "image/gif", 0},
        {"interface.css", "text/plain", 0},  {"tooltip", "text/plain", 0},
    };
    size_t rows = 0;
    while (PAGES[rows].name != NULL) rows++;
    EXPECT_EQ(sizeof(expected) / sizeof(expected[0]), rows);
    for (const Row& row : expected) {
        SCOPED_TRACE(row.name);
        const PAGE* page = page_find(row.name);
        ASSERT_NE(nullptr, page);
        EXPECT_STREQ(row.mimetype, page->mimetype);
        EXPECT_EQ(row.parse, page->parse);
        EXPECT_NE(nullptr, template_source_find(page->source));
    }
    EXPECT_EQ(page_find("BLOCKED"), page_find("blocked"));
    EXPECT_EQ(nullptr, page_find("error"));
}

// The compiled-in files are the shipped ones, every one of them.
TEST(BuiltInPages, SourcesAreTheShippedFiles) {
    std::vector<std::string> shipped;
    for (const auto& entry : std::filesystem::directory_iterator(std::string(CORVADINE_SOURCE_DIR) + "conf/templates"))
        if (entry.path().filename() != "README.md") shipped.push_back(entry.path().filename());
    std::sort(shipped.begin(), shipped.end());
    std::vector<std::string> compiled;
    for (const TEMPLATE_SOURCE* source = TEMPLATE_SOURCES; source->name != NULL; source++) {
        SCOPED_TRACE(source->name);
        compiled.push_back(source->name);
        EXPECT_EQ(read_file(std::string(CORVADINE_SOURCE_DIR) + "conf/templates/" + source->name),
                  std::string(source->data, static_cast<size_t>(source->length)))
            << "run scripts/builtin_pages.py after changing conf/templates";
    }
    EXPECT_EQ(shipped, compiled);
}

TEST(BuiltInPages, ImagesAreWhatTheirNamesSay) {
    struct Image {
        const char* name;
        size_t length;
        const char* magic;
        int width;
        int height;
    };
    const Image images[] = {
        {"tinygif", 43, "GIF89a", 1, 1},
        {"checkeredgif", 64, "GIF89a", 4, 4},
        {"uparrow", 96, "GIF89a", 27, 27},
        {"downarrow", 97, "GIF89a", 27, 27},
        {"logo", 0, "GIF89a", 0, 0},
        {"logo1", 0, "GIF89a", 0, 0},
        {"tinyswf", 327, "FWS", 0, 0},
    };
    for (const Image& image : images) {
        SCOPED_TRACE(image.name);
        std::string bytes = page_content(page_find(image.name));
        if (image.length != 0) {
            EXPECT_EQ(image.length, bytes.size());
        }
        EXPECT_EQ(0u, bytes.find(image.magic));
        if (image.width == 0) continue;
        auto word = [&](size_t at) {
            return static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1]) << 8;
        };
        EXPECT_EQ(image.width, word(6));
        EXPECT_EQ(image.height, word(8));
    }
    EXPECT_NE(std::string::npos, page_content(page_find("checkeredgif")).find("I was a banner"));
}

// Every error page is its title and message in the one frame: the base URL
// of the reserved interface name, the banner and the centred dialog.
TEST(BuiltInPages, ErrorPagesShareTheFrame) {
    EXPECT_EQ(13u, strlen(INTERFACE_HOST));
    const std::string base = std::string("<base href=\"http://") + INTERFACE_HOST + "/\">";
    const std::string banner = page_content(page_find("interfacehead"));
    EXPECT_EQ(0u, banner.find("<table class=\"header\""));
    EXPECT_NE(std::string::npos, banner.find("<img src=\"/template/logo\""));
    for (const PAGE* row = PAGES; row->name != NULL; row++) {
        if (row->title == NULL) continue;
        SCOPED_TRACE(row->name);
        std::string text = page_content(row);
        EXPECT_EQ(0u, text.find("<!DOCTYPE html>\n"));
        EXPECT_NE(std::string::npos, text.find("charset=UTF-8"));
        EXPECT_NE(std::string::npos, text.find(base));
        EXPECT_NE(std::string::npos, text.find(std::string("<title>") + row->title + "</title>"));
        EXPECT_NE(std::string::npos, text.find("<body>\n" + banner + "<br><br><br>\n<table class=\"centerdialog\" width=\"60%\""));
        EXPECT_NE(std::string::npos, text.find(std::string("<font size=\"2\">") + row->message + "</font>"));
        EXPECT_EQ(std::string::npos, text.find('{'));
    }
    EXPECT_NE(std::string::npos,
              page_content(page_find("downloading")).find("<meta http-equiv=\"Refresh\" content=\"1; URL=@URL@\">\n</head>"));
}

// The shipped sample configuration loads with the shipped schema as the
// daemon loads it at start-up, where any flawed value stops the process.
TEST(ShippedConfiguration, LoadsInStartUpMode) {
    ShippedTemplates section;
    EXPECT_EQ(1, config_load(LOAD_STARTUP, std::string(CORVADINE_SOURCE_DIR) + "conf/corvadine.xml"));
}

}  // namespace
